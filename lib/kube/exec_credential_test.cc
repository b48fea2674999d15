/*
 * Tests how exec plugin credentials are fetched, cached, renewed and refused, for both supported
 * API versions. The parameterised tests run a fake API server beside a scripted plugin: the token
 * the server wants and the token the plugin prints are set separately, so a test can make them
 * agree or differ. Some tests go through Client, which covers sharing and the retry after a 401;
 * others call ExecAuthenticator directly with a fake clock or terminal check. The plugin's run
 * count is the main evidence, since it tells a cached credential from a new one.
 */
#include "lib/kube/exec_credential.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/gofmt/time.h"
#include "lib/json/parse.h"
#include "lib/kube/client.h"
#include "testing/execplugin/execplugin.h"
#include "testing/fakekube/client.h"

namespace qo::kube {
namespace {

// The empty group is the Kubernetes core group. Namespaces are not themselves namespaced, so the
// requests below pass an empty namespace and "default" as the object's name.
const GroupVersionResource kNamespaces{"", "v1", "namespaces"};

using execplugin::kV1;
using execplugin::kV1beta1;
using execplugin::Plugin;

// A server that wants token "t1", a plugin that answers it in the API
// version under test, and settings that run the plugin.
class ExecVersions : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp keeps the test body from running, so no test goes on against a
    // server that did not start.
    ASSERT_TRUE(kube.Start());
    plugin.ReplyToken(GetParam(), "t1");
    rc = fakekube::RestConfigFor(kube);
    rc.exec = plugin.Config(GetParam());
  }
  fakekube::FakeKube kube{{.token = "t1"}};
  Plugin plugin;
  kubeconfig::RestConfig rc;
};
// The suffix after the last slash names each instance, so client.authentication.k8s.io/v1beta1
// becomes "v1beta1". GoogleTest accepts only letters, digits and underscores there, which the full
// version string would break.
INSTANTIATE_TEST_SUITE_P(APIVersions, ExecVersions, ::testing::Values(kV1, kV1beta1),
                         [](const auto& info) { return std::string(info.param).substr(std::string(info.param).rfind('/') + 1); });

TEST_P(ExecVersions, TokenIsCachedAndSentByTheClient) {
  rc.exec->provide_cluster_info = true;
  rc.exec_cluster_config = json::Value{{"audience", "fakekube"}};
  auto client = Client::New(rc);
  ASSERT_TRUE(client) << client.error().Message();
  ctx::Ctx ctx;
  for (int i = 0; i < 3; ++i) {
    auto r = client->Get(ctx, kNamespaces, "", "default");
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Another client of the same settings shares the credential.
  ASSERT_TRUE(Client::New(rc).value().Get(ctx, kNamespaces, "", "default"));
  // Four requests have been made by now, three by the first client and one by the second, and a
  // single plugin run served them all.
  EXPECT_EQ(plugin.Runs(), 1);
  EXPECT_EQ(plugin.Args(), "get-token --fast\n");
  json::Value info = plugin.Info();
  EXPECT_EQ(info["kind"], "ExecCredential");
  EXPECT_EQ(info["apiVersion"], GetParam());
  EXPECT_EQ(info["spec"]["interactive"], false);
  EXPECT_EQ(info["spec"]["cluster"]["server"], kube.URL());
  EXPECT_EQ(info["spec"]["cluster"]["config"], (json::Value{{"audience", "fakekube"}}));
}

// Follows the run count through token changes: 1 for the first request, 2 after the first 401,
// still 2 for a watch with a good token, 3 after a refused watch, and 4 when the new token is
// refused as well.
TEST_P(ExecVersions, RunsAgainOnceAfterUnauthorized) {
  Client client = Client::New(rc).value();
  ctx::Ctx ctx;
  ASSERT_TRUE(client.Get(ctx, kNamespaces, "", "default"));
  EXPECT_EQ(plugin.Runs(), 1);

  // The server's token changes; the plugin knows the new one.
  kube.SetToken("t2");
  // The server and the plugin change together, so the cached "t1" is refused once and the next
  // plugin run brings a token that works.
  plugin.ReplyToken(GetParam(), "t2");
  auto r = client.Get(ctx, kNamespaces, "", "default");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(plugin.Runs(), 2);
  // The token renewed by the Get above is reused here, so opening the watch must not add a run.
  auto w = client.Watch(ctx, kNamespaces, "", {.timeout_seconds = 1});
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(plugin.Runs(), 2);

  // A watch refused with the old token is opened again with a fresh one.
  kube.SetToken("t2b");
  plugin.ReplyToken(GetParam(), "t2b");
  w = client.Watch(ctx, kNamespaces, "", {.timeout_seconds = 1});
  ASSERT_TRUE(w) << w.error().Message();
  // Reading an event shows that the reopened watch really streams, not just that opening it
  // succeeded.
  auto ev = (*w)->Next();
  ASSERT_TRUE(ev) << ev.error().Message();
  ASSERT_TRUE(ev->has_value());
  EXPECT_EQ((*ev)->type, "ADDED");
  EXPECT_EQ(plugin.Runs(), 3);

  // A plugin whose token is refused is run once more, and the 401 stands.
  kube.SetToken("t3");
  // The plugin still answers "t2b" while the server wants "t3". Exactly one more run is allowed;
  // without that limit a plugin with a bad token would be run over and over.
  auto refused = client.Get(ctx, kNamespaces, "", "default");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsUnauthorized(refused.error())) << refused.error().Message();
  EXPECT_EQ(plugin.Runs(), 4);
}

