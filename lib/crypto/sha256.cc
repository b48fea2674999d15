#include "lib/crypto/sha256.h"

// SHA256_Init and friends are marked deprecated in OpenSSL 3 in favour of
// EVP, whose first use loads the configuration and the default provider.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace qo::crypto {

// The libcrypto linked into the program (statically where it can be): its
// assembly picks the CPU's SHA extensions where there are any, and the
// low-level interface reads no configuration file and loads no provider.
static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8);

namespace {
SHA256_CTX* Ctx(unsigned char* state) { return reinterpret_cast<SHA256_CTX*>(state); }
}  // namespace

Sha256::Sha256() { SHA256_Init(Ctx(state_)); }

void Sha256::Write(std::string_view data) {
  if (!data.empty()) SHA256_Update(Ctx(state_), data.data(), data.size());
}

Sha256Digest Sha256::Sum() {
  Sha256Digest out;
  SHA256_Final(out.data(), Ctx(state_));
  return out;
}

Sha256Digest Sha256Sum(std::string_view data) {
  Sha256 h;
  h.Write(data);
  return h.Sum();
}

std::string Sha256Hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  Sha256Digest d = Sha256Sum(data);
  std::string out(64, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kDigits[d[i] >> 4];
    out[2 * i + 1] = kDigits[d[i] & 15];
  }
  return out;
}

}  // namespace qo::crypto
