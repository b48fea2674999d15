/*
 * Runs ConfirmUsable, BuildClientConfig and ContextNamespace over one YAML text whose contexts
 * pair good and broken clusters and users, and runs DeferredLoader over files in a temporary
 * directory. Tests that use the YAML parse it anew through Fixture, so a test may edit its Config
 * without touching the others. Error messages are compared in full, which fixes their wording, the
 * order of the problems and the brackets around a list of several. The same contexts go through
 * both ConfirmUsable and BuildClientConfig, because the two report some of them differently.
 */
#include "lib/kube/kubeconfig/client_config.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/kube/kubeconfig/codec.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"

namespace qo::kubeconfig {
namespace {

// Loading does no cross-checks, so contexts that name the absent "ghost" cluster or user still
// parse and fail only in the checks under test. The string is raw, which leaves "\e" for the YAML
// reader to turn into an escape character. In base64, eA== is the single byte "x" and eQ== is "y";
// the certificate tests below expect those bytes.
constexpr std::string_view kConfig = R"(clusters:
- {name: ok, cluster: {server: "https://127.0.0.1:6443/"}}
- {name: path, cluster: {server: "https://h/prefix?q=1#f", tls-server-name: api, insecure-skip-tls-verify: true}}
- {name: plain, cluster: {server: "http://127.0.0.1:8080"}}
- {name: noserver, cluster: {insecure-skip-tls-verify: true}}
- {name: badca, cluster: {server: "https://x", certificate-authority: /nonexistent/ca}}
- {name: both-ca, cluster: {server: "https://x", certificate-authority: /nonexistent/ca, certificate-authority-data: eA==}}
- {name: badproxy, cluster: {server: "https://x", proxy-url: "ftp://p"}}
- {name: proxy, cluster: {server: "https://x", proxy-url: "socks5://p:1080"}}
users:
- {name: token, user: {token: t}}
- {name: two, user: {token: t, username: u}}
- {name: certnokey, user: {client-certificate-data: eA==}}
- {name: cert, user: {client-certificate-data: eA==, client-key-data: eQ==}}
- {name: exec, user: {exec: {command: ""}}}
- {name: exec-ok, user: {exec: {command: c, apiVersion: client.authentication.k8s.io/v1, interactiveMode: Sometimes,
                               env: [{name: "", value: v}], installHint: "\e[31mred\e[0m hint"}}}
- {name: hint, user: {exec: {command: c, apiVersion: client.authentication.k8s.io/v1beta1,
                             installHint: "\e[31mred\e[0m hint\e]0;title"}}}
- {name: imp, user: {as-groups: [g]}}
- {name: imp-ok, user: {as: alice, as-groups: [g], token: t}}
contexts:
- {name: ok, context: {cluster: ok, user: token, namespace: apps}}
- {name: nouser, context: {cluster: ok}}
- {name: ghostuser, context: {cluster: ok, user: ghost}}
- {name: ghostcluster, context: {cluster: ghost, user: token}}
- {name: noserver, context: {cluster: noserver, user: token}}
- {name: badns, context: {cluster: ok, user: token, namespace: Bad_NS}}
- {name: two, context: {cluster: ok, user: two}}
- {name: certnokey, context: {cluster: ok, user: certnokey}}
- {name: cert, context: {cluster: path, user: cert}}
- {name: exec, context: {cluster: ok, user: exec}}
- {name: exec-ok, context: {cluster: ok, user: exec-ok}}
- {name: hint, context: {cluster: ok, user: hint}}
- {name: imp, context: {cluster: ok, user: imp}}
- {name: imp-ok, context: {cluster: ok, user: imp-ok}}
- {name: badca, context: {cluster: badca, user: token}}
- {name: both-ca, context: {cluster: both-ca, user: token}}
- {name: badproxy, context: {cluster: badproxy, user: token}}
- {name: proxy, context: {cluster: proxy, user: token}}
- {name: plain, context: {cluster: plain, user: token}}
- {name: multi, context: {cluster: ghost, user: two}}
current-context: ok
)";

// EXPECT_TRUE is used because gtest's ASSERT macros return without a value and so cannot appear in
// a function that returns a Config.
Config Fixture() {
  auto c = Load(kConfig);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return *c;
}

// One problem is printed bare and several are printed in brackets: "ghostuser" has one, while
// "ghostcluster" has two, the cluster that was not found and the server that is therefore not
// defined.
TEST(ConfirmUsableTest, Contexts) {
  Config c = Fixture();
  struct Case {
    std::string context;
    std::string error;  // empty: usable
  };
  // The "exec" user has no apiVersion, so loading gives it no default interactiveMode, and its
  // absence is reported as the third problem. The "exec-ok" user has an apiVersion and a command,
  // and fails on the empty variable name and the unknown mode instead.
  for (const Case& tc : std::vector<Case>{
           {"", ""},  // the current context
           {"ok", ""},
           {"missing", "invalid configuration: context was not found for specified context: missing"},
           {"nouser", "invalid configuration: user was not specified for context \"nouser\""},
           {"ghostuser", "invalid configuration: user \"ghost\" was not found for context \"ghostuser\""},
           {"ghostcluster", "invalid configuration: [cluster \"ghost\" was not found for context "
                            "\"ghostcluster\", cluster has no server defined]"},
           {"noserver", "invalid configuration: no server found for cluster \"noserver\""},
           {"badns", "invalid configuration: namespace \"Bad_NS\" for context \"badns\" does not conform to the "
                     "kubernetes DNS_LABEL rules"},
           {"two", "invalid configuration: more than one authentication method found for two; found [token "
                   "basicAuth], only one is allowed"},
           {"certnokey", "invalid configuration: client-key-data or client-key must be specified for certnokey to "
                         "use the clientCert authentication method."},
           {"exec", "invalid configuration: [command must be specified for exec to use exec authentication "
                    "plugin, apiVersion must be specified for exec to use exec authentication plugin, "
                    "interactiveMode must be specified for exec to use exec authentication plugin]"},
           {"exec-ok", "invalid configuration: [env variable name must be specified for exec-ok to use exec "
                       "authentication plugin, invalid interactiveMode for exec-ok: \"Sometimes\"]"},
           {"imp", "invalid configuration: requesting uid, groups or user-extra for imp without impersonating a "
                   "user"},
           {"imp-ok", ""},
           {"badca", "invalid configuration: unable to read certificate-authority /nonexistent/ca for badca due "
                     "to: open /nonexistent/ca: no such file or directory"},
           {"badproxy", "invalid configuration: invalid 'proxy-url' \"ftp://p\" for cluster \"badproxy\": "
                        "unsupported scheme \"ftp\", must be http, https, or socks5"},
           {"proxy", ""},
       }) {
    // Puts the context name into the output of a failed check, as all rows share the same lines.
    SCOPED_TRACE(tc.context);
    Status st = ConfirmUsable(c, tc.context);
    if (tc.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      // Stops the test here when no error came back, because the next lines read st.error().
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), tc.error);
      // The kind is checked besides the text, since callers tell errors apart with Is and not by
      // their message.
      EXPECT_TRUE(Is(st.error(), kConfigurationInvalid));
    }
  }
  // Clusters and users are still there, so this is not an empty config: only the name of the
  // context is missing.
  Config none = c;
  none.current_context = "";
  EXPECT_THAT(ConfirmUsable(none), HasErrorMessage("no context chosen"));
  // An empty Config has no context name either, yet it gives the kEmptyConfig problem and not "no
  // context chosen". Emptiness therefore has to be tested before the name.
  Status empty = ConfirmUsable(Config{});
  EXPECT_TRUE(Is(empty.error(), kEmptyConfig));
  EXPECT_EQ(empty.error().Message(),
            "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER "
            "environment variable");
}

