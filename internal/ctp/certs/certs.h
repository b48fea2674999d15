// Certificate material of local development control planes: user CA bundles
// checked before they are trusted inside a cluster, and a small private PKI
// (a CA and a server certificate it signs) kept in Kubernetes Secrets.
//
//   auto bundle = QO_TRY(certs::LoadCABundle("/etc/corp/ca.pem"));
//   certs::TLSCertificateGenerator gen("crossplane-system", "qo-ca",
//       {certs::TLSCertificateGeneratorWithServerSecretName("local-registry-tls", {"dev-registry"})});
//   QO_TRY(gen.Run(ctx, client));
//
// Every certificate gets a random 128-bit serial number and subject and
// authority key identifiers, so that a CA and the server certificate it
// signed never share an issuer and serial.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/x509.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"

namespace qo::certs {

inline constexpr std::string_view kSecretCertKey = "tls.crt";
inline constexpr std::string_view kSecretKeyKey = "tls.key";
inline constexpr std::string_view kSecretCAKey = "ca.crt";

// The decoded value of `key` in a Secret's data; "" when absent or not
// base64.
std::string SecretValue(const kube::Object& secret, std::string_view key);

// The subject of every certificate made here.
crypto::DistinguishedName CommonSubject();

// The bytes of the CA bundle at `path`, unchanged, once every "CERTIFICATE"
// block in it parses (other PEM blocks are skipped) and there is at least
// one. Errors: "failed to read CA bundle file PATH: ...", "invalid CA bundle
// in PATH: invalid certificate found: ..." and "invalid CA bundle in PATH: no
// valid certificates found in CA bundle".
Result<std::string> LoadCABundle(std::string_view path);

// Makes a key and a certificate of a template.
class CertificateGenerator {
 public:
  virtual ~CertificateGenerator() = default;
  // Signed by `signer`, self-signed without one. Errors: "cannot generate
  // private key", "cannot create certificate with key: ...".
  virtual Result<crypto::KeyPair> Generate(const crypto::CertificateTemplate& tmpl,
                                           const crypto::KeyPair* signer) = 0;
};

// 2048-bit RSA keys from the system's secure random source.
class CertGenerator : public CertificateGenerator {
 public:
  Result<crypto::KeyPair> Generate(const crypto::CertificateTemplate& tmpl, const crypto::KeyPair* signer) override;
};

// A CA that signs: its certificate (as read or made) and key, both PEM.
struct CertificateSigner {
  crypto::KeyPair pem;
};

// A CA and a server key pair read from "tls.crt" and "tls.key" of a CA
// Secret. Errors: "cannot decode key", "cannot parse CA key: ...", "cannot
// decode cert", "cannot parse CA certificate: ...".
Result<CertificateSigner> SignerFromPEM(std::string_view key_pem, std::string_view cert_pem);

class TLSCertificateGenerator;
using TLSCertificateGeneratorOption = std::function<void(TLSCertificateGenerator&)>;

// Names the server Secret and the DNS names of its certificate.
TLSCertificateGeneratorOption TLSCertificateGeneratorWithServerSecretName(std::string name,
                                                                          std::vector<std::string> dns_names);

class TLSCertificateGenerator {
 public:
  TLSCertificateGenerator(std::string namespace_, std::string ca_secret_name,
                          std::vector<TLSCertificateGeneratorOption> options = {});

  // Makes sure the CA Secret and the server Secret exist (nothing at all
  // without a server Secret name). A CA Secret is reused when both its
  // "tls.crt" and "tls.key" are set, else replaced by a new CA; a server
  // Secret is reused when both its "tls.crt" and "tls.key" are set (a Secret
  // holding only one of them cannot serve TLS), else its certificate is
  // issued anew, other keys kept. Errors: "cannot load or generate
  // certificate signer: ...", "could not generate server certificate: ...".
  Status Run(const ctx::Ctx& ctx, const kube::Client& client);

  std::string namespace_;
  std::string ca_secret_name;
  std::string tls_server_secret_name;
  std::vector<std::string> tls_server_dns_names;
  std::shared_ptr<CertificateGenerator> certificate = std::make_shared<CertGenerator>();
  // The clock of validity periods.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

 private:
  Result<CertificateSigner> LoadOrGenerateCA(const ctx::Ctx& ctx, const kube::Client& client);
  Status EnsureServerCertificate(const ctx::Ctx& ctx, const kube::Client& client, const CertificateSigner& signer);
};

// The same calendar date and time `years` later (UTC); 29 February becomes
// 1 March in a year without it.
std::chrono::system_clock::time_point AddYears(std::chrono::system_clock::time_point t, int years);

}  // namespace qo::certs
