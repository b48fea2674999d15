// SHA-256 (FIPS 180-4), in one call or fed in pieces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qo::crypto {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void Write(std::string_view data);
  // The digest of everything written; the hasher must not be written to
  // afterwards.
  Sha256Digest Sum();

 private:
  void Block(const uint8_t* p);
  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buf_{};
  size_t used_ = 0;
  uint64_t length_ = 0;
};

Sha256Digest Sha256Sum(std::string_view data);

// The digest as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace qo::crypto
