// Standard padded base64 as Go's encoding/json uses it for []byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qo::json {

// Appends the padded standard encoding of `data`.
void AppendBase64(std::string& out, const uint8_t* data, size_t n);

struct Base64Result {
  std::vector<uint8_t> bytes;
  // On failure, the input offset Go reports ("illegal base64 data at input
  // byte N").
  std::optional<size_t> bad_at;
};

// Decodes padded standard base64; line breaks ("\r", "\n") are skipped.
Base64Result DecodeBase64(std::string_view in);

}  // namespace qo::json
