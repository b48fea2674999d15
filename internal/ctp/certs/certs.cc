/*
 * Creates and keeps the certificates of a TLS server in Kubernetes Secrets, and checks CA bundle
 * files read from disk. Run drives the certificate part: it first obtains a signer from the CA
 * Secret, generating and storing a CA when the Secret holds no usable pair, then uses that signer
 * to fill the server Secret if its certificate or key is missing. The Secrets are the only state
 * kept between runs, so a repeated run finds its earlier results and writes nothing. LoadCABundle
 * stands apart and touches no cluster.
 */
#include "internal/ctp/certs/certs.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "internal/spaces/pem.h"
#include "lib/json/base64.h"
#include "lib/kube/errors.h"

namespace qo::certs {

namespace {

const kube::GroupVersionResource kSecrets{"", "v1", "secrets"};

// Secret data travels as base64 text inside JSON, so PEM must pass through here before
// WriteSecret; for example "abc" becomes "YWJj". SecretValue does the reverse.
std::string Base64(std::string_view data) {
  std::string out;
  json::AppendBase64(out, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return out;
}

// The Secret, or nothing when it does not exist.
Result<std::optional<kube::Object>> GetSecret(const ctx::Ctx& ctx, const kube::Client& client, std::string_view ns,
                                              std::string_view name) {
  auto got = client.Get(ctx, kSecrets, ns, name);
  if (got) return std::optional<kube::Object>(std::move(*got));
  // Only a not-found answer counts as absence. Any other failure must stay an error, or a passing
  // API problem would look like a missing CA and make the caller generate a new one.
  if (kube::IsNotFound(got.error())) return std::optional<kube::Object>();
  return Fail(Wrapf(got.error(), "cannot get TLS secret: {}", name));
}

// Creates the Secret when `existing` is empty and otherwise updates the object that was read, so
// its labels, annotations and other metadata are sent back with it. The values in `data` must
// already be base64.
Status WriteSecret(const ctx::Ctx& ctx, const kube::Client& client, const std::string& ns, const std::string& name,
                   std::optional<kube::Object> existing, const json::Value& data, bool replace_data) {
  kube::Object secret = existing ? std::move(*existing)
                                 : kube::Object{{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", json::Value::object()}};
  secret["metadata"]["name"] = name;
  secret["metadata"]["namespace"] = ns;
  // With replace_data the old entries are all dropped; without it they stay, and only keys also
  // present in `data` are overwritten. A missing or non-object data field becomes an empty object
  // in both cases, so the loop below can assign into it.
  if (replace_data || !secret.contains("data") || !secret["data"].is_object()) secret["data"] = json::Value::object();
  for (const auto& [k, v] : data.items()) secret["data"][k] = v;
  // Moving the object out above leaves the optional engaged, so `existing` still tells an update
  // from a create here.
  Result<kube::Object> written = existing ? client.Update(ctx, kSecrets, ns, secret) : client.Create(ctx, kSecrets, ns, secret);
  if (!written) return Fail(Wrapf(written.error(), "cannot create or update secret: {}", name));
  return Ok();
}

}  // namespace

// A missing key, a value that is not a string and invalid base64 all give an empty string. Callers
// test for empty, so each of these counts as an absent value and leads to generation.
std::string SecretValue(const kube::Object& secret, std::string_view key) {
  const json::Value* data = kube::NestedField(secret, {"data"});
  if (data == nullptr || !data->is_object()) return "";
  auto it = data->find(std::string(key));
  if (it == data->end() || !it->is_string()) return "";
  auto decoded = json::DecodeBase64(it->get_ref<const std::string&>());
  if (decoded.bad_at) return "";
  return std::string(decoded.bytes.begin(), decoded.bytes.end());
}

crypto::DistinguishedName CommonSubject() {
  return {.country = "Earth", .organization = "Morvane", .locality = "Earth", .province = "Earth",
          .common_name = "Qo CLI"};
}

// Adds calendar years in UTC rather than a fixed number of seconds. timegm normalizes a date that
// does not exist: 29 February 2024 plus 10 years gives 1 March 2034.
std::chrono::system_clock::time_point AddYears(std::chrono::system_clock::time_point t, int years) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  tm.tm_year += years;
  std::time_t later = timegm(&tm);
  // time_t holds whole seconds, so the part of `t` lost in the conversion is added back.
  return std::chrono::system_clock::from_time_t(later) + (t - std::chrono::system_clock::from_time_t(secs));
}

Result<std::string> LoadCABundle(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return Fail(Wrapf(New(std::strerror(errno)), "failed to read CA bundle file {}", path));
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file does not end here: it leaves `data` empty and is refused below for having no
  // certificates.
  if (in.bad()) return Fail(Wrapf(New("read error"), "failed to read CA bundle file {}", path));
  std::string data = buf.str();

  auto validate = [&]() -> Status {
    std::string_view rest = data;
    int certificates = 0;
    while (auto block = spaces::DecodePEM(rest, &rest)) {
      // Blocks of other types are skipped without being counted, while one certificate that does
      // not parse fails the whole bundle. A file with a key and two good certificates counts 2 and
      // is returned whole, key block included.
      if (block->type != "CERTIFICATE") continue;
      auto parsed = spaces::ParseCertificate(block->bytes);
      if (!parsed) return Fail(Wrap(parsed.error(), "invalid certificate found"));
      ++certificates;
    }
    if (certificates == 0) return Fail("no valid certificates found in CA bundle");
    return Ok();
  };
  if (auto ok = validate(); !ok) return Fail(Wrapf(ok.error(), "invalid CA bundle in {}", path));
  return data;
}

Result<crypto::KeyPair> CertGenerator::Generate(const crypto::CertificateTemplate& tmpl,
                                                const crypto::KeyPair* signer) {
  return crypto::CreateCertificate(tmpl, signer);
}

// Parsing serves only as a check: the parsed forms are discarded and the signer keeps the PEM text
// as given. Just the first block of each text is examined, and the key must be in PKCS#1 form.
Result<CertificateSigner> SignerFromPEM(std::string_view key_pem, std::string_view cert_pem) {
  std::string_view rest;
  auto key = spaces::DecodePEM(key_pem, &rest);
  if (!key) return Fail("cannot decode key");
  if (auto ok = crypto::ParsePKCS1PrivateKeyDER(key->bytes); !ok) return Fail(Wrap(ok.error(), "cannot parse CA key"));
  auto cert = spaces::DecodePEM(cert_pem, &rest);
  if (!cert) return Fail("cannot decode cert");
  if (auto ok = spaces::ParseCertificate(cert->bytes); !ok) {
    return Fail(Wrap(ok.error(), "cannot parse CA certificate"));
  }
  return CertificateSigner{.pem = {.key_pem = std::string(key_pem), .cert_pem = std::string(cert_pem)}};
}

TLSCertificateGeneratorOption TLSCertificateGeneratorWithServerSecretName(std::string name,
                                                                          std::vector<std::string> dns_names) {
  // The closure copies its values into the generator instead of moving them, so one option can be
  // applied to several generators.
  return [name = std::move(name), dns_names = std::move(dns_names)](TLSCertificateGenerator& g) {
    g.tls_server_secret_name = name;
    g.tls_server_dns_names = dns_names;
  };
}

TLSCertificateGenerator::TLSCertificateGenerator(std::string namespace__, std::string ca_secret_name_,
                                                 std::vector<TLSCertificateGeneratorOption> options)
    : namespace_(std::move(namespace__)), ca_secret_name(std::move(ca_secret_name_)) {
  // Options run last and in list order, so they see the namespace and CA name already set, and a
  // later option overrides an earlier one.
  for (const auto& o : options) o(*this);
}

Status TLSCertificateGenerator::Run(const ctx::Ctx& ctx, const kube::Client& client) {
  // Without a server Secret name nothing happens at all; not even the CA is read or created.
  if (tls_server_secret_name.empty()) return Ok();
  auto signer = LoadOrGenerateCA(ctx, client);
  if (!signer) return Fail(Wrap(signer.error(), "cannot load or generate certificate signer"));
  if (auto ok = EnsureServerCertificate(ctx, client, *signer); !ok) {
    return Fail(Wrap(ok.error(), "could not generate server certificate"));
  }
  return Ok();
}

Result<CertificateSigner> TLSCertificateGenerator::LoadOrGenerateCA(const ctx::Ctx& ctx, const kube::Client& client) {
  auto existing = QO_TRY(GetSecret(ctx, client, namespace_, ca_secret_name));
  if (existing) {
    std::string key = SecretValue(*existing, kSecretKeyKey), cert = SecretValue(*existing, kSecretCertKey);
    // A stored pair that is present but does not parse returns an error here; it is not replaced
    // by a new CA.
    if (!key.empty() && !cert.empty()) return SignerFromPEM(key, cert);
  }
  // The clock is read once so that both ends of the validity period are counted from the same
  // instant.
  auto start = now();
  crypto::CertificateTemplate tmpl{.subject = CommonSubject(),
                                   .dns_names = {"qo-ca"},
                                   .not_before = start,
                                   .not_after = AddYears(start, 10),
                                   .is_ca = true,
                                   .key_usage = crypto::kKeyUsageCertSign | crypto::kKeyUsageCRLSign,
                                   .basic_constraints_valid = true};
  auto made = certificate->Generate(tmpl, nullptr);
  if (!made) return Fail(Wrap(made.error(), "cannot generate CA certificate"));
  // `existing` may still hold a Secret here, one lacking a usable key or certificate. It is then
  // updated in place, and its old data is cleared so that no half of a former pair remains.
  QO_TRY(WriteSecret(ctx, client, namespace_, ca_secret_name, std::move(existing),
                     {{std::string(kSecretCertKey), Base64(made->cert_pem)},
                      {std::string(kSecretKeyKey), Base64(made->key_pem)}},
                     /*replace_data=*/true));
  return SignerFromPEM(made->key_pem, made->cert_pem);
}

Status TLSCertificateGenerator::EnsureServerCertificate(const ctx::Ctx& ctx, const kube::Client& client,
                                                        const CertificateSigner& signer) {
  auto existing = QO_TRY(GetSecret(ctx, client, namespace_, tls_server_secret_name));
  // This comes before the DNS name check, so a generator without DNS names still succeeds once the
  // Secret holds a certificate and key.
  if (existing && !SecretValue(*existing, kSecretCertKey).empty() && !SecretValue(*existing, kSecretKeyKey).empty()) {
    return Ok();
  }
  if (tls_server_dns_names.empty()) {
    return Fail("server DNS names are empty, you must provide at least one DNS name");
  }
  auto start = now();
  crypto::CertificateTemplate tmpl{.subject = CommonSubject(),
                                   .dns_names = tls_server_dns_names,
                                   .not_before = start,
                                   .not_after = AddYears(start, 10),
                                   .is_ca = false,
                                   .key_usage = crypto::kKeyUsageDigitalSignature | crypto::kKeyUsageKeyEncipherment |
                                                crypto::kKeyUsageDataEncipherment,
                                   .server_auth = true,
                                   .basic_constraints_valid = true};
  auto made = certificate->Generate(tmpl, &signer.pem);
  if (!made) return Fail(Wrap(made.error(), "cannot generate tls certificate"));
  // The signer's certificate is stored beside the pair, so a reader of this Secret can verify the
  // server without access to the CA Secret. Unrelated entries already in the Secret are kept.
  return WriteSecret(ctx, client, namespace_, tls_server_secret_name, std::move(existing),
                     {{std::string(kSecretCertKey), Base64(made->cert_pem)},
                      {std::string(kSecretKeyKey), Base64(made->key_pem)},
                      {std::string(kSecretCAKey), Base64(signer.pem.cert_pem)}},
                     /*replace_data=*/false);
}

}  // namespace qo::certs
