// SHA-256 (FIPS 180-4), in one call or fed in pieces.
//
// Portable code on purpose: it serves small inputs on paths that run at
// every start (telemetry identities among them), where it sits with the rest
// of the start-up code. Hashing it with libcrypto's assembly instead pages in
// libcrypto's code at start and cost 100-300 KB of every start's memory.
// Package layers and other large inputs are hashed by oci::v1::Hasher, on the
// linked libcrypto's assembly.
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
