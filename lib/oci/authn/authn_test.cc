/*
 * Runs the keychains against files on disk, a small helper script and in-memory fakes, and checks
 * which credentials or errors come out. The Docker tests build a DockerHome per case, write a
 * configuration into it and pass its Options to DefaultKeychain, so lookups read that folder
 * instead of the user's own. The script picks its answer from the server name and logs its calls,
 * which shows what the keychain sent it. The multi-keychain and helper-keychain tests need no
 * files.
 */
#include "lib/oci/authn/authn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include "testing/matchers/matchers.h"

namespace qo::authn {
namespace {

namespace stdfs = std::filesystem;

// A private folder with a Docker configuration folder and a bin folder
// holding `docker-credential-fake`.
class DockerHome {
 public:
  // mkdtemp replaces the trailing XXXXXX in place and so needs a writable buffer, which
  // tmpl.data() gives. Each object has a folder of its own, so cases do not see one another's call
  // log.
  DockerHome() {
    std::string tmpl = (stdfs::temp_directory_path() / "authn-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    stdfs::create_directories(root_ / "docker");
    stdfs::create_directories(root_ / "bin");
    // Answers by the server address it is given: "...notfound..." has no
    // credentials, "...broken..." fails, "...token..." hands out an identity
    // token; every call is logged as "ARG SERVER".
    Write(root_ / "bin" / "docker-credential-fake", R"(#!/bin/sh
read -r server || true
echo "$1 $server" >> ")" + (root_ / "calls").string() + R"("
case "$server" in
  *notfound*) echo "credentials not found in native keychain"; exit 1;;
  *broken*) echo "  helper exploded  "; exit 3;;
  *token*) printf '{"ServerURL":"%s","Username":"<token>","Secret":"id-tok"}' "$server";;
  *) printf '{"ServerURL":"%s","Username":"helper-user","Secret":"helper-pass"}' "$server";;
esac
)");
    // The stream creates the script without the execute bit, and without that bit it could not be
    // run as a program.
    chmod((root_ / "bin" / "docker-credential-fake").c_str(), 0755);
  }
  ~DockerHome() { stdfs::remove_all(root_); }

  static void Write(const stdfs::path& p, const std::string& text) { std::ofstream(p) << text; }
  void Config(const std::string& text) const { Write(root_ / "docker" / "config.json", text); }
  // Empty when the helper has not run, as the script creates the log on its first call.
  std::string Calls() const {
    std::ifstream in(root_ / "calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Builds an environment of PATH and either DOCKER_CONFIG or HOME, never both, so each way of
  // finding the file is tried alone. With via_home the docker folder is copied as it stands at
  // this moment, so Config has to be called first.
  DockerConfigOptions Options(bool via_home = false) const {
    std::map<std::string, std::string> env = {{"PATH", (root_ / "bin").string()}};
    if (via_home) {
      stdfs::create_directories(root_ / "home");
      stdfs::copy(root_ / "docker", root_ / "home" / ".docker", stdfs::copy_options::recursive);
      env["HOME"] = (root_ / "home").string();
    } else {
      env["DOCKER_CONFIG"] = (root_ / "docker").string();
    }
    // env is captured by value because the function outlives this call. A name outside the map
    // reads as empty, which the options treat like an unset variable.
    return {.getenv = [env](const char* name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    }};
  }

 private:
  stdfs::path root_;
};

// Differs from an empty string, which stands for a file that exists but has no content.
constexpr const char* kAbsent = "<absent>";

TEST(DefaultKeychain, ResolvesFromTheDockerConfiguration) {
  struct Case {
    std::string name;
    std::string config;  // kAbsent: no file
    std::string registry;
    std::optional<AuthConfig> want;  // none: Anonymous
    // Checked only when not empty, so a case without it makes no claim on whether a helper ran.
    std::string want_calls = "";
    bool via_home = false;
  };
  // Several cases set a wrong source beside the right one. The helper "missing" is not in the bin
  // folder, so choosing it would give an error instead of credentials. Where reg.example.com has
  // both an auths entry and a helper, the helper's answer is wanted. Docker Hub is looked up under
  // its full key, so a bare "index.docker.io" entry gives nothing. The password "s3cr:t" shows
  // that only the first colon separates user and password.
  const std::vector<Case> cases = {
      {"no configuration file", kAbsent, "registry.example.com", std::nullopt},
      {"empty configuration file", "", "registry.example.com", std::nullopt},
      {"registry without an entry", R"({"auths":{"other.example.com":{"auth":"YTpi"}}})", "registry.example.com",
       std::nullopt},
      {"auth is base64 user:password", R"({"auths":{"registry.example.com":{"auth":"YWxpY2U6czNjcjp0"}}})",
       "registry.example.com", AuthConfig{.Username = "alice", .Password = "s3cr:t"}},
      {"username and password", R"({"auths":{"localhost:5000":{"username":"bob","password":"pw"}}})",
       "localhost:5000", AuthConfig{.Username = "bob", .Password = "pw"}},
      {"identity and registry tokens",
       R"({"auths":{"r.example.com":{"identitytoken":"idt","registrytoken":"rt"}}})", "r.example.com",
       AuthConfig{.IdentityToken = "idt", .RegistryToken = "rt"}},
      {"legacy key with scheme and path", R"({"auths":{"https://r.example.com/v1/":{"auth":"dTpw"}}})",
       "r.example.com", AuthConfig{.Username = "u", .Password = "p"}},
      {"docker hub key for index.docker.io",
       R"({"auths":{"https://index.docker.io/v1/":{"auth":"aHViOmh1Yg=="}}})", "index.docker.io",
       AuthConfig{.Username = "hub", .Password = "hub"}},
      {"docker hub key for docker.io", R"({"auths":{"https://index.docker.io/v1/":{"auth":"aHViOmh1Yg=="}}})",
       "docker.io", AuthConfig{.Username = "hub", .Password = "hub"}},
      {"docker hub is not served by a bare host key", R"({"auths":{"index.docker.io":{"auth":"aHViOmh1Yg=="}}})",
       "index.docker.io", std::nullopt},
      {"read from HOME without DOCKER_CONFIG", R"({"auths":{"r.example.com":{"username":"h","password":"p"}}})",
       "r.example.com", AuthConfig{.Username = "h", .Password = "p"}, "", true},
      {"credHelpers entry of the registry",
       R"({"auths":{"reg.example.com":{"auth":"dTpw"}},"credHelpers":{"reg.example.com":"fake"}})",
       "reg.example.com", AuthConfig{.Username = "helper-user", .Password = "helper-pass"},
       "get reg.example.com\n"},
      {"credHelpers of another registry leave auths alone",
       R"({"auths":{"reg.example.com":{"auth":"dTpw"}},"credHelpers":{"other.example.com":"missing"}})",
       "reg.example.com", AuthConfig{.Username = "u", .Password = "p"}},
      {"credsStore for every registry", R"({"credsStore":"fake"})", "any.example.com",
       AuthConfig{.Username = "helper-user", .Password = "helper-pass"}, "get any.example.com\n"},
      {"credsStore gets the docker hub key", R"({"credsStore":"fake"})", "docker.io",
       AuthConfig{.Username = "helper-user", .Password = "helper-pass"}, "get https://index.docker.io/v1/\n"},
      {"helper token user name gives an identity token", R"({"credsStore":"fake"})", "token.example.com",
       AuthConfig{.IdentityToken = "id-tok"}},
      {"helper without credentials is anonymous", R"({"credsStore":"fake"})", "notfound.example.com",
       std::nullopt, "get notfound.example.com\n"},
      {"credHelpers win over credsStore", R"({"credsStore":"missing","credHelpers":{"r.example.com":"fake"}})",
       "r.example.com", AuthConfig{.Username = "helper-user", .Password = "helper-pass"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DockerHome home;
    if (c.config != kAbsent) home.Config(c.config);
    auto auth = DefaultKeychain(home.Options(c.via_home))->Resolve(ctx::Background(), c.registry);
    ASSERT_TRUE(auth.has_value()) << auth.error().Message();
    if (!c.want) {
      EXPECT_TRUE(IsAnonymous(*auth));
    } else {
      EXPECT_FALSE(IsAnonymous(*auth));
      auto got = (*auth)->Authorization(ctx::Background());
      ASSERT_TRUE(got.has_value());
      // Compares all five fields, so a decoded "auth" has to leave Auth itself empty.
      EXPECT_EQ(*got, *c.want);
    }
    if (!c.want_calls.empty()) {
      EXPECT_EQ(home.Calls(), c.want_calls);
    }
  }
}

TEST(DefaultKeychain, ReportsUnusableConfigurationAndHelpers) {
  struct Case {
    std::string name;
    std::string config;
    std::string registry;
    std::string want_error;  // a part of the message
  };
  // The three auth cases hold the bad entry under x.example.com but ask for r.example.com: an
  // entry that cannot be decoded also fails lookups for other hosts. The script prints its failure
  // with spaces around it, and the expected text has them trimmed.
  const std::vector<Case> cases = {
      {"malformed JSON names the file", R"({"auths":)", "r.example.com", "docker/config.json: "},
      {"auth that is not base64", R"({"auths":{"x.example.com":{"auth":"!!!!"}}})", "r.example.com",
       "illegal base64 data at input byte 0"},
      {"auth without a colon", R"({"auths":{"x.example.com":{"auth":"dXNlcg=="}}})", "r.example.com",
       "invalid auth configuration file"},
      {"auth with an empty user", R"({"auths":{"x.example.com":{"auth":"OnB3"}}})", "r.example.com",
       "invalid auth configuration file"},
      {"helper failure keeps its output", R"({"credsStore":"fake"})", "broken.example.com",
       "error getting credentials - err: exit status 3, out: `helper exploded`"},
      {"helper program missing", R"({"credsStore":"missing"})", "r.example.com",
       "error getting credentials - err: exec: \"docker-credential-missing\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DockerHome home;
    home.Config(c.config);
    auto auth = DefaultKeychain(home.Options())->Resolve(ctx::Background(), c.registry);
    ASSERT_FALSE(auth.has_value());
    // A part of the text is enough to compare, because the path in a message contains the random
    // folder name.
    EXPECT_NE(fmt::format("{}", auth.error()).find(c.want_error), std::string::npos) << auth.error().Message();
  }
}

// A keychain with a fixed answer that counts its calls.
class FixedKeychain : public Keychain {
 public:
  explicit FixedKeychain(Result<AuthenticatorPtr> answer) : answer_(std::move(answer)) {}
  Result<AuthenticatorPtr> Resolve(const ctx::Ctx&, std::string_view) const override {
    ++calls;
    return answer_;
  }
  // mutable because Resolve is const and keychains are held through pointers to const.
  mutable int calls = 0;

 private:
  Result<AuthenticatorPtr> answer_;
};

TEST(MultiKeychain, FirstNonAnonymousWinsAndErrorsStop) {
  // The authenticators are kept in variables because the cases compare pointers: want must be the
  // very object that the chain returns.
  auto basic = Basic("u", "p");
  auto anon = std::make_shared<FixedKeychain>(Anonymous());
  auto empty = FromConfig({});
  auto empty_config = std::make_shared<FixedKeychain>(empty);
  auto creds = std::make_shared<FixedKeychain>(basic);
  auto failing = std::make_shared<FixedKeychain>(Fail("broken keychain"));

  struct Case {
    std::string name;
    std::vector<KeychainPtr> chain;
    AuthenticatorPtr want;  // null: the error
  };
  // In "anonymous falls through" the failing keychain stands last and must not be reached, while
  // in the final case it stands before creds and hides it. empty has no field set but is not the
  // Anonymous object, so it stops the search too.
  const std::vector<Case> cases = {
      {"nothing configured", {}, Anonymous()},
      {"all anonymous", {anon, anon}, Anonymous()},
      {"anonymous falls through", {anon, creds, failing}, basic},
      {"an empty configuration is an answer", {empty_config, creds}, empty},
      {"an error ends the search", {anon, failing, creds}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewMultiKeychain(c.chain)->Resolve(ctx::Background(), "r.example.com");
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(fmt::format("{}", got.error()), "broken keychain");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Three chains hold creds, but the one with an empty configuration and the one with an error end
  // before it, which leaves a single call.
  EXPECT_EQ(creds->calls, 1);  // only where nothing earlier answered
}

class FakeHelper : public Helper {
 public:
  Result<std::pair<std::string, std::string>> Get(const ctx::Ctx&, std::string_view server) override {
    asked = std::string(server);
    // "_token" is not the "<token>" that marks an identity token in the Docker keychain; here it
    // has to come back as an ordinary user name.
    if (server == "mine.example.com") return std::pair<std::string, std::string>{"_token", "session"};
    if (server == "missing.example.com") return Fail(ErrCredentialsNotFound());
    return Fail("supplied server URL is not supported");
  }
  std::string asked;
};

TEST(HelperKeychain, AnswersAsBasicAndTreatsFailuresAsAnonymous) {
  auto helper = std::make_shared<FakeHelper>();
  auto kc = NewKeychainFromHelper(helper);
  auto mine = kc->Resolve(ctx::Background(), "mine.example.com");
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(helper->asked, "mine.example.com");
  EXPECT_EQ(*(*mine)->Authorization(ctx::Background()), (AuthConfig{.Username = "_token", .Password = "session"}));
  // One host gives the standard not-found error and the other a different one; both end as
  // Anonymous, so the kind of failure has no effect.
  for (const char* other : {"missing.example.com", "other.example.com"}) {
    auto got = kc->Resolve(ctx::Background(), other);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(IsAnonymous(*got)) << other;
  }
}

TEST(AuthConfig, JSONFormOmitsEmptyFields) {
  EXPECT_THAT(json::Marshal(AuthConfig{.Username = "u", .IdentityToken = "t"}), IsOkAndHolds(R"({"username":"u","identitytoken":"t"})"));
  // The Docker keychain recognises a helper without credentials by this exact text, so changing it
  // would turn "no credentials" into an error.
  EXPECT_EQ(ErrCredentialsNotFound().Message(), "credentials not found in native keychain");
  EXPECT_TRUE(Is(ErrCredentialsNotFound(), kCredentialsNotFound));
}

}  // namespace
}  // namespace qo::authn
