#include "lib/crypto/rsa.h"

#include "lib/crypto/libcrypto.h"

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
};

const Result<LibCrypto>& Lib() {
  static const Result<LibCrypto> lib = LoadLibCrypto<LibCrypto>([](LibCryptoLoader& l, LibCrypto& c) {
    l.Bind(c.BIO_new_mem_buf, "BIO_new_mem_buf")
        .Bind(c.BIO_free, "BIO_free")
        .Bind(c.PEM_read_bio_PrivateKey, "PEM_read_bio_PrivateKey")
        .Bind(c.EVP_PKEY_free, "EVP_PKEY_free")
        .Bind(c.EVP_MD_CTX_new, "EVP_MD_CTX_new")
        .Bind(c.EVP_MD_CTX_free, "EVP_MD_CTX_free")
        .Bind(c.EVP_sha256, "EVP_sha256")
        .Bind(c.EVP_DigestSignInit, "EVP_DigestSignInit")
        .Bind(c.EVP_DigestSign, "EVP_DigestSign");
  });
  return lib;
}

}  // namespace

Result<std::string> SignRSASHA256(std::string_view pem, std::string_view data) {
  if (!Lib()) return Fail(Lib().error());
  const LibCrypto& c = *Lib();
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
