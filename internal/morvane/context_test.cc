/*
 * Builds a Context by two routes and checks what comes out: Parse runs a small command tree
 * through the real parser, while Build hands a Flags value straight to NewFromFlags. The
 * ContextTest fixture gives each test a temporary home directory, so the configuration file is
 * read and created there. The parser tests get flag variables from a supplied function, not from
 * the process environment. The session and logging tests at the end need no files and set fields
 * on a bare Context.
 */
#include "internal/morvane/context.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/logging/klog.h"
#include "lib/json/json.h"
#include "testing/peer/peer.h"
#include "testing/session/session.h"
#include "testing/matchers/matchers.h"

namespace qo::morvane {
namespace {

// Gives the failure text to stream after an assertion. The error is read only when the result is
// false, so a successful result yields an empty string.
template <typename R>
std::string Why(const R& r) {
  return r ? std::string() : r.error().Message();
}

// A command needing a profile, one that may run without, and one needing
// nothing; a group whose requirer serves the leaf below it.
struct LeafCmd {
  RequiresContext requirer;
  static void Describe(qo::cli::Schema<LeafCmd>& s) { s.Embed(&LeafCmd::requirer); }
  Status Run(Context&) const { return Ok(); }
};
struct LoginCmd {
  RequiresContextAllowMissingProfile requirer;
  static void Describe(qo::cli::Schema<LoginCmd>& s) { s.Embed(&LoginCmd::requirer); }
  Status Run(Context&) const { return Ok(); }
};
struct PlainCmd {
  Status Run() const { return Ok(); }
};
// The list leaf has no requirer of its own, so a Context seen after "group list" can only come
// from the one embedded here in the group.
struct GroupCmd {
  RequiresContext requirer;
  PlainCmd list;
  static void Describe(qo::cli::Schema<GroupCmd>& s) {
    s.Embed(&GroupCmd::requirer);
    s.Cmd(&GroupCmd::list, "list");
  }
};
struct TestRoot {
  LeafCmd leaf;
  LoginCmd login;
  PlainCmd plain;
  GroupCmd group;
  // Stays null when no command on the selected path has a requirer, as with "plain".
  std::shared_ptr<Context> bound;
  static void Describe(qo::cli::Schema<TestRoot>& s) {
    s.Cmd(&TestRoot::leaf, "leaf");
    s.Cmd(&TestRoot::login, "login");
    s.Cmd(&TestRoot::plain, "plain");
    s.Cmd(&TestRoot::group, "group");
  }
  // Keeps the shared pointer BindContext yields, so a test can look at the Context once parsing is
  // over. A failure leaves through QO_TRY before bound is set.
  Status AfterApply(qo::cli::Context& ctx) {
    bound = QO_TRY(BindContext(ctx));
    return Ok();
  }
};

// Each profile serves a different case: "main" has no domain and falls back to the default,
// "other" has a port and a path that must survive endpoint derivation, and "bad" is valid JSON
// whose domain holds a space in the host.
constexpr std::string_view kConfig = R"({"morvane":{"default":"main","profiles":{
  "main":{"profileType":"cloud","type":"user","organization":"main-org"},
  "other":{"profileType":"cloud","type":"user","organization":"other-org","domain":"https://other.test:9443/root"},
  "bad":{"profileType":"cloud","type":"user","organization":"o","domain":"https://bad host"}}}})";

class ContextTest : public testing::Test {
 protected:
  // Both variables are set before the test body runs, because building a Context looks in the
  // process environment for the home directory and the kubeconfig. Without this a test would
  // depend on the files of whoever runs it.
  void SetUp() override {
    home_env_.emplace("HOME", home_.str());
    kubeconfig_env_.emplace("KUBECONFIG", std::nullopt);
  }

