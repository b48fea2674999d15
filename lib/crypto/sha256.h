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
  // The hashing state of the libcrypto linked into the program.
  alignas(8) unsigned char state_[112];
};

Sha256Digest Sha256Sum(std::string_view data);

// The digest as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace qo::crypto
