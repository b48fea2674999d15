/*
 * Checks which credentials the cloud connections of a Context send, and to whom. The SDK and
 * controller clients are built from Contexts filled in by hand, then make real requests to a fake
 * cloud, whose recorded headers are compared. The keychain tests instead write a profile file and
 * a Docker configuration and resolve registries against both. Environment changes are
 * process-wide, so they are held by scoped objects that put the old values back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/morvane/context.h"
#include "internal/version/build.h"
#include "lib/kube/client.h"
#include "sdk/service/organizations/organizations.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/httptest/proxy.h"
#include "testing/session/session.h"

namespace qo::morvane {
namespace {

namespace stdfs = std::filesystem;

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // The old value is copied before setenv, because the pointer from getenv may become invalid when
  // the variable is changed.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed, not left behind as an empty string.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Throws on text that is not a valid URL, so a bad address stops the test instead of giving an
// empty endpoint.
boost::urls::url URL(const std::string& text) { return boost::urls::url(text); }

// The cloud API clients reach the API host through the proxy of the
// environment; the session cookie goes to the API host only, whichever
// endpoint the configuration is for.
TEST(BuildSDKConfig, SessionCookieGoesToTheAPIHostOnly) {
  fakecloud::FakeCloud cloud;
  cloud.Respond("GET", "/v1/organizations", fakecloud::Reply::JSON(200, "[]"));
  ASSERT_TRUE(cloud.Start());
  httptest::ForwardProxy proxy;
  ASSERT_TRUE(proxy.Start());
  ScopedEnv http_proxy("HTTP_PROXY", proxy.URL());
  // Replaces any value from the surrounding environment that could exempt the test hosts from the
  // proxy.
  ScopedEnv no_proxy("NO_PROXY", "");
  // Both endpoints use the fake cloud's port and differ only in host name, so the host alone
  // decides whether the cookie is sent.
  const std::string port = std::string(boost::urls::url(cloud.URL()).port());

  struct Case {
    std::string name;
    std::string session;
    bool auth_endpoint;
    std::string want_cookie;  // empty: no Cookie field
  };
  const std::vector<Case> cases = {
      {"API endpoint with a session", "sess-1", false, "SID=sess-1"},
      {"API endpoint without a session", "", false, ""},
      {"auth endpoint never gets the session", "sess-1", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    ctx.Profile.Session = c.session;
    ctx.APIEndpoint = URL("http://api.cloud.test:" + port);
    ctx.AuthEndpoint = URL("http://auth.cloud.test:" + port);
    sdk::Config cfg = c.auth_endpoint ? ctx.BuildSDKAuthConfig() : ctx.BuildSDKConfig();
    // Clears earlier requests so that Last below cannot return one from a previous case.
    cloud.ClearRequests();
    auto orgs = sdk::organizations::NewClient(cfg).List(ctx::Background());
    ASSERT_TRUE(orgs.has_value()) << orgs.error().Message();
    auto last = cloud.Last();
    EXPECT_EQ(last.header.Get("Cookie"), c.want_cookie);
    EXPECT_EQ(last.header.Get("User-Agent"), version::UserAgent());
    EXPECT_FALSE(last.header.Has("X-Request-Id"));
    // The proxy is shared by all cases and is not cleared, so only the newest target belongs to
    // this request.
    ASSERT_FALSE(proxy.Targets().empty());
    EXPECT_EQ(proxy.Targets().back(),
              (c.auth_endpoint ? "http://auth.cloud.test:" : "http://api.cloud.test:") + port + "/v1/organizations");
  }
}

// The version text carries its own leading v, as the format string adds none between the slash and
// the version.
TEST(UserAgent, NamesProgramVersionAndPlatform) {
  EXPECT_EQ(version::UserAgent(),
            fmt::format("qo-cli/{} ({}; {})", version::Version(), version::OS(), version::Arch()));
  EXPECT_TRUE(version::UserAgent().starts_with("qo-cli/v"));
}

// The session travels twice, as the bearer token and through the header hook that appends the SID
// cookie. The hook is installed without a session too, hence the bare SID= and no Authorization in
// the second case.
TEST(BuildControllerClientConfig, SessionAsBearerAndCookieOnEveryRequest) {
  fakecloud::FakeCloud cloud;
  cloud.Respond("GET", "/apis/spaces.morvane.io/v1beta1/controlplanes",
                fakecloud::Reply::JSON(200, R"({"kind":"ControlPlaneList","items":[]})"));
  ASSERT_TRUE(cloud.Start());

  struct Case {
    std::string name;
    std::string session;
    std::string request_cookie;  // a Cookie field the caller set
    std::string want_cookie;
    std::string want_authorization;
  };
  const std::vector<Case> cases = {
      {"session", "sess-2", "", "SID=sess-2", "Bearer sess-2"},
      {"no session still sends an empty cookie", "", "", "SID=", ""},
      {"caller's cookie is kept", "sess-2", "a=b", "a=b; SID=sess-2", "Bearer sess-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    ctx.Profile.Session = c.session;
    ctx.APIEndpoint = URL(cloud.URL());
    kubeconfig::RestConfig rc = ctx.BuildControllerClientConfig();
    EXPECT_EQ(rc.host, cloud.URL());
    EXPECT_EQ(rc.api_path, "/apis");
    EXPECT_EQ(rc.bearer_token, c.session);
    EXPECT_EQ(rc.user_agent, version::UserAgent());

    auto client = kube::Client::New(rc);
    ASSERT_TRUE(client.has_value());
    http::Request req{.url = "/apis/spaces.morvane.io/v1beta1/controlplanes"};
    if (!c.request_cookie.empty()) req.header.Set("Cookie", c.request_cookie);
    // Kept for comparison after the loop: the hook has to work on the outgoing headers and leave
    // the caller's request as it was.
    const http::Request before = req;
    // Two requests: the cookie is added to each, never accumulated.
    for (int i = 0; i < 2; ++i) {
      auto resp = client->Raw(ctx::Background(), req);
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ(resp->status_code, 200);
      auto last = cloud.Last();
      // Comparing the whole list also catches a second Cookie field. For the caller's a=b, the one
      // expected value is a=b; SID=sess-2.
      EXPECT_EQ(last.header.Values("Cookie"), std::vector<std::string>{c.want_cookie});
      EXPECT_EQ(last.header.Get("Authorization"), c.want_authorization);
    }
    EXPECT_EQ(req.header, before.header);
  }
}

// Runs the SDK client and the controller client against the same TLS server, since each gets the
// skip flag by a different route: transport options for one, the insecure field of the REST
// configuration for the other.
TEST(CloudClients, InsecureSkipTLSVerifyAcceptsAnyCertificate) {
  fakecloud::FakeCloud cloud({.tls = true});
  cloud.Respond("GET", "/v1/organizations", fakecloud::Reply::JSON(200, "[]"));
  cloud.Respond("GET", "/apis/spaces.morvane.io/v1beta1/controlplanes",
                fakecloud::Reply::JSON(200, R"({"kind":"ControlPlaneList","items":[]})"));
  ASSERT_TRUE(cloud.Start());
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure ? "insecure" : "verifying");
    Context ctx;
    ctx.Profile.Session = "s";
    ctx.APIEndpoint = URL(cloud.URL());
    ctx.InsecureSkipTLSVerify = insecure;

    auto orgs = sdk::organizations::NewClient(ctx.BuildSDKConfig()).List(ctx::Background());
    EXPECT_EQ(orgs.has_value(), insecure);
    // The error is read only when there is one. If the call wrongly succeeds, the expectation
    // above reports it and this check is skipped.
    if (!insecure && !orgs) {
      EXPECT_TRUE(Is(orgs.error(), http::kTLS)) << orgs.error().Message();
    }

    auto client = kube::Client::New(ctx.BuildControllerClientConfig());
    // Building the client succeeds with either setting; a rejected certificate shows up only in
    // the List call.
    ASSERT_TRUE(client.has_value());
    auto list = client->List(ctx::Background(), {"spaces.morvane.io", "v1beta1", "controlplanes"}, "");
    EXPECT_EQ(list.has_value(), insecure);
    if (!insecure && !list) {
      EXPECT_TRUE(Is(list.error(), http::kTLS)) << list.error().Message();
    }
  }
}

// A configuration file with one profile and a Docker configuration with
// credentials for the Morvane registry and for ghcr.io.
class KeychainFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "keychain-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer rather than a literal.
    dir_ = mkdtemp(tmpl.data());
    stdfs::create_directories(dir_ / "docker");
    std::ofstream(dir_ / "docker" / "config.json")
        << R"({"auths":{"xpkg.cloud.test":{"username":"docker-user","password":"docker-pw"},)"
        << R"("ghcr.io":{"username":"gh","password":"gh-pw"}}})";
    // DOCKER_CONFIG names the directory that holds config.json, not the file itself.
    docker_ = std::make_unique<ScopedEnv>("DOCKER_CONFIG", (dir_ / "docker").string());
  }
  void TearDown() override {
    // Restores the variable first, so that it never points to a directory that has been removed.
    docker_.reset();
    stdfs::remove_all(dir_);
  }

  // Puts the same token type and session in the file and in the Context, because the credential
  // helper is given the profile name and the source, not the loaded profile. Each call overwrites
  // config.json, so an earlier Context would read the newer profile. Doubled braces are the fmt
  // escape for single ones.
  Context NewContext(const std::string& token_type, const std::string& session) {
    std::ofstream(dir_ / "config.json") << fmt::format(
        R"({{"morvane":{{"default":"main","profiles":{{"main":{{"id":"me","profileType":"cloud","type":"{}",)"
        R"("session":"{}","organization":"acme"}}}}}}}})",
        token_type, session);
    Context c;
    c.ProfileName = "main";
    c.Profile.TokenType = token_type;
    c.Profile.Session = session;
    c.CfgSrc = config::NewFSSource({config::FSSource::WithPath((dir_ / "config.json").string())});
    c.RegistryEndpoint = URL("https://xpkg.cloud.test");
    return c;
  }

  stdfs::path dir_;
  std::unique_ptr<ScopedEnv> docker_;
};

// The Docker configuration also has an entry for xpkg.cloud.test, which shows the order: a usable
// user session wins over docker-user, while an expired one falls through to it. Robot profiles
// skip the helper and use the default keychain alone.
TEST_F(KeychainFixture, RegistryKeychainServesTheSessionOnlyToUsersOnTheRegistry) {
  const std::string session = testsession::Token(R"({"sub":"me"})");
  // An exp of 1000 seconds lies within the first hour of 1970, so this token has expired whenever
  // the test runs.
  const std::string expired = testsession::Token(R"({"sub":"me","exp":1000})");
  struct Case {
    std::string name;
    std::string token_type;
    std::string session;
    std::string registry;
    std::optional<authn::AuthConfig> want;  // none: anonymous
  };
  const std::vector<Case> cases = {
      {"user on the registry", "user", session, "xpkg.cloud.test",
       authn::AuthConfig{.Username = "_token", .Password = session}},
      {"user on another registry", "user", session, "ghcr.io",
       authn::AuthConfig{.Username = "gh", .Password = "gh-pw"}},
      {"user with an expired session", "user", expired, "xpkg.cloud.test",
       authn::AuthConfig{.Username = "docker-user", .Password = "docker-pw"}},
      {"robot on the registry", "robot", session, "xpkg.cloud.test",
       authn::AuthConfig{.Username = "docker-user", .Password = "docker-pw"}},
      {"robot elsewhere without credentials", "robot", session, "quay.io", std::nullopt},
      {"user elsewhere without credentials", "user", session, "quay.io", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = NewContext(c.token_type, c.session);
    auto auth = ctx.RegistryKeychain()->Resolve(ctx::Background(), c.registry);
    ASSERT_TRUE(auth.has_value()) << auth.error().Message();
    // Having no credentials for a registry is a successful anonymous result, not an error, which
    // is why the assertion above holds for the quay.io cases too.
    if (!c.want) {
      EXPECT_TRUE(authn::IsAnonymous(*auth));
      continue;
    }
    auto got = (*auth)->Authorization(ctx::Background());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *c.want);
  }
}

}  // namespace
}  // namespace qo::morvane