  std::string ConfigPath() const { return (home_ / ".qo" / "config.json").string(); }
  // Opening the stream truncates the file, so a second call replaces the earlier text. The stream
  // is a temporary and closes at the end of the statement, so the text is in the file when this
  // returns.
  void WriteConfig(std::string_view text) const {
    std::filesystem::create_directories(home_ / ".qo");
    std::ofstream(ConfigPath()) << text;
  }
  // A file that can't be opened also reads as an empty string, so a test that expects empty
  // content must check separately that the file exists.
  std::string ReadConfig() const {
    std::ifstream in(ConfigPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The context is null both when parsing fails and when the command binds none, so check status
  // first to tell the two apart.
  struct Parsed {
    Status status;
    std::shared_ptr<Context> context;
  };
  // Parses `args` on a fresh test tree with `env` as the environment.
  Parsed Parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // The parser fills this local tree, which is gone when Parse returns. Only the shared pointer
    // in bound outlives it, so a test that needs the flag values has to build its own tree.
    TestRoot root;
    qo::cli::Options o;
    o.name = "qt";
    // Flag variables come from this map alone, so a QO_PROFILE set in the developer's shell has no
    // effect here. An absent name gives nullopt, which is distinct from a variable set to an empty
    // string.
    o.getenv = [env](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Does nothing, so the parser can't end the test process through this hook.
    o.exit = [](int) {};
    auto parser = qo::cli::Parser::New(root, std::move(o));
    EXPECT_TRUE(parser) << Why(parser);
    auto parsed = (*parser)->Parse(std::move(args));
    if (!parsed) return {Fail(parsed.error()), nullptr};
    return {Ok(), root.bound};
  }

  // Skips the parser, so no flag variable is consulted and only the given values and the
  // configuration file count.
  Result<std::shared_ptr<Context>> Build(Flags flags, bool allow_missing = false) {
    std::vector<Context::Option> options;
    if (allow_missing) options.push_back(Context::AllowMissingProfile());
    return NewFromFlags(flags, options);
  }

  // Declared ahead of the two environment guards: members are destroyed in reverse order, so the
  // guards go first and the directory last.
  peer::TempDir home_{"qo-morvane"};
  std::optional<peer::ScopedEnv> home_env_;
  std::optional<peer::ScopedEnv> kubeconfig_env_;
};

// With no configuration file at all, building succeeds and creates an empty one. The profile and
// organization stay empty and the endpoints come from the default domain.
TEST_F(ContextTest, NoFileNoFlags) {
  auto c = Build({});
  ASSERT_TRUE(c) << Why(c);
  struct stat st{};
  // Checked before the content, since ReadConfig can't tell a missing file from an empty one.
  ASSERT_EQ(stat(ConfigPath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. The file is for its owner only,
  // while the directory may be listed by others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home_ / ".qo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(ReadConfig(), "");
  EXPECT_EQ((*c)->ProfileName, "");
  EXPECT_EQ((*c)->Organization, "");
  EXPECT_EQ((*c)->Domain.buffer(), config::kDefaultDomain);
  EXPECT_EQ((*c)->APIEndpoint.buffer(), "https://api.morvane.io");
  EXPECT_EQ((*c)->cfg_path(), ConfigPath());
  EXPECT_TRUE((*c)->CfgSrc);
}

TEST_F(ContextTest, EndpointDerivation) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string api, auth, proxy, registry, accounts;
  };
  std::vector<Case> cases = {
      {"default domain", {"leaf"}, {}, "https://api.morvane.io", "https://auth.morvane.io",
       "https://proxy.morvane.io/v1/controlPlanes", "https://xpkg.morvane.io", "https://accounts.morvane.io"},
      {"port kept", {"leaf", "--domain", "https://example.test:8443"}, {}, "https://api.example.test:8443",
       "https://auth.example.test:8443", "https://proxy.example.test:8443/v1/controlPlanes",
       "https://xpkg.example.test:8443", "https://accounts.example.test:8443"},
      {"path kept except proxy", {"leaf", "--domain", "http://user@example.test/base?x=1"}, {},
       "http://user@api.example.test/base?x=1", "http://user@auth.example.test/base?x=1",
       "http://user@proxy.example.test/v1/controlPlanes?x=1", "http://user@xpkg.example.test/base?x=1",
       "http://user@accounts.example.test/base?x=1"},
      {"domain from environment", {"leaf"}, {{"QO_DOMAIN", "https://env.test"}}, "https://api.env.test",
       "https://auth.env.test", "https://proxy.env.test/v1/controlPlanes", "https://xpkg.env.test",
       "https://accounts.env.test"},
      {"only the API endpoint overridden", {"leaf", "--override-api-endpoint", "https://elsewhere.test/api"}, {},
       "https://elsewhere.test/api", "https://auth.morvane.io", "https://proxy.morvane.io/v1/controlPlanes",
       "https://xpkg.morvane.io", "https://accounts.morvane.io"},
      {"overrides from environment without prefix", {"leaf"},
       {{"OVERRIDE_PROXY_ENDPOINT", "https://p.test/x"}, {"OVERRIDE_ACCOUNTS_ENDPOINT", "https://a.test"}},
       "https://api.morvane.io", "https://auth.morvane.io", "https://p.test/x", "https://xpkg.morvane.io",
       "https://a.test"},
      {"profile's domain", {"leaf", "--profile", "other"}, {}, "https://api.other.test:9443/root",
       "https://auth.other.test:9443/root", "https://proxy.other.test:9443/v1/controlPlanes",
       "https://xpkg.other.test:9443/root", "https://accounts.other.test:9443/root"},
      {"flag wins over profile's domain", {"leaf", "--profile", "other", "--domain", "https://flag.test"}, {},
       "https://api.flag.test", "https://auth.flag.test", "https://proxy.flag.test/v1/controlPlanes",
       "https://xpkg.flag.test", "https://accounts.flag.test"},
  };
  // Written once for all cases. Those that name no profile use "main", which has no domain, so
  // their host comes from the flag, the variable or the default.
  WriteConfig(kConfig);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Parse(c.args, c.env);
    ASSERT_TRUE(p.status) << Why(p.status);
    ASSERT_TRUE(p.context);
    EXPECT_EQ(p.context->APIEndpoint.buffer(), c.api);
    EXPECT_EQ(p.context->AuthEndpoint.buffer(), c.auth);
    EXPECT_EQ(p.context->ProxyEndpoint.buffer(), c.proxy);
    EXPECT_EQ(p.context->RegistryEndpoint.buffer(), c.registry);
    EXPECT_EQ(p.context->AccountsEndpoint.buffer(), c.accounts);
  }
}

// A profile is picked from the flag, then QO_PROFILE, then the stored default. The organization is
// picked from its own flag or variable, then the account, then the profile, so "-a acct
// --organization org" gives "org". Naming an unknown profile fails for "leaf", whereas "login"
// keeps the name "ghost" with no profile data behind it. A stored default that points at nothing
// is no error and leaves the profile name empty.
TEST_F(ContextTest, ProfileAndOrganizationChoice) {
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string profile_name;
    std::string organization;
    std::string error;  // empty: success
  };
  std::vector<Case> cases = {
      {"default profile", std::string(kConfig), {"leaf"}, {}, "main", "main-org", ""},
      {"--profile", std::string(kConfig), {"leaf", "--profile", "other"}, {}, "other", "other-org", ""},
      {"QO_PROFILE", std::string(kConfig), {"leaf"}, {{"QO_PROFILE", "other"}}, "other", "other-org", ""},
      {"flag wins over QO_PROFILE", std::string(kConfig), {"leaf", "--profile", "main"}, {{"QO_PROFILE", "other"}},
       "main", "main-org", ""},
      {"missing profile", std::string(kConfig), {"leaf", "--profile", "ghost"}, {}, "", "",
       "failed to construct morvane context: profile not found with identifier: ghost"},
      {"missing profile allowed", std::string(kConfig), {"login", "--profile", "ghost"}, {}, "ghost", "", ""},
      {"missing profile allowed, organization flag", std::string(kConfig),
       {"login", "--profile", "ghost", "--org", "o"}, {}, "ghost", "o", ""},
      {"default not stored", R"({"morvane":{"default":"gone"}})", {"leaf"}, {}, "", "", ""},
      {"--account alone", std::string(kConfig), {"leaf", "-a", "acct"}, {}, "main", "acct", ""},
      {"--organization wins over --account", std::string(kConfig), {"leaf", "-a", "acct", "--organization", "org"},
       {}, "main", "org", ""},
      {"QO_ORGANIZATION", std::string(kConfig), {"leaf"}, {{"QO_ORGANIZATION", "env-org"}}, "main", "env-org", ""},
      {"requirer of the group serves its leaf", std::string(kConfig), {"group", "list", "--profile", "other"}, {},
       "other", "other-org", ""},
      {"bad domain in profile", std::string(kConfig), {"leaf", "--profile", "bad"}, {}, "", "",
       "failed to construct morvane context: invalid domain in profile: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case because one of them needs a configuration whose default profile
    // isn't stored.
    WriteConfig(c.config);
    auto p = Parse(c.args, c.env);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.status);
      // Only the start is compared, since the text after "invalid domain in profile: " comes from
      // the URL parser.
      EXPECT_THAT(p.status.error().Message(), testing::StartsWith(c.error));
      // A Context that can't be built exits with 1, while a flag value that can't be decoded exits
      // with 80, as BadFlagValuesAreCommandLineErrors checks.
      EXPECT_EQ(ExitStatus(p.status.error()), 1);
      continue;
    }
    ASSERT_TRUE(p.status) << Why(p.status);
    ASSERT_TRUE(p.context);
    EXPECT_EQ(p.context->ProfileName, c.profile_name);
    EXPECT_EQ(p.context->Organization, c.organization);
    EXPECT_EQ(p.context->Profile.Organization, c.profile_name == "ghost" ? "" : p.context->Profile.Organization);
  }
}

