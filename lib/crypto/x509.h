// X.509 certificates and RSA keys made by libcrypto, which is opened on first
// use (a program that makes no certificate never maps it).
//
//   crypto::CertificateTemplate ca{.subject = {.common_name = "Example CA"}, .is_ca = true, ...};
//   auto made = QO_TRY(crypto::CreateCertificate(ca, nullptr));          // self-signed
//   auto leaf = QO_TRY(crypto::CreateCertificate(server, &made));        // signed by the CA
//
// Every certificate gets a random 128-bit serial number unless the template
// names one, a subject key identifier (the SHA-1 of its public key) and an
// authority key identifier naming its signer's key, so that clients which
// match issuer and serial, or key identifiers, never confuse two of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace qo::crypto {

// The subject attributes this library writes; empty ones are left out.
struct DistinguishedName {
  std::string country;
  std::string organization;
  std::string locality;
  std::string province;
  std::string common_name;
};

// Key usages (RFC 5280 bits), combinable with |.
enum KeyUsage : uint32_t {
  kKeyUsageDigitalSignature = 1u << 0,
  kKeyUsageKeyEncipherment = 1u << 2,
  kKeyUsageDataEncipherment = 1u << 3,
  kKeyUsageCertSign = 1u << 5,
  kKeyUsageCRLSign = 1u << 6,
};

struct CertificateTemplate {
  // Big-endian bytes of a positive serial number; empty: 16 random bytes.
  std::string serial;
  DistinguishedName subject;
  std::vector<std::string> dns_names;
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
  bool is_ca = false;
  uint32_t key_usage = 0;
  bool server_auth = false;  // extended key usage TLS server authentication
  bool basic_constraints_valid = true;
  int rsa_bits = 2048;
};

// A certificate and its private key, both PEM: the certificate as one
// "CERTIFICATE" block, the key in PKCS #1 form as one "RSA PRIVATE KEY" block.
struct KeyPair {
  std::string key_pem;
  std::string cert_pem;
};

// A new RSA key and a certificate of `tmpl` for it, signed by `signer` (SHA-256
// with RSA) or, with none, by itself. Errors: "cannot load libcrypto: ...",
// "cannot generate private key", "cannot create certificate with key: ...",
// "invalid signer: ...".
Result<KeyPair> CreateCertificate(const CertificateTemplate& tmpl, const KeyPair* signer);

// Whether `der` is a PKCS #1 RSA private key ("x509: malformed PKCS #1 key").
Status ParsePKCS1PrivateKeyDER(std::string_view der);

// Whether `der` is one X.509 certificate and nothing more ("x509: malformed
// certificate", "x509: trailing data").
Status ParseCertificateDER(std::string_view der);

}  // namespace qo::crypto