// gtest builds a new fixture object for each test, so files put down by one test are not in the
// directory of another.
class ClientConfigTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view rel) const { return (dir_ / rel).string(); }
  // Parent directories are made first because opening an ofstream does not create them. The stream
  // is a temporary that closes at the end of the statement, so the text is on disk when Put
  // returns. A second Put to the same path replaces the old text.
  void Put(std::string_view rel, std::string_view text) {
    std::filesystem::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << text;
  }
  peer::TempDir dir_{"qo-clientconfig"};
  fs::FsPtr fs_ = fs::NewOsFs();
};

TEST_F(ClientConfigTest, SettingsOfTheChosenContext) {
  Config c = Fixture();
  auto rc = BuildClientConfig(*fs_, c, {});
  ASSERT_TRUE(rc.has_value()) << rc.error().Message();
  // A bare "/" path stays on the host as written.
  EXPECT_EQ(rc->host, "https://127.0.0.1:6443/");
  EXPECT_EQ(rc->bearer_token, "t");
  EXPECT_EQ(rc->context_name, "ok");

  rc = BuildClientConfig(*fs_, c, {.current_context = "cert"});
  ASSERT_TRUE(rc.has_value()) << rc.error().Message();
  EXPECT_EQ(rc->host, "https://h/prefix");
  EXPECT_TRUE(rc->insecure);
  EXPECT_EQ(rc->server_name, "api");
  EXPECT_EQ(rc->cert_data, Bytes{'x'});
  EXPECT_EQ(rc->key_data, Bytes{'y'});

  rc = BuildClientConfig(*fs_, c, {.current_context = "imp-ok"});
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(rc->impersonate_user, "alice");
  EXPECT_EQ(rc->impersonate_groups, std::vector<std::string>{"g"});

  // Control characters in an install hint never reach the terminal; line
  // breaks and tabs do.
  c.auth_infos["hint"].exec->install_hint = "\x1b[31mred\x1b]0;t\x07 \u202e\u00e9\t\n\x7f\xff";
  rc = BuildClientConfig(*fs_, c, {.current_context = "hint"});
  ASSERT_TRUE(rc.has_value()) << rc.error().Message();
  // Escape, bell and delete are spelled out as U+001B, U+0007 and U+007F, and so is the text
  // direction override U+202E. The accented letter is ordinary text and stays, and the byte 0xFF,
  // which is not valid UTF-8, turns into the replacement character U+FFFD.
  EXPECT_EQ(rc->exec->install_hint, "U+001B[31mredU+001B]0;tU+0007 U+202E\u00e9\t\nU+007F\ufffd");
  EXPECT_TRUE(rc->exec_cluster_config.is_null());
  // The cluster's exec extension goes along for the plugin.
  c.clusters["ok"].extensions["client.authentication.k8s.io/exec"] = json::Value{{"audience", "a"}};
  rc = BuildClientConfig(*fs_, c, {.current_context = "hint"});
  ASSERT_TRUE(rc.has_value()) << rc.error().Message();
  EXPECT_EQ(rc->exec_cluster_config, (json::Value{{"audience", "a"}}));

  // Credentials are not sent to a server reached without TLS.
  rc = BuildClientConfig(*fs_, c, {.current_context = "plain"});
  // The build still succeeds: the user's token "t" is dropped silently and is not reported as an
  // error.
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(rc->bearer_token, "");
}