TEST_F(ContextTest, NoRequirerBindsNothingAndReadsNothing) {
  auto p = Parse({"plain"});
  ASSERT_TRUE(p.status) << Why(p.status);
  EXPECT_FALSE(p.context);
  // Building a Context creates this file when it's missing, as NoFileNoFlags shows, so its absence
  // proves that none was built.
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
}

TEST_F(ContextTest, BrokenConfigFailsNamingFileAndKeepsIt) {
  // Cut off in the middle of the object, so it can't be parsed as JSON.
  const std::string broken = R"({"morvane":{"default":"main","profiles":{)";
  WriteConfig(broken);
  auto p = Parse({"leaf"});
  ASSERT_FALSE(p.status);
  EXPECT_THAT(p.status.error().Message(),
              testing::StartsWith("failed to construct morvane context: invalid configuration file " + ConfigPath()));
  // The text must be unchanged: creating an empty file is right only when none exists, and doing
  // so here would destroy profiles the user could still repair.
  EXPECT_EQ(ReadConfig(), broken);
}

// Uses its own parser rather than Parse, because it inspects the decoded flags in the tree as well
// as the Context built from them.
TEST_F(ContextTest, FlagsParse) {
  std::string kubeconfig = (home_ / "kc").string();
  // The flag accepts only an existing file, so an empty one is created first. Being empty, it
  // names no current context.
  std::ofstream(kubeconfig) << "";
  TestRoot root;
  qo::cli::Options o;
  o.getenv = [](const std::string& k) -> std::optional<std::string> {
    if (k == "QO_INSECURE_SKIP_TLS_VERIFY") return "true";
    return std::nullopt;
  };
  o.exit = [](int) {};
  auto parser = qo::cli::Parser::New(root, std::move(o));
  ASSERT_TRUE(parser) << Why(parser);
  auto parsed = (*parser)->Parse({"leaf", "-d", "--debug", "--kubeconfig", kubeconfig, "--kubecontext", "kind",
                                  "--ca-bundle", "/ca.pem", "--override-registry-endpoint", "https://r.test"});
  ASSERT_TRUE(parsed) << Why(parsed);
  const Flags& f = root.leaf.requirer.flags;
  // The short and the long form feed one counter: "-d" makes it 1 and "--debug" makes it 2.
  EXPECT_EQ(f.Debug, 2);
  EXPECT_TRUE(f.InsecureSkipTLSVerify);
  EXPECT_EQ(f.Kube.Kubeconfig, kubeconfig);
  EXPECT_EQ(f.Kube.Context, "kind");
  EXPECT_EQ(f.CABundle, "/ca.pem");
  // The bundle and the kubeconfig flags were given too but must not appear. The comparison is of
  // exact text, so the order of the keys counts as well.
  EXPECT_THAT(json::Marshal(f.MarshalJSON()), IsOkAndHolds(R"({"insecure_skip_tls_verify":true,"debug":2,"override_registry_endpoint":"https://r.test"})"));
  ASSERT_TRUE(root.bound);
  EXPECT_EQ(root.bound->DebugLevel, 2);
  EXPECT_TRUE(root.bound->InsecureSkipTLSVerify);
  EXPECT_TRUE(root.bound->Log.DebugEnabled());
  EXPECT_EQ(root.bound->Kubecfg->ExplicitPath(), kubeconfig);
  // The file has no current context, so "kind" can only come from --kubecontext.
  EXPECT_EQ(*root.bound->Kubecfg->CurrentContext(), "kind");
}

// These values are refused while the command line is decoded, before a Context is built, hence 80
// and not 1. The last case has a well-formed path and fails only because no such file exists.
TEST_F(ContextTest, BadFlagValuesAreCommandLineErrors) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"leaf", "--domain", "https://bad host:x"},
           {"leaf", "--override-api-endpoint", "%zz"},
           {"leaf", "--kubeconfig", "/does/not/exist"},
       }) {
    SCOPED_TRACE(args[1]);
    auto p = Parse(args);
    ASSERT_FALSE(p.status);
    EXPECT_EQ(ExitStatus(p.status.error()), 80);
  }
}

