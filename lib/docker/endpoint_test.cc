/*
 * Checks host parsing, the choice of engine endpoint, the registry login made for an image, and
 * the comparison of API versions. The endpoint tests pass a fake environment and a temporary
 * folder laid out like the docker command's own, so the machine's settings play no part. The login
 * tests use a keychain that records the registry it was asked for, then decode the result to look
 * inside.
 */
#include "lib/docker/endpoint.h"

#include <openssl/evp.h>

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/docker/auth.h"
#include "lib/docker/client.h"
#include "lib/json/base64.h"
#include "lib/json/parse.h"
#include "testing/peer/peer.h"

namespace qo::docker {
namespace {

// The map is moved into the lambda, so the options own their variables and can outlive the call.
// An unlisted name gives an empty string, just as Env does for an unset one.
EnvOptions FakeEnv(std::map<std::string, std::string> vars) {
  return {.getenv = [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  }};
}

// Hashes with OpenSSL and not with the project's own code, so a fault there could not hide by
// shaping the expected folder name as well. The 32 bytes become 64 lowercase digits; {:02x} keeps
// leading zeros.
std::string Sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

TEST(ParseHostTest, Forms) {
  struct Case {
    std::string host;
    bool tls;
    std::string scheme, path, hostname, port;
    bool https;
  };
  // The two example.com rows without a port differ only in the tls flag, which moves the default
  // from 2375 to 2376. The https row sets TLS with the flag off and has a trailing slash to drop;
  // the last row checks that the brackets go.
  std::vector<Case> cases = {
      {"unix:///var/run/docker.sock", false, "unix", "/var/run/docker.sock", "", "", false},
      {"tcp://10.0.0.1:2375", false, "tcp", "", "10.0.0.1", "2375", false},
      {"tcp://example.com", false, "tcp", "", "example.com", "2375", false},
      {"tcp://example.com", true, "tcp", "", "example.com", "2376", true},
      {"https://example.com:3000/", false, "tcp", "", "example.com", "3000", true},
      {"tcp://[::1]:2376", true, "tcp", "", "::1", "2376", true},
  };
  for (const auto& c : cases) {
    auto p = ParseHost(c.host, c.tls);
    ASSERT_TRUE(p) << c.host << ": " << p.error().Message();
    EXPECT_EQ(p->scheme, c.scheme) << c.host;
    EXPECT_EQ(p->path, c.path) << c.host;
    EXPECT_EQ(p->hostname, c.hostname) << c.host;
    EXPECT_EQ(p->port, c.port) << c.host;
    EXPECT_EQ(p->https, c.https) << c.host;
  }
  // In order: no "://", nothing after it, a port that is not digits, an unknown scheme, and ssh,
  // which has an error of its own.
  for (std::string bad : {"/var/run/docker.sock", "tcp://", "tcp://host:port", "npipe:////./pipe/docker_engine",
                          "ssh://me@host"}) {
    EXPECT_FALSE(ParseHost(bad, false)) << bad;
  }
}

TEST(EndpointFromEnvTest, EnvironmentVariables) {
  peer::TempDir home;
  home.Put("certs/ca.pem", "x");
  home.Put("certs/cert.pem", "x");
  home.Put("certs/key.pem", "x");
  {
    // Without DOCKER_CONFIG the folder is .docker under HOME, which this test does not create. A
    // missing config.json is no error and leads to the default socket.
    auto ep = EndpointFromEnv(FakeEnv({{"HOME", home.str()}}));
    ASSERT_TRUE(ep) << ep.error().Message();
    EXPECT_EQ(ep->host, "unix:///var/run/docker.sock");
    EXPECT_EQ(ep->api_version, "");
    EXPECT_FALSE(ep->tls);
  }
  {
    auto ep = EndpointFromEnv(FakeEnv({{"HOME", home.str()},
                                       {"DOCKER_HOST", "tcp://127.0.0.1:1234"},
                                       {"DOCKER_API_VERSION", "1.40"},
                                       {"DOCKER_TLS_VERIFY", "1"},
                                       {"DOCKER_CERT_PATH", home.Path("certs")}}));
    ASSERT_TRUE(ep) << ep.error().Message();
    EXPECT_EQ(ep->host, "tcp://127.0.0.1:1234");
    EXPECT_EQ(ep->api_version, "1.40");
    ASSERT_TRUE(ep->tls);
    // The cert path alone would turn checking off; DOCKER_TLS_VERIFY is what keeps it on here.
    EXPECT_FALSE(ep->tls->insecure_skip_verify);
    EXPECT_EQ(ep->tls->ca_file, home.Path("certs/ca.pem"));
    EXPECT_EQ(ep->tls->cert_file, home.Path("certs/cert.pem"));
    EXPECT_EQ(ep->tls->key_file, home.Path("certs/key.pem"));
  }
  {
    // A certificate folder without DOCKER_TLS_VERIFY: TLS without checking
    // the server.
    auto ep = EndpointFromEnv(
        FakeEnv({{"DOCKER_HOST", "tcp://h:1"}, {"DOCKER_CERT_PATH", home.Path("certs")}}));
    ASSERT_TRUE(ep) << ep.error().Message();
    ASSERT_TRUE(ep->tls);
    EXPECT_TRUE(ep->tls->insecure_skip_verify);
  }
  // No "://" in the text, so the ParseHost call at the end of EndpointFromEnv refuses it.
  EXPECT_FALSE(EndpointFromEnv(FakeEnv({{"DOCKER_HOST", "nonsense"}})));
}

TEST(EndpointFromEnvTest, CurrentContext) {
  peer::TempDir cfg;
  cfg.Put("config.json", R"({"currentContext": "remote"})");
  // The context is stored under the hash of its name, so the files below must go to this folder to
  // be found.
  std::string id = Sha256Hex("remote");
  cfg.Put("contexts/meta/" + id + "/meta.json",
          R"({"Name":"remote","Metadata":{},"Endpoints":{"docker":{"Host":"tcp://engine.example:2376","SkipTLSVerify":false}}})");
  // The files hold no real PEM: only their presence is tested, as they are first read during a
  // handshake.
  cfg.Put("contexts/tls/" + id + "/docker/ca.pem", "x");
  cfg.Put("contexts/tls/" + id + "/docker/cert.pem", "x");
  cfg.Put("contexts/tls/" + id + "/docker/key.pem", "x");

  auto ep = EndpointFromEnv(FakeEnv({{"DOCKER_CONFIG", cfg.str()}}));
  ASSERT_TRUE(ep) << ep.error().Message();
  EXPECT_EQ(ep->host, "tcp://engine.example:2376");
  ASSERT_TRUE(ep->tls);
  EXPECT_EQ(ep->tls->ca_file, cfg.Path("contexts/tls/" + id + "/docker/ca.pem"));
  EXPECT_EQ(ep->tls->cert_file, cfg.Path("contexts/tls/" + id + "/docker/cert.pem"));

  // DOCKER_HOST wins over the context; DOCKER_CONTEXT over currentContext.
  ep = EndpointFromEnv(FakeEnv({{"DOCKER_CONFIG", cfg.str()}, {"DOCKER_HOST", "unix:///x.sock"}}));
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->host, "unix:///x.sock");
  // config.json still names "remote", so the default socket here shows that DOCKER_CONTEXT was
  // used in its place.
  ep = EndpointFromEnv(FakeEnv({{"DOCKER_CONFIG", cfg.str()}, {"DOCKER_CONTEXT", "default"}}));
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->host, "unix:///var/run/docker.sock");
  ep = EndpointFromEnv(FakeEnv({{"DOCKER_CONFIG", cfg.str()}, {"DOCKER_CONTEXT", "missing"}}));
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Message(), "context \"missing\" does not exist");

