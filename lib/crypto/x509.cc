#include "lib/crypto/x509.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>

#include "lib/crypto/libcrypto.h"
#include "lib/crypto/random.h"

namespace qo::crypto {

namespace {

// The libcrypto entry points certificates need, typed by their declarations
// (the headers are only read: nothing is linked).
#define QO_X509_FUNCS(X)                                                                                          \
  X(BIO_new) X(BIO_s_mem) X(BIO_free) X(BIO_ctrl) X(BIO_new_mem_buf) X(EVP_PKEY_Q_keygen) X(EVP_PKEY_free)         \
      X(X509_new) X(X509_free) X(X509_set_version) X(X509_set_serialNumber) X(BN_bin2bn) X(BN_to_ASN1_INTEGER)   \
          X(BN_free) X(ASN1_INTEGER_free) X(X509_getm_notBefore) X(X509_getm_notAfter) X(ASN1_TIME_set)           \
              X(X509_set_pubkey) X(X509_get_subject_name) X(X509_NAME_add_entry_by_txt) X(X509_set_issuer_name)   \
                  X(X509V3_set_ctx) X(X509V3_EXT_conf_nid) X(X509_add_ext) X(X509_EXTENSION_free) X(X509_sign)    \
                      X(EVP_sha256) X(PEM_write_bio_X509) X(PEM_write_bio_PrivateKey_traditional)                 \
                          X(PEM_read_bio_X509) X(PEM_read_bio_PrivateKey) X(d2i_PrivateKey) X(d2i_X509)           \
                              X(ERR_get_error) X(ERR_error_string_n) X(X509_check_private_key)

struct LibCrypto {
#define QO_X509_MEMBER(name) decltype(&::name) name = nullptr;
  QO_X509_FUNCS(QO_X509_MEMBER)
#undef QO_X509_MEMBER
};

const Result<LibCrypto>& Loaded() {
  static const Result<LibCrypto> lib = LoadLibCrypto<LibCrypto>([](LibCryptoLoader& l, LibCrypto& c) {
#define QO_X509_BIND(name) l.Bind(c.name, #name);
    QO_X509_FUNCS(QO_X509_BIND)
#undef QO_X509_BIND
  });
  return lib;
}

// The table; only once Loaded() has succeeded.
const LibCrypto& Lib() { return *Loaded(); }

// The most recent libcrypto error, for messages.
std::string LastError(const LibCrypto& c) {
  unsigned long code = c.ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  c.ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

template <typename T, auto Free>
struct Deleter {
  void operator()(T* p) const {
    if (p != nullptr) (Lib().*Free)(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, &LibCrypto::BIO_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, &LibCrypto::EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, &LibCrypto::X509_free>>;

BioPtr ReadBio(std::string_view data) {
  return BioPtr(Lib().BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = Lib().BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
  return n > 0 && data != nullptr ? std::string(data, static_cast<size_t>(n)) : std::string();
}

Status AddName(const LibCrypto& c, X509_NAME* name, const char* field, const std::string& value) {
  if (value.empty()) return Ok();
  // Written as Go's encoder writes them: PrintableString when the text allows
  // it, else UTF8String, and without the library's size table (which wants
  // two letters for a country).
  bool printable = std::all_of(value.begin(), value.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || std::string_view(" '()+,-./:=?").find(ch) != std::string_view::npos;
  });
  if (c.X509_NAME_add_entry_by_txt(name, field, printable ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
    return Fail(LastError(c));
  }
  return Ok();
}

Status AddExtension(const LibCrypto& c, X509* cert, X509V3_CTX* v3, int nid, const std::string& value) {
  X509_EXTENSION* ext = c.X509V3_EXT_conf_nid(nullptr, v3, nid, value.c_str());
  if (ext == nullptr) return Fail(LastError(c));
  int ok = c.X509_add_ext(cert, ext, -1);
  c.X509_EXTENSION_free(ext);
  if (ok != 1) return Fail(LastError(c));
  return Ok();
}

std::string KeyUsageText(uint32_t usage) {
  static const std::pair<uint32_t, const char*> kNames[] = {
      {kKeyUsageDigitalSignature, "digitalSignature"}, {kKeyUsageKeyEncipherment, "keyEncipherment"},
      {kKeyUsageDataEncipherment, "dataEncipherment"}, {kKeyUsageCertSign, "keyCertSign"},
      {kKeyUsageCRLSign, "cRLSign"}};
  std::string out = "critical";
  for (const auto& [bit, name] : kNames) {
    if (usage & bit) out += std::string(",") + name;
  }
  return out;
}

Result<std::string> Serial(const CertificateTemplate& tmpl) {
  if (!tmpl.serial.empty()) return tmpl.serial;
  std::string serial(16, '\0');
  QO_TRY(RandomBytes(reinterpret_cast<uint8_t*>(serial.data()), serial.size()));
  // Positive, and 16 bytes long in DER.
  serial[0] = static_cast<char>((static_cast<uint8_t>(serial[0]) & 0x7f) | 0x40);
  return serial;
}

// Builds and signs the certificate of `key`; `issuer` and `issuer_key` are the
// signer (the certificate itself and `key` when self-signed).
Result<std::string> MakeCertificate(const LibCrypto& c, const CertificateTemplate& tmpl, EVP_PKEY* key,
                                    X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(c.X509_new());
  if (!cert) return Fail(LastError(c));
  X509* x = cert.get();
  if (c.X509_set_version(x, 2) != 1) return Fail(LastError(c));
  std::string serial = QO_TRY(Serial(tmpl));
  BIGNUM* bn = c.BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size()),
                           nullptr);
  ASN1_INTEGER* asn = bn ? c.BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  c.BN_free(bn);
  if (asn == nullptr) return Fail(LastError(c));
  int set = c.X509_set_serialNumber(x, asn);
  c.ASN1_INTEGER_free(asn);
  if (set != 1) return Fail(LastError(c));
  if (c.ASN1_TIME_set(c.X509_getm_notBefore(x), std::chrono::system_clock::to_time_t(tmpl.not_before)) == nullptr ||
      c.ASN1_TIME_set(c.X509_getm_notAfter(x), std::chrono::system_clock::to_time_t(tmpl.not_after)) == nullptr) {
    return Fail(LastError(c));
  }
  if (c.X509_set_pubkey(x, key) != 1) return Fail(LastError(c));
  X509_NAME* name = c.X509_get_subject_name(x);
  QO_TRY(AddName(c, name, "C", tmpl.subject.country));
  QO_TRY(AddName(c, name, "ST", tmpl.subject.province));
  QO_TRY(AddName(c, name, "L", tmpl.subject.locality));
  QO_TRY(AddName(c, name, "O", tmpl.subject.organization));
  QO_TRY(AddName(c, name, "CN", tmpl.subject.common_name));
  X509* parent = issuer != nullptr ? issuer : x;
  if (c.X509_set_issuer_name(x, c.X509_get_subject_name(parent)) != 1) return Fail(LastError(c));

  X509V3_CTX v3{};
  c.X509V3_set_ctx(&v3, parent, x, nullptr, nullptr, 0);
  if (tmpl.key_usage != 0) QO_TRY(AddExtension(c, x, &v3, NID_key_usage, KeyUsageText(tmpl.key_usage)));
  if (tmpl.server_auth) QO_TRY(AddExtension(c, x, &v3, NID_ext_key_usage, "serverAuth"));
  if (tmpl.basic_constraints_valid) {
    QO_TRY(AddExtension(c, x, &v3, NID_basic_constraints, tmpl.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE"));
  }
  QO_TRY(AddExtension(c, x, &v3, NID_subject_key_identifier, "hash"));
  QO_TRY(AddExtension(c, x, &v3, NID_authority_key_identifier, "keyid:always"));
  if (!tmpl.dns_names.empty()) {
    std::string san;
    for (const auto& dns : tmpl.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
    QO_TRY(AddExtension(c, x, &v3, NID_subject_alt_name, san));
  }
  if (c.X509_sign(x, issuer_key, c.EVP_sha256()) <= 0) return Fail(LastError(c));
  BioPtr out(c.BIO_new(c.BIO_s_mem()));
  if (!out || c.PEM_write_bio_X509(out.get(), x) != 1) return Fail(LastError(c));
  return BioText(out.get());
}

}  // namespace

Result<KeyPair> CreateCertificate(const CertificateTemplate& tmpl, const KeyPair* signer) {
  if (!Loaded()) return Fail(Loaded().error());
  const LibCrypto& c = Lib();
  KeyPtr key(c.EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(tmpl.rsa_bits)));
  if (!key) return Fail("cannot generate private key");

  CertPtr issuer;
  KeyPtr issuer_key;
  if (signer != nullptr) {
    BioPtr cert_bio = ReadBio(signer->cert_pem);
    BioPtr key_bio = ReadBio(signer->key_pem);
    if (cert_bio) issuer.reset(c.PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    if (key_bio) issuer_key.reset(c.PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!issuer || !issuer_key) return Fail("invalid signer: " + LastError(c));
    if (c.X509_check_private_key(issuer.get(), issuer_key.get()) != 1) {
      return Fail("invalid signer: the key does not belong to the certificate");
    }
  }
  auto cert = MakeCertificate(c, tmpl, key.get(), issuer.get(), signer ? issuer_key.get() : key.get());
  if (!cert) return Fail(Wrap(cert.error(), "cannot create certificate with key"));

  BioPtr out(c.BIO_new(c.BIO_s_mem()));
  if (!out || c.PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("cannot encode private key into PEM: " + LastError(c));
  }
  return KeyPair{.key_pem = BioText(out.get()), .cert_pem = *cert};
}

Status ParsePKCS1PrivateKeyDER(std::string_view der) {
  if (!Loaded()) return Fail(Loaded().error());
  const LibCrypto& c = Lib();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  KeyPtr key(c.d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  if (!key) return Fail("x509: malformed PKCS #1 key");
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return Fail("x509: trailing data");
  return Ok();
}

Status ParseCertificateDER(std::string_view der) {
  if (!Loaded()) return Fail(Loaded().error());
  const LibCrypto& c = Lib();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  CertPtr cert(c.d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail("x509: malformed certificate");
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return Fail("x509: trailing data");
  return Ok();
}

}  // namespace qo::crypto
