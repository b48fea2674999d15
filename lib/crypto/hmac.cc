#include "lib/crypto/hmac.h"

namespace qo::crypto {

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  std::string k(key);
  if (k.size() > 64) k = DigestBytes(Sha256Sum(k));
  k.resize(64, '\0');
  std::string ipad(64, '\0'), opad(64, '\0');
  for (size_t i = 0; i < 64; ++i) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  Sha256 inner;
  inner.Write(ipad);
  inner.Write(data);
  Sha256 outer;
  outer.Write(opad);
  outer.Write(DigestBytes(inner.Sum()));
  return outer.Sum();
}

std::string DigestBytes(const Sha256Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

std::string DigestHex(const Sha256Digest& d) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace qo::crypto