  // A broken config.json is an error and is not passed over in favour of the default socket.
  cfg.Put("config.json", "{not json");
  EXPECT_FALSE(EndpointFromEnv(FakeEnv({{"DOCKER_CONFIG", cfg.str()}})));
}

TEST(RegistryAuthTest, RegistryOfImage) {
  struct Case {
    std::string image, registry;
  };
  // A name without a registry and one with docker.io both map to index.docker.io, while a first
  // part such as localhost:5000 is kept with its port. Tag and digest do not affect the answer.
  for (const auto& c : std::vector<Case>{{"alpine", "index.docker.io"},
                                         {"library/alpine:3", "index.docker.io"},
                                         {"docker.io/acme/tool", "index.docker.io"},
                                         {"localhost:5000/x/y:1", "localhost:5000"},
                                         {"ghcr.io/a/b@sha256:" + std::string(64, 'a'), "ghcr.io"}}) {
    auto r = RegistryOfImage(c.image);
    ASSERT_TRUE(r) << c.image << ": " << r.error().Message();
    EXPECT_EQ(*r, c.registry) << c.image;
  }
  // Repository names must be lowercase, so this reference gives an error and no registry.
  EXPECT_FALSE(RegistryOfImage("UPPER/case"));
}

// A keychain that records the registry it was asked for.
class RecordingKeychain : public authn::Keychain {
 public:
  Result<authn::AuthenticatorPtr> Resolve(const ctx::Ctx&, std::string_view registry) const override {
    asked = std::string(registry);
    if (registry == "index.docker.io") return authn::Basic("hubuser", "s3cr?t>>");
    return authn::Anonymous();
  }
  // Resolve is const in the interface, so the record has to be mutable.
  mutable std::string asked;
};

