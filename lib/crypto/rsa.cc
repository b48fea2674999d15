#include "lib/crypto/rsa.h"

#include <dlfcn.h>

#include <mutex>

namespace qo::crypto {

namespace {

// The few libcrypto entry points signing needs, as opaque pointers.
struct LibCrypto {
  void* (*BIO_new_mem_buf)(const void*, int) = nullptr;
  int (*BIO_free)(void*) = nullptr;
  void* (*PEM_read_bio_PrivateKey)(void*, void**, void*, void*) = nullptr;
  void (*EVP_PKEY_free)(void*) = nullptr;
  void* (*EVP_MD_CTX_new)() = nullptr;
  void (*EVP_MD_CTX_free)(void*) = nullptr;
  const void* (*EVP_sha256)() = nullptr;
  int (*EVP_DigestSignInit)(void*, void**, const void*, void*, void*) = nullptr;
  int (*EVP_DigestSign)(void*, unsigned char*, size_t*, const unsigned char*, size_t) = nullptr;
  std::string error;
};

const LibCrypto& Lib() {
  static LibCrypto lib;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* e = dlerror();
      lib.error = std::string("cannot load libcrypto: ") + (e ? e : "not found");
      return;
    }
    auto sym = [&](const char* name) {
      void* p = dlsym(h, name);
      if (p == nullptr && lib.error.empty()) lib.error = std::string("cannot load libcrypto: no symbol ") + name;
      return p;
    };
    lib.BIO_new_mem_buf = reinterpret_cast<decltype(lib.BIO_new_mem_buf)>(sym("BIO_new_mem_buf"));
    lib.BIO_free = reinterpret_cast<decltype(lib.BIO_free)>(sym("BIO_free"));
    lib.PEM_read_bio_PrivateKey = reinterpret_cast<decltype(lib.PEM_read_bio_PrivateKey)>(sym("PEM_read_bio_PrivateKey"));
    lib.EVP_PKEY_free = reinterpret_cast<decltype(lib.EVP_PKEY_free)>(sym("EVP_PKEY_free"));
    lib.EVP_MD_CTX_new = reinterpret_cast<decltype(lib.EVP_MD_CTX_new)>(sym("EVP_MD_CTX_new"));
    lib.EVP_MD_CTX_free = reinterpret_cast<decltype(lib.EVP_MD_CTX_free)>(sym("EVP_MD_CTX_free"));
    lib.EVP_sha256 = reinterpret_cast<decltype(lib.EVP_sha256)>(sym("EVP_sha256"));
    lib.EVP_DigestSignInit = reinterpret_cast<decltype(lib.EVP_DigestSignInit)>(sym("EVP_DigestSignInit"));
    lib.EVP_DigestSign = reinterpret_cast<decltype(lib.EVP_DigestSign)>(sym("EVP_DigestSign"));
  });
  return lib;
}

}  // namespace

Result<std::string> SignRSASHA256(std::string_view pem, std::string_view data) {
  const LibCrypto& c = Lib();
  if (!c.error.empty()) return Fail(c.error);
  void* bio = c.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Fail("invalid private key");
  void* key = c.PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  c.BIO_free(bio);
  if (key == nullptr) return Fail("invalid private key");
  void* md = c.EVP_MD_CTX_new();
  std::string sig;
  bool ok = md != nullptr && c.EVP_DigestSignInit(md, nullptr, c.EVP_sha256(), nullptr, key) == 1;
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  ok = ok && c.EVP_DigestSign(md, nullptr, &len, in, data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = c.EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) == 1;
    sig.resize(len);
  }
  if (md != nullptr) c.EVP_MD_CTX_free(md);
  c.EVP_PKEY_free(key);
  if (!ok) return Fail("signing with the private key failed");
  return sig;
}

}  // namespace qo::crypto
