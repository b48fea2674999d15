#include "lib/crypto/rsa.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

namespace qo::crypto {
namespace {

TEST(SignRSASHA256Test, SignaturesVerifyWithThePublicKey) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* p = nullptr;
  long n = BIO_get_mem_data(out, &p);
  std::string pem(p, static_cast<size_t>(n));
  BIO_free(out);

  auto sig = SignRSASHA256(pem, "header.claims");
  ASSERT_TRUE(sig) << sig.error().Message();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>("header.claims"), 13),
            1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);

  auto bad = SignRSASHA256("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid private key");
}

}  // namespace
}  // namespace qo::crypto
