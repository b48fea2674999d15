/*
 * Gives a request its identifier: AddID asks the context first, falls back to a random UUID and
 * adds the result beside values already present.
 */
#include "sdk/http/request/request.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

#include "lib/crypto/random.h"

namespace qo::sdk::request {

std::string IDFromContext(const ctx::Ctx&) { return std::string(); }

std::string NewUUID() {
  std::array<uint8_t, 16> b{};
  // If RandomBytes fails, std::random_device fills the array instead, one call per byte with the
  // low 8 bits kept.
  if (!crypto::RandomBytes(b.data(), b.size())) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  // The mask keeps the low four bits and the OR sets the high ones: 0xab becomes 0x4b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the terminating zero make 37.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return std::string(out, 36);
}

void AddID(const ctx::Ctx& ctx, http::Request& req) {
  std::string id = IDFromContext(ctx);
  if (id.empty()) id = NewUUID();
  req.header.Add(kHeader, id);
}

}  // namespace qo::sdk::request