// BuildClientConfig checks the user and the cluster even when the context was not found, so its
// messages can differ from those of ConfirmUsable for the same context.
TEST_F(ClientConfigTest, Failures) {
  Config c = Fixture();
  struct Case {
    std::string context;
    std::string error;
  };
  // For "missing", ConfirmUsable reports one problem, but here the absent context also leaves no
  // server, which adds a second. "multi" has the same absent cluster as "ghostcluster", but the
  // bad credentials stand next to it, so both problems are listed and the text about an empty
  // configuration is not used.
  for (const Case& tc : std::vector<Case>{
           {"missing", "invalid configuration: [context was not found for specified context: missing, cluster has "
                       "no server defined]"},
           {"noserver", "invalid configuration: no server found for cluster \"noserver\""},
           // A missing cluster alone reads as no configuration at all.
           {"ghostcluster", "invalid configuration: no configuration has been provided, try setting "
                            "KUBERNETES_MASTER environment variable"},
           {"multi", "invalid configuration: [more than one authentication method found for two; found [token "
                     "basicAuth], only one is allowed, cluster has no server defined]"},
       }) {
    SCOPED_TRACE(tc.context);
    auto rc = BuildClientConfig(*fs_, c, {.current_context = tc.context});
    ASSERT_FALSE(rc.has_value());
    EXPECT_EQ(rc.error().Message(), tc.error);
  }
  auto empty = BuildClientConfig(*fs_, Config{}, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(Is(empty.error(), kEmptyConfig));
}

TEST_F(ClientConfigTest, TokenFileIsReadWhenThereIsNoToken) {
  Put("token", "from-file");
  Config c = Fixture();
  // The inline token has to be cleared, as the file is read only for a user without one.
  c.auth_infos["token"].token = "";
  c.auth_infos["token"].token_file = Path("token");
  auto rc = BuildClientConfig(*fs_, c, {});
  ASSERT_TRUE(rc.has_value()) << rc.error().Message();
  EXPECT_EQ(rc->bearer_token, "from-file");
  // The path is kept beside the token that was read from it.
  EXPECT_EQ(rc->bearer_token_file, Path("token"));
  // A token file that cannot be read fails the whole build; it does not give settings without
  // credentials.
  c.auth_infos["token"].token_file = Path("missing");
  EXPECT_FALSE(BuildClientConfig(*fs_, c, {}).has_value());
}

// The lookup order is the override, then the context's namespace, then "default". The "proxy"
// context sets no namespace, so it shows the last step and, with an override, the first.
TEST_F(ClientConfigTest, Namespace) {
  Config c = Fixture();
  EXPECT_EQ(ContextNamespace(*fs_, c, {}).value(), "apps");
  EXPECT_EQ(ContextNamespace(*fs_, c, {.current_context = "proxy"}).value(), "default");
  EXPECT_EQ(ContextNamespace(*fs_, c, {.current_context = "proxy", .namespace_ = "x"}).value(), "x");
  EXPECT_FALSE(ContextNamespace(*fs_, c, {.current_context = "missing"}).has_value());
  // An overridden namespace is returned without the config checks, so even an empty Config gives
  // an answer here.
  EXPECT_EQ(ContextNamespace(*fs_, Config{}, {.namespace_ = "given"}).value(), "given");
}

TEST_F(ClientConfigTest, DeferredLoaderReadsOnceOnFirstUse) {
  LoadingRules rules{.explicit_path = Path("config")};
  // The override picks "two-ctx" while the file's current-context is "one", so the checks below
  // can tell the raw config from the merged one.
  DeferredLoader loader(rules, {.current_context = "two-ctx"});
  // Nothing is read before the first use: the file may appear later.
  Put("config", R"(clusters: [{name: c, cluster: {server: "https://c"}}]
users: [{name: u, user: {token: t}}]
contexts: [{name: one, context: {cluster: c, user: u}}, {name: two-ctx, context: {cluster: c, user: u, namespace: n2}}]
current-context: one
)");
  // Four threads race for the first read, and each must get a result whichever of them does the
  // loading.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(loader.RawConfig().has_value()); });
  }
  // Joining comes before the file is rewritten; a thread still on its first read could otherwise
  // see the new text.
  for (auto& t : threads) t.join();
  // Later changes to the file are not seen.
  Put("config", "current-context: changed\n");
  EXPECT_EQ(loader.RawConfig()->current_context, "one");
  // The override shows up in the merged config only; the raw one above still says "one", so
  // writing it back would not store the override.
  EXPECT_EQ(loader.MergedRawConfig()->current_context, "two-ctx");
  EXPECT_EQ(loader.ClientConfig()->context_name, "two-ctx");
  EXPECT_EQ(loader.Namespace().value(), "n2");
  EXPECT_EQ(loader.ConfigAccess().explicit_file, Path("config"));

  // A failed read is tried again.
  DeferredLoader missing({.explicit_path = Path("later")});
  // The failure must not be kept, or the call after Put would return it again.
  EXPECT_FALSE(missing.RawConfig().has_value());
  Put("later", "current-context: now\n");
  EXPECT_EQ(missing.RawConfig()->current_context, "now");
}

}  // namespace
}  // namespace qo::kubeconfig
