// SHA-1 (FIPS 180-4) in one call: only for fingerprints that protocols
// define with it (certificate thumbprints), never for new integrity checks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qo::crypto {

using Sha1Digest = std::array<uint8_t, 20>;

Sha1Digest Sha1Sum(std::string_view data);

// The digest as 40 lowercase hexadecimal digits.
std::string Sha1Hex(std::string_view data);

}  // namespace qo::crypto
