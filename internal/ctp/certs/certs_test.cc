// Certificates judged by openssl, the Secrets they live in on fakekube, and
// the CA bundle checks.
#include "internal/ctp/certs/certs.h"

#include <gtest/gtest.h>

#include "lib/json/base64.h"
#include "lib/proc/proc.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/fakekube.h"
#include "testing/httptest/tls.h"
#include "testing/peer/peer.h"

namespace qo::certs {
namespace {

const fakekube::GVR kSecrets{"", "v1", "secrets"};

std::string Data(const json::Value& secret, const std::string& key) {
  if (!secret.contains("data") || !secret["data"].contains(key)) return "";
  auto d = json::DecodeBase64(secret["data"][key].get<std::string>());
  return std::string(d.bytes.begin(), d.bytes.end());
}

std::string B64(std::string_view s) {
  std::string out;
  json::AppendBase64(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return out;
}

class CertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kube_.Start());
    ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: crossplane-system}\n"));
  }
  TLSCertificateGenerator Generator() {
    return TLSCertificateGenerator(
        "crossplane-system", "qo-ca",
        {TLSCertificateGeneratorWithServerSecretName("local-registry-tls", {"dev-registry"})});
  }
  json::Value Secret(const std::string& name) { return kube_.Get(kSecrets, "crossplane-system", name).value_or(nullptr); }
  // openssl's standard output, the test failing on a non-zero exit.
  std::string OpenSSL(const std::string& openssl, std::vector<std::string> args) {
    args.insert(args.begin(), openssl);
    auto r = proc::Run(ctx::Background(), {.args = args});
    EXPECT_TRUE(r && r->state.Success()) << (r ? r->stderr_data + r->stdout_data : r.error().Message());
    return r ? r->stdout_data : "";
  }

  fakekube::FakeKube kube_;
  peer::TempDir dir_{"qo-certs"};
};