// Reverses the header's encoding: maps '-' and '_' back to the '+' and '/' of standard base64,
// then decodes and parses the JSON.
json::Value DecodeAuth(std::string encoded) {
  for (char& c : encoded) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  auto d = json::DecodeBase64(encoded);
  // ASSERT_ macros need a function returning void, so failures are only noted here and a bad parse
  // gives back an empty value.
  EXPECT_FALSE(d.bad_at);
  auto v = json::Parse(std::string(d.bytes.begin(), d.bytes.end()));
  EXPECT_TRUE(v);
  return v ? *v : json::Value();
}

// The keychain is asked for index.docker.io, but the address inside the login is the longer URL
// form; the two must not be mixed up.
TEST(RegistryAuthTest, DockerHubImagesUseTheHubKey) {
  RecordingKeychain kc;
  auto auth = RegistryAuthFor(ctx::Background(), kc, "alpine:3.19");
  ASSERT_TRUE(auth) << auth.error().Message();
  EXPECT_EQ(kc.asked, "index.docker.io");
  // The engine decodes the URL-safe alphabet: no '+' or '/' may appear.
  EXPECT_EQ(auth->find_first_of("+/"), std::string::npos);
  json::Value v = DecodeAuth(*auth);
  EXPECT_EQ(v.value("username", ""), "hubuser");
  EXPECT_EQ(v.value("password", ""), "s3cr?t>>");
  EXPECT_EQ(v.value("serveraddress", ""), "https://index.docker.io/v1/");

  auto anon = RegistryAuthFor(ctx::Background(), kc, "localhost:5000/x:1");
  ASSERT_TRUE(anon);
  EXPECT_EQ(kc.asked, "localhost:5000");
  // Without credentials the result is still an encoded JSON object, an empty one, and not an empty
  // string.
  EXPECT_EQ(DecodeAuth(*anon), json::Value::object());
}

TEST(VersionTest, Compare) {
  // Parts are compared as numbers: 41 is above 9, though as text "1.41" sorts before "1.9".
  EXPECT_EQ(CompareVersions("1.41", "1.9"), 1);
  EXPECT_EQ(CompareVersions("1.24", "1.41"), -1);
  EXPECT_EQ(CompareVersions("1.41", "1.41"), 0);
  // The first part decides, so 2 beats 1.99 even without a second part.
  EXPECT_EQ(CompareVersions("2", "1.99"), 1);
}

}  // namespace
}  // namespace qo::docker