TEST_P(ExecVersions, ExpiredCredentialsAreFetchedAgain) {
  // Hides the fixture's plugin. This test calls the authenticator directly and sends nothing to
  // the fixture's server.
  Plugin plugin;
  auto now = std::chrono::system_clock::now();
  std::string expiry = gofmt::FormatRFC3339(now + std::chrono::hours(1));
  plugin.ReplyToken(GetParam(), "tok", expiry);
  auto clock = now;
  // The lambda captures clock by reference, so assigning to clock below moves the authenticator's
  // time without waiting.
  auto auth = ExecAuthenticator::New(plugin.Config(GetParam()), nullptr, {.now = [&] { return clock; }});
  ASSERT_TRUE(auth) << auth.error().Message();
  ctx::Ctx ctx;
  auto first = (*auth)->Get(ctx);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->token, "tok");
  ASSERT_TRUE(first->expiry);
  // The credential expires at 60 minutes: at 59 the cached one is returned, at 61 the plugin runs
  // again. The second reply carries the same expiry, now past, and Get still returns it as a
  // success.
  clock = now + std::chrono::minutes(59);
  ASSERT_TRUE((*auth)->Get(ctx));
  EXPECT_EQ(plugin.Runs(), 1);
  clock = now + std::chrono::minutes(61);
  ASSERT_TRUE((*auth)->Get(ctx));
  EXPECT_EQ(plugin.Runs(), 2);
  EXPECT_EQ((*auth)->runs(), 2);
  EXPECT_EQ(plugin.Info().contains("spec") && plugin.Info()["spec"].contains("cluster"), false);
}

TEST(ExecCredentialTest, InteractiveModes) {
  struct Case {
    std::string mode;
    bool terminal;
    // An empty optional means that Get must fail before the plugin is started, which the loop
    // checks with a run count of 0.
    std::optional<bool> want;  // spec.interactive, or nothing for an error
  };
  const Case cases[] = {
      {"Never", true, false},     {"Never", false, false},   {"IfAvailable", true, true},
      {"IfAvailable", false, false}, {"Always", true, true}, {"Always", false, std::nullopt},
      {"", true, true},  // v1beta1 without a mode: IfAvailable
  };
  for (const auto& c : cases) {
    // A new plugin for each case makes its run count start at zero.
    Plugin plugin;
    plugin.ReplyToken(kV1beta1, "tok");
    kubeconfig::ExecConfig config = plugin.Config(kV1beta1);
    config.interactive_mode = c.mode;
    auto auth = ExecAuthenticator::New(config, nullptr, {.stdin_is_terminal = [&] { return c.terminal; }});
    ASSERT_TRUE(auth);
    auto cred = (*auth)->Get(ctx::Ctx());
    std::string label = c.mode + (c.terminal ? " on a terminal" : " without a terminal");
    if (!c.want) {
      EXPECT_FALSE(cred) << label;
      EXPECT_EQ(plugin.Runs(), 0) << label;
      continue;
    }
    ASSERT_TRUE(cred) << label << ": " << cred.error().Message();
    EXPECT_EQ(plugin.Info()["spec"]["interactive"], *c.want) << label;
  }
}

TEST(ExecCredentialTest, ClientCertificateIsUsed) {
  Plugin plugin;
  // CERT and KEY are not PEM, so this also shows that the authenticator hands both texts on
  // without parsing them. A reply without expirationTimestamp leaves expiry unset.
  plugin.Reply(R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",)"
               R"("status":{"clientCertificateData":"CERT","clientKeyData":"KEY"}})");
  auto auth = ExecAuthenticator::New(plugin.Config(kV1), nullptr);
  ASSERT_TRUE(auth);
  auto cred = (*auth)->Get(ctx::Ctx());
  ASSERT_TRUE(cred) << cred.error().Message();
  EXPECT_EQ(cred->client_certificate_data, "CERT");
  EXPECT_EQ(cred->client_key_data, "KEY");
  EXPECT_TRUE(cred->token.empty());
  EXPECT_FALSE(cred->expiry);
}

