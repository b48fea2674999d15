// HMAC-SHA256 (RFC 2104) on the built-in SHA-256, without a crypto library.
#pragma once

#include <string>
#include <string_view>

#include "lib/crypto/sha256.h"

namespace qo::crypto {

Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// The digest's bytes as a string, for chaining keys (AWS SigV4).
std::string DigestBytes(const Sha256Digest& d);
// The digest as 64 lowercase hexadecimal digits.
std::string DigestHex(const Sha256Digest& d);

}  // namespace qo::crypto
