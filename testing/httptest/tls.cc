/*
 * Builds X.509 certificates and P-256 keys in memory with OpenSSL and returns them as PEM text. A
 * TestCA keeps nothing but its PEM pair, so Issue parses that pair back, fills in a certificate
 * for a fresh key and signs it with the CA's key. In both Make and Issue the names, key and
 * extensions must be in place before X509_sign, because the signature covers them.
 */
#include "testing/httptest/tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qo::httptest {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "httptest: %s failed\n", what);
  std::abort();
}

struct Deleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;
using Bio = std::unique_ptr<BIO, Deleter>;

std::string BioText(BIO* b) {
  char* data = nullptr;
  // data points into the BIO's own buffer and has no terminating zero, so the string is copied by
  // length while the BIO is alive.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string KeyPem(EVP_PKEY* key) {
  Bio b(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, so ReadKey can parse it without a
  // prompt.
  if (!PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) Die("key PEM");
  return BioText(b.get());
}

std::string CertPem(X509* cert) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(b.get(), cert)) Die("cert PEM");
  return BioText(b.get());
}

Key NewKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) Die("key generation");
  return k;
}

// Adds one extension, with value in OpenSSL's configuration syntax. "hash" is computed from the
// subject's public key and "keyid:always" is taken from the issuer, so cert needs its key, and
// issuer its key identifier, before the call.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (!ext) Die("certificate extension");
  // -1 appends. The certificate stores a copy, so ext still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert NewCert(EVP_PKEY* key, const std::string& cn) {
  Cert c(X509_new());
  // Versions count from zero: 2 means v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // Clearing the top bit (0xff becomes 0x7f) lets the positive serial fit in 16 bytes without a
  // leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Backdated by an hour, so a peer whose clock runs slightly behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("qo tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

Key ReadKey(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) Die("reading the CA key");
  return k;
}

Cert ReadCert(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!c) Die("reading the CA certificate");
  return c;
}

}  // namespace

TestCA TestCA::Make(const std::string& common_name) {
  Key key = NewKey();
  Cert cert = NewCert(key.get(), common_name);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  // Issue copies this identifier into each leaf; "keyid:always" fails when the issuer has none.
  AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) Die("signing the CA");
  TestCA ca;
  ca.ca_ = {CertPem(cert.get()), KeyPem(key.get())};
  return ca;
}

KeyPair TestCA::Issue(const std::string& common_name, const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ips, bool server) const {
  Key ca_key = ReadKey(ca_.key_pem);
  Cert ca_cert = ReadCert(ca_.cert_pem);
  Key key = NewKey();
  Cert cert = NewCert(key.get(), common_name);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  AddExt(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(cert.get(), ca_cert.get(), NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
  AddExt(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const std::string& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const std::string& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) AddExt(cert.get(), ca_cert.get(), NID_subject_alt_name, san);
  if (!X509_sign(cert.get(), ca_key.get(), EVP_sha256())) Die("signing a certificate");
  return {CertPem(cert.get()), KeyPem(key.get())};
}

KeyPair TestCA::IssueServer(const std::vector<std::string>& dns_names,
                            const std::vector<std::string>& ips) const {
  // The common name is the first DNS name, or "server" when the caller gives addresses alone.
  return Issue(dns_names.empty() ? "server" : dns_names.front(), dns_names, ips, true);
}

KeyPair TestCA::IssueClient(const std::string& common_name) const {
  return Issue(common_name, {}, {}, false);
}

}  // namespace qo::httptest