// Each case breaks one thing in an otherwise working setup. New must succeed in all of them, so
// the failure has to come from Get.
TEST(ExecCredentialTest, Failures) {
  struct Case {
    const char* name;
    std::string reply;
    int exit_code = 0;
    std::function<void(kubeconfig::ExecConfig&)> change;
    std::string want;  // the message, or its start when it ends in "..."
  };
  // The object is left open on purpose: each case appends its own status, if any, and the closing
  // brace.
  const std::string head = R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1")";
  const Case cases[] = {
      {"not json", "hello", 0, nullptr, "decoding stdout: ..."},
      {"no kind", R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"token":"x"}})", 0, nullptr,
       "decoding stdout: Object 'Kind' is missing in ..."},
      {"other version", R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1beta1",)"
                        R"("status":{"token":"x"}})",
       0, nullptr,
       "exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin returned version "
       "client.authentication.k8s.io/v1beta1"},
      {"no status", head + "}", 0, nullptr, "exec plugin didn't return a status field"},
      {"empty status", head + R"(,"status":{}})", 0, nullptr, "exec plugin didn't return a token or cert/key pair"},
      {"certificate only", head + R"(,"status":{"clientCertificateData":"C"}})", 0, nullptr,
       "exec plugin returned only certificate or key, not both"},
      {"bad expiry", head + R"(,"status":{"token":"x","expirationTimestamp":"soon"}})", 0, nullptr,
       "decoding stdout: ..."},
      {"exit code", head + R"(,"status":{"token":"x"}})", 3, nullptr,
       "exec: executable {cmd} failed with exit code 3"},
      {"missing command", "", 0,
       [](kubeconfig::ExecConfig& c) {
         c.command = "qo-no-such-plugin";
         c.install_hint = "Install it with: apt-get install qo-plugin";
       },
       "exec: executable qo-no-such-plugin not found\n\nIt looks like you are trying to use a client-go credential "
       "plugin that is not installed.\n\nTo learn more about this feature, consult the documentation available "
       "at:\n      https://kubernetes.io/docs/reference/access-authn-authz/authentication/"
       "#client-go-credential-plugins\n\nInstall it with: apt-get install qo-plugin"},
      {"interactive without a terminal", head + R"(,"status":{"token":"x"}})", 0,
       [](kubeconfig::ExecConfig& c) { c.interactive_mode = "Always"; },
       "exec plugin cannot support interactive mode: standard input is not a terminal"},
  };
  for (const auto& c : cases) {
    Plugin plugin;
    plugin.Reply(c.reply);
    // The reply in the exit code case is a valid credential, so only the exit status can make it
    // fail.
    if (c.exit_code) plugin.ExitWith(c.exit_code);
    kubeconfig::ExecConfig config = plugin.Config(kV1);
    if (c.change) c.change(config);
    // A fixed answer keeps the "Always" case failing even when the tests are started from a
    // terminal.
    auto auth = ExecAuthenticator::New(config, nullptr, {.stdin_is_terminal = [] { return false; }});
    ASSERT_TRUE(auth) << c.name;
    auto cred = (*auth)->Get(ctx::Ctx());
    ASSERT_FALSE(cred) << c.name;
    std::string want = c.want;
    // The plugin's command is known only once its config exists, so the table holds a placeholder
    // of 5 characters that is filled in here.
    if (auto at = want.find("{cmd}"); at != std::string::npos) want.replace(at, 5, config.command);
    if (want.ends_with("...")) {
      // Drops the three dots and compares the rest as a prefix, so "decoding stdout: ..." leaves
      // the parser's own wording open.
      EXPECT_TRUE(cred.error().Message().starts_with(want.substr(0, want.size() - 3)))
          << c.name << ": " << cred.error().Message();
    } else {
      EXPECT_EQ(cred.error().Message(), want) << c.name;
    }
  }
}

TEST(ExecCredentialTest, ClientReportsPluginFailures) {
  Plugin plugin;
  plugin.Reply("not json");
  kubeconfig::RestConfig rc;
  rc.host = "http://127.0.0.1:1";
  rc.exec = plugin.Config(kV1);
  auto client = Client::New(rc);
  // Creating the client succeeds because the plugin is not run until the first request needs a
  // credential.
  ASSERT_TRUE(client);
  auto r = client->Get(ctx::Ctx(), kNamespaces, "", "default");
  ASSERT_FALSE(r);
  // The error comes from the plugin and not from a failed connection, so credentials are fetched
  // before the host is contacted.
  EXPECT_TRUE(r.error().Message().starts_with("getting credentials: decoding stdout: ")) << r.error().Message();

  rc.exec->api_version = "client.authentication.k8s.io/v1alpha1";
  // An unsupported version is refused when the client is created, without running the plugin.
  auto bad = Client::New(rc);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "exec plugin: invalid apiVersion \"client.authentication.k8s.io/v1alpha1\"");

  // Credentials of the user's own take precedence over the plugin.
  rc.exec->api_version = kV1;
  rc.bearer_token = "mine";
  fakekube::FakeKube kube({.token = "mine"});
  ASSERT_TRUE(kube.Start());
  rc.host = kube.URL();
  ASSERT_TRUE(Client::New(rc).value().Get(ctx::Ctx(), kNamespaces, "", "default"));
  // The one run is the failed one from the first request; the request with the user's own token
  // added none.
  EXPECT_EQ(plugin.Runs(), 1);
}

}  // namespace
}  // namespace qo::kube