TEST_F(CertsTest, CAAndServerCertificatesVerifyWithOpenSSL) {
  QO_REQUIRE_PEER(openssl, "openssl");
  auto client = fakekube::ClientFor(kube_);
  auto gen = Generator();
  ASSERT_TRUE(gen.Run(ctx::Background(), client));

  json::Value ca = Secret("qo-ca"), server = Secret("local-registry-tls");
  ASSERT_FALSE(ca.is_null());
  ASSERT_FALSE(server.is_null());
  EXPECT_EQ(Data(server, "ca.crt"), Data(ca, "tls.crt"));
  EXPECT_TRUE(Data(server, "tls.key").starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(Data(ca, "tls.key").starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  dir_.Put("ca.crt", Data(ca, "tls.crt"));
  dir_.Put("tls.crt", Data(server, "tls.crt"));
  dir_.Put("tls.key", Data(server, "tls.key"));

  EXPECT_EQ(OpenSSL(openssl, {"verify", "-CAfile", dir_.Path("ca.crt"), dir_.Path("tls.crt")}),
            dir_.Path("tls.crt") + ": OK\n");
  EXPECT_EQ(OpenSSL(openssl, {"verify", "-purpose", "sslserver", "-CAfile", dir_.Path("ca.crt"), dir_.Path("tls.crt")}),
            dir_.Path("tls.crt") + ": OK\n");
  // The key belongs to the certificate.
  EXPECT_EQ(OpenSSL(openssl, {"x509", "-noout", "-modulus", "-in", dir_.Path("tls.crt")}),
            OpenSSL(openssl, {"rsa", "-noout", "-modulus", "-in", dir_.Path("tls.key")}));

  std::string ca_text = OpenSSL(openssl, {"x509", "-noout", "-text", "-in", dir_.Path("ca.crt")});
  std::string server_text = OpenSSL(openssl, {"x509", "-noout", "-text", "-in", dir_.Path("tls.crt")});
  for (const auto* text : {&ca_text, &server_text}) {
    EXPECT_NE(text->find("Subject: C = Earth, ST = Earth, L = Earth, O = Morvane, CN = Qo CLI"), std::string::npos)
        << *text;
    EXPECT_NE(text->find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_NE(text->find("sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text->find("X509v3 Subject Key Identifier"), std::string::npos);
    EXPECT_NE(text->find("X509v3 Authority Key Identifier"), std::string::npos);
  }
  EXPECT_NE(ca_text.find("CA:TRUE"), std::string::npos);
  EXPECT_NE(ca_text.find("Certificate Sign, CRL Sign"), std::string::npos);
  EXPECT_NE(ca_text.find("DNS:qo-ca"), std::string::npos);
  EXPECT_NE(server_text.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(server_text.find("Digital Signature, Key Encipherment, Data Encipherment"), std::string::npos);
  EXPECT_NE(server_text.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(server_text.find("DNS:dev-registry"), std::string::npos);

  // Serials are random 128-bit numbers, never shared by the CA and the
  // certificate it signed.
  std::string ca_serial = OpenSSL(openssl, {"x509", "-noout", "-serial", "-in", dir_.Path("ca.crt")});
  std::string server_serial = OpenSSL(openssl, {"x509", "-noout", "-serial", "-in", dir_.Path("tls.crt")});
  EXPECT_NE(ca_serial, server_serial);
  EXPECT_EQ(ca_serial.size(), std::string("serial=\n").size() + 32) << ca_serial;
  // Valid for ten years.
  std::string dates = OpenSSL(openssl, {"x509", "-noout", "-startdate", "-enddate", "-in", dir_.Path("ca.crt")});
  auto year = [&](std::string_view key) { return std::stoi(dates.substr(dates.find(key) + key.size() + 16, 4)); };
  EXPECT_EQ(year("notAfter="), year("notBefore=") + 10) << dates;

  // A second run reuses both Secrets.
  ASSERT_TRUE(gen.Run(ctx::Background(), client));
  EXPECT_EQ(Secret("qo-ca")["data"], ca["data"]);
  EXPECT_EQ(Secret("local-registry-tls")["data"], server["data"]);
}

TEST_F(CertsTest, IncompleteSecretsAreReplacedCompleteOnesKept) {
  QO_REQUIRE_PEER(openssl, "openssl");
  auto client = fakekube::ClientFor(kube_);
  auto gen = Generator();
  ASSERT_TRUE(gen.Run(ctx::Background(), client));
  json::Value server = Secret("local-registry-tls");
  std::string old_ca = Data(Secret("qo-ca"), "tls.crt");

  // A CA with an empty key is replaced; the server Secret with content is not
  // reissued and keeps the CA that signed it.
  ASSERT_TRUE(kube_.Mutate(kSecrets, "crossplane-system", "qo-ca", [](json::Value& s) { s["data"]["tls.key"] = ""; }));
  ASSERT_TRUE(gen.Run(ctx::Background(), client));
  EXPECT_NE(Data(Secret("qo-ca"), "tls.crt"), old_ca);
  EXPECT_FALSE(Data(Secret("qo-ca"), "tls.key").empty());
  EXPECT_EQ(Secret("local-registry-tls")["data"], server["data"]);

  // A server Secret holding only ca.crt cannot serve TLS: it is issued by the
  // current CA, its other keys kept.
  ASSERT_TRUE(kube_.Mutate(kSecrets, "crossplane-system", "local-registry-tls", [](json::Value& s) {
    s["data"] = {{"ca.crt", B64("stale")}, {"extra", B64("kept")}};
  }));
  ASSERT_TRUE(gen.Run(ctx::Background(), client));
  json::Value reissued = Secret("local-registry-tls");
  EXPECT_EQ(Data(reissued, "extra"), "kept");
  EXPECT_EQ(Data(reissued, "ca.crt"), Data(Secret("qo-ca"), "tls.crt"));
  dir_.Put("ca.crt", Data(reissued, "ca.crt"));
  dir_.Put("tls.crt", Data(reissued, "tls.crt"));
  EXPECT_EQ(OpenSSL(openssl, {"verify", "-CAfile", dir_.Path("ca.crt"), dir_.Path("tls.crt")}),
            dir_.Path("tls.crt") + ": OK\n");
}

TEST_F(CertsTest, FailuresNameTheirStep) {
  auto client = fakekube::ClientFor(kube_);
  // No server Secret: nothing at all.
  TLSCertificateGenerator none("crossplane-system", "qo-ca");
  ASSERT_TRUE(none.Run(ctx::Background(), client));
  EXPECT_FALSE(Secret("qo-ca").is_object());

  TLSCertificateGenerator no_names("crossplane-system", "qo-ca",
                                   {TLSCertificateGeneratorWithServerSecretName("local-registry-tls", {})});
  auto r = no_names.Run(ctx::Background(), client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "could not generate server certificate: server DNS names are empty, you must provide at least one DNS name");

  ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Secret\nmetadata: {name: broken-ca, namespace: crossplane-system}\n"
                         "data: {tls.crt: " + B64("not pem") + ", tls.key: " + B64("not pem") + "}\n"));
  TLSCertificateGenerator broken("crossplane-system", "broken-ca",
                                 {TLSCertificateGeneratorWithServerSecretName("srv", {"x"})});
  r = broken.Run(ctx::Background(), client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot load or generate certificate signer: cannot decode key");

  kube_.FailNext(500, "InternalError", "boom", "get");
  r = Generator().Run(ctx::Background(), client);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("cannot load or generate certificate signer: cannot get TLS secret: qo-ca: "))
      << r.error().Message();
}

TEST(LoadCABundleTest, Table) {
  peer::TempDir dir("qo-cabundle");
  auto ca = httptest::TestCA::Make();
  std::string cert = ca.cert_pem();
  std::string key_block = ca.ca().key_pem;
  std::string corrupt = "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name, content, error;
  };
  std::vector<Case> cases = {
      {"only-key", key_block, "invalid CA bundle in PATH: no valid certificates found in CA bundle"},
      {"empty", "", "invalid CA bundle in PATH: no valid certificates found in CA bundle"},
      {"valid-and-corrupt", cert + corrupt, "invalid CA bundle in PATH: invalid certificate found: x509: malformed certificate"},
      {"mixed", "# corporate roots\n" + key_block + cert + "\n" + cert, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Put(c.name, c.content);
    std::string path = dir.Path(c.name);
    auto got = LoadCABundle(path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got);
      std::string want = c.error;
      want.replace(want.find("PATH"), 4, path);
      EXPECT_EQ(got.error().Message(), want);
    }
  }
  auto missing = LoadCABundle(dir.Path("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "failed to read CA bundle file " + dir.Path("absent") + ": No such file or directory");
}

TEST(AddYearsTest, SameCalendarDate) {
  using namespace std::chrono;
  auto t = sys_days{year{2024} / February / 29} + hours{13} + minutes{5};
  EXPECT_EQ(AddYears(t, 10), sys_days{year{2034} / March / 1} + hours{13} + minutes{5});
  auto u = sys_days{year{2026} / December / 19} + hours{10};
  EXPECT_EQ(AddYears(u, 10), sys_days{year{2036} / December / 19} + hours{10});
}

}  // namespace
}  // namespace qo::certs