// Sets the bundle, accounts endpoint and kubeconfig so that their absence from the output shows
// they're left out on purpose. The registry endpoint is missing for another reason: it's never set
// here.
TEST_F(ContextTest, FlagsJSONLeavesOutBundleAccountsAndKube) {
  Flags f;
  ASSERT_TRUE(f.Domain.Decode("https://d.test"));
  f.Profile = "p";
  f.Account = "a";
  f.Organization = "o";
  f.CABundle = "/ca";
  ASSERT_TRUE(f.AccountsEndpoint.Decode("https://acc.test"));
  ASSERT_TRUE(f.APIEndpoint.Decode("https://api.test"));
  ASSERT_TRUE(f.AuthEndpoint.Decode("https://auth.test"));
  ASSERT_TRUE(f.ProxyEndpoint.Decode("https://proxy.test"));
  f.Kube.Kubeconfig = "/kc";
  EXPECT_THAT(json::Marshal(f.MarshalJSON()), IsOkAndHolds(R"({"domain":"https://d.test","profile":"p","account":"a","organization":"o",)"
            R"("override_api_endpoint":"https://api.test","override_auth_endpoint":"https://auth.test",)"
            R"("override_proxy_endpoint":"https://proxy.test"})"));
  // Flags left at their defaults write no key at all, not even a false or a zero.
  EXPECT_THAT(json::Marshal(Flags{}.MarshalJSON()), IsOkAndHolds("{}"));
}

TEST_F(ContextTest, KubeconfigIsReadOnFirstUse) {
  std::string kc = (home_ / "kubeconfig").string();
  setenv("KUBECONFIG", kc.c_str(), 1);
  auto c = Build({});
  // Unset before the file is first read, so the read below succeeds only if the path was taken
  // while the Context was being built.
  unsetenv("KUBECONFIG");
  ASSERT_TRUE(c) << Why(c);
  // Written after the Context was built: still seen, since nothing was read.
  std::ofstream(kc) << "apiVersion: v1\nkind: Config\ncurrent-context: one\n"
                       "contexts:\n- name: one\n  context: {cluster: c, user: u}\n";
  auto raw = (*c)->Kubecfg->RawConfig();
  ASSERT_TRUE(raw) << Why(raw);
  EXPECT_EQ(raw->current_context, "one");
  // Read once: later changes are not seen by this run.
  std::ofstream(kc) << "not: [valid";
  EXPECT_EQ(*(*c)->Kubecfg->CurrentContext(), "one");

  // A broken kubeconfig fails its first use, not the Context.
  setenv("KUBECONFIG", kc.c_str(), 1);
  auto broken = Build({});
  unsetenv("KUBECONFIG");
  ASSERT_TRUE(broken) << Why(broken);
  EXPECT_FALSE((*broken)->Kubecfg->RawConfig());
}

// A session counts as valid only when it has more than 30 seconds left: 30 is refused and 31
// accepted. A token without an expiry is valid. An empty session is merely invalid, while text
// that can't be parsed as a token is an error.
TEST(Session, ExpiryAroundTheMargin) {
  using std::chrono::seconds;
  // A fixed time handed to HasValidSession, so the cases right at the margin don't depend on the
  // clock or on how fast the test runs.
  auto now = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  // Makes a token that expires the given number of seconds after now: 31 gives an "exp" of
  // 1800000031. The doubled braces are how fmt writes a literal brace.
  auto exp = [&](seconds from_now) {
    return testsession::Token(fmt::format(R"({{"sub":"me","exp":{}}})",
                             std::chrono::duration_cast<seconds>((now + from_now).time_since_epoch()).count()));
  };
  struct Case {
    std::string name;
    std::string session;
    std::optional<bool> valid;  // nullopt: an error
    std::string error;
  };
  // The fractional case, 1800000040.5, lies 40.5 seconds ahead and shows that "exp" needn't be a
  // whole number.
  std::vector<Case> cases = {
      {"empty session", "", false, ""},
      {"no expiry", testsession::Token(R"({"sub":"me"})"), true, ""},
      {"expires in 20 seconds", exp(seconds(20)), false, ""},
      {"expires in exactly 30 seconds", exp(seconds(30)), false, ""},
      {"expires in 31 seconds", exp(seconds(31)), true, ""},
      {"expires in 40 seconds", exp(seconds(40)), true, ""},
      {"expired", exp(seconds(-3600)), false, ""},
      {"fractional expiry", testsession::Token(R"({"exp":1800000040.5})"), true, ""},
      {"not a token", "opaque-session", std::nullopt, "failed to parse token: "},
      {"claims not JSON", "eyJhbGciOiJIUzI1NiJ9.bm90IGpzb24.c2ln", std::nullopt, "failed to parse token: "},
      {"expiry of the wrong type", testsession::Token(R"({"exp":"tomorrow"})"), std::nullopt, "failed to get token expiration: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    ctx.Profile.Session = c.session;
    auto got = ctx.HasValidSession(now);
    if (!c.valid) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), testing::StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(got) << Why(got);
    EXPECT_EQ(*got, *c.valid);
  }
}

TEST(Logging, HideLetsOnlyFatalThrough) {
  Context ctx;
  ctx.DebugLevel = 0;
  // Starts from a logger with debug enabled, so the checks after HideLogging show a change rather
  // than the initial state.
  ctx.Log = logging::NewJSONLogger(logging::JSONOptions{.level = logging::Level::kDebug});
  EXPECT_TRUE(ctx.Log.DebugEnabled());
  ctx.HideLogging();
  EXPECT_FALSE(ctx.Log.DebugEnabled());
  // Level 0 is that of ordinary messages, so these are off too, not just debug output.
  EXPECT_FALSE(ctx.Log.sink()->Enabled(0));
  // Code that logs through zl() or the controller logger must end up at the same silenced sink, or
  // its lines would still get through.
  EXPECT_EQ(ctx.zl(), ctx.Log.sink());
  EXPECT_EQ(ControllerLogger().sink(), ctx.Log.sink());
}

TEST(Logging, KubernetesClientLinesFromDebugTwo) {
  // The klog setting belongs to the process, not to a Context. It's reset here so that earlier
  // tests don't matter, and again at the end so that later ones aren't affected.
  logging::ResetKlog();
  Context one;
  one.DebugLevel = 1;
  one.SetupLogging();
  // Must be checked before the second Context sets up logging, which changes the same shared
  // setting.
  EXPECT_FALSE(logging::KlogEnabled(1));
  Context two;
  two.DebugLevel = 2;
  two.SetupLogging();
  EXPECT_TRUE(logging::KlogEnabled(5));
  logging::ResetKlog();
}

}  // namespace
}  // namespace qo::morvane
