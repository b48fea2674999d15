/*
 * Runs the kubeconfig accessors of a Context against small YAML files written to a temporary
 * directory, and decodes and encodes the space extension without any file. The fixture redirects
 * the environment first, then each test builds its Context through the same flags path as the
 * program. Table cases pair one kubeconfig with the expected connection, scope and validity. One
 * test goes further and lists namespaces from a fake cluster over TLS.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/morvane/context.h"
#include "internal/morvane/space_extension.h"
#include "internal/version/build.h"
#include "lib/ctx/ctx.h"
#include "lib/json/json.h"
#include "testing/fakekube/fakekube.h"
#include "testing/peer/peer.h"
#include "testing/matchers/matchers.h"

namespace qo::morvane {
namespace {

// Reads the error only on failure, so it can be streamed into an assertion whatever the result
// holds.
template <typename R>
std::string Why(const R& r) {
  return r ? std::string() : r.error().Message();
}

// Two clusters reached through contexts "a" (current) and "b".
constexpr std::string_view kTwoContexts = R"(apiVersion: v1
kind: Config
current-context: a
clusters:
- name: ca
  cluster: {server: "https://a.test:6443"}
- name: cb
  cluster: {server: "https://b.test:6443"}
users:
- name: u
  user: {token: t}
contexts:
- name: a
  context: {cluster: ca, user: u}
- name: b
  context: {cluster: cb, user: u, namespace: team-b}
)";

class KubeconfigAccessTest : public testing::Test {
 protected:
  // Keeps the kubeconfig of the user running the tests out of the lookup. This must happen before
  // Make, because the Context is built from flags and environment there.
  void SetUp() override {
    home_env_.emplace("HOME", dir_.str());
    kubeconfig_env_.emplace("KUBECONFIG", std::nullopt);
  }

  // A Context reading `kubeconfig` (none when empty) with --kubecontext
  // `kubecontext`.
  std::shared_ptr<Context> Make(std::string_view kubeconfig, std::string kubecontext = "") {
    Flags flags;
    // With no text the flag stays unset, which leaves the default lookup to find nothing under the
    // redirected HOME.
    if (!kubeconfig.empty()) {
      std::string path = (dir_ / ("kubeconfig" + std::to_string(++files_))).string();
      // The temporary stream is closed at the end of this statement, so the text is on disk before
      // NewFromFlags runs.
      std::ofstream(path) << kubeconfig;
      flags.Kube.Kubeconfig = path;
    }
    flags.Kube.Context = std::move(kubecontext);
    auto c = NewFromFlags(flags);
    EXPECT_TRUE(c) << Why(c);
    return c ? *c : nullptr;
  }

  // Declared before the environment guards, so it is destroyed after them and HOME does not
  // outlive the directory it names.
  peer::TempDir dir_{"qo-kubeaccess"};
  // Gives each file of a test its own name, starting with kubeconfig1, so a later Make does not
  // overwrite the file an earlier Context reads.
  int files_ = 0;
  std::optional<peer::ScopedEnv> home_env_;
  std::optional<peer::ScopedEnv> kubeconfig_env_;
};

// The override b changes the host and namespace, while the raw config and both current-context
// accessors keep reporting a. Code that needs the connected context must not take its name from
// them.
TEST_F(KubeconfigAccessTest, KubecontextChangesTheConnectionNotTheCurrentName) {
  struct Case {
    std::string kubecontext;
    std::string host;
    std::string ns;
  };
  for (const Case& c : std::vector<Case>{
           {"", "https://a.test:6443", "default"},
           {"b", "https://b.test:6443", "team-b"},
       }) {
    SCOPED_TRACE(c.kubecontext);
    auto ctx = Make(kTwoContexts, c.kubecontext);
    auto rc = ctx->GetKubeconfig();
    ASSERT_TRUE(rc) << Why(rc);
    EXPECT_EQ(rc->host, c.host);
    EXPECT_EQ(rc->user_agent, version::UserAgent());
    EXPECT_THAT(ctx->GetCurrentContextName(), IsOkAndHolds("a"));
    EXPECT_THAT(ctx->GetCurrentContextNamespace(), IsOkAndHolds(c.ns));
    auto raw = ctx->GetRawKubeconfig();
    ASSERT_THAT(raw, IsOk());
    EXPECT_EQ(raw->current_context, "a");
    EXPECT_EQ(ctx->GetCurrentContext().name, "a");
  }
}

TEST(UserAgent, NamesProgramVersionAndPlatform) {
  std::string ua = version::UserAgent();
  EXPECT_TRUE(ua.starts_with("qo-cli/v")) << ua;
  EXPECT_TRUE(ua.ends_with(" (" + std::string(version::OS()) + "; " + std::string(version::Arch()) + ")")) << ua;
}

// The override is resolved only when the connection is built, so Make succeeds with an unknown
// name and GetKubeconfig fails. BuildCurrentContextClient puts its own prefix in front of the same
// failure.
TEST_F(KubeconfigAccessTest, MissingKubecontextFailsWithTheLoadersError) {
  auto ctx = Make(kTwoContexts, "nope");
  auto rc = ctx->GetKubeconfig();
  ASSERT_FALSE(rc);
  EXPECT_NE(rc.error().Message().find("context was not found for specified context: nope"), std::string::npos)
      << rc.error().Message();
  auto client = ctx->BuildCurrentContextClient();
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Message().starts_with("unable to get kube config: ")) << client.error().Message();
}

// Current context "x" with the given cluster and user sections.
std::string OneContext(std::string_view server, std::string_view user_ref, std::string_view ns = "",
                       bool with_cluster = true, bool with_user = true) {
  // The context refers to cluster c in every variant. Leaving out the cluster or user section thus
  // produces a dangling reference, not a context without one; only an empty user_ref removes the
  // user reference.
  std::string s = "apiVersion: v1\nkind: Config\ncurrent-context: x\nclusters:\n";
  if (with_cluster) s += "- name: c\n  cluster: {server: \"" + std::string(server) + "\"}\n";
  s += "users:\n";
  if (with_user) s += "- name: u\n  user: {token: t}\n";
  s += "contexts:\n- name: x\n  context: {cluster: c";
  if (!user_ref.empty()) s += ", user: " + std::string(user_ref);
  if (!ns.empty()) s += ", namespace: " + std::string(ns);
  s += "}\n";
  return s;
}

// The found and valid columns are separate because the two checks differ. With no user named, the
// cluster alone is enough for a scope of s.test, yet HasValidContext is false.
TEST_F(KubeconfigAccessTest, SpaceContextScopeAndCurrentContext) {
  struct Case {
    std::string name;
    std::string kubeconfig;
    bool found;
    std::string host, group, ctp;
    bool valid;
  };
  // Parsed as host spaces.test, group grp and control plane ctp. The second case appends a slash
  // and expects the same three parts.
  const std::string ctp_url = "https://spaces.test/apis/spaces.morvane.io/v1beta1/namespaces/grp/controlplanes/ctp/k8s";
  for (const Case& c : std::vector<Case>{
           {"control plane URL", OneContext(ctp_url, "u"), true, "spaces.test", "grp", "ctp", true},
           {"control plane URL with a trailing slash", OneContext(ctp_url + "/", "u"), true, "spaces.test", "grp",
            "ctp", true},
           {"plain https host takes the namespace", OneContext("https://spaces.test:8443", "u", "team"), true,
            "spaces.test:8443", "team", "", true},
           {"plain host keeps its trailing slash", OneContext("https://spaces.test/", "u"), true, "spaces.test/", "",
            "", true},
           {"no user named: the cluster decides", OneContext("https://s.test", ""), true, "s.test", "", "", false},
           {"named user missing", OneContext("https://s.test", "u", "", true, false), false, "", "", "", false},
           {"cluster missing", OneContext("https://s.test", "u", "", false, true), false, "", "", "", false},
           {"no server", OneContext("", "u"), false, "", "", "", false},
           {"no current context", "apiVersion: v1\nkind: Config\n", false, "", "", "", false},
           {"unreadable kubeconfig", "not: [yaml", false, "", "", "", false},
       }) {
    SCOPED_TRACE(c.name);
    auto ctx = Make(c.kubeconfig);
    auto scope = ctx->GetCurrentSpaceContextScope();
    EXPECT_EQ(scope.found, c.found);
    EXPECT_EQ(scope.host, c.host);
    EXPECT_EQ(scope.group, c.group);
    EXPECT_EQ(scope.control_plane, c.ctp);
    EXPECT_EQ(ctx->HasValidContext(), c.valid);
  }
}

// A missing user clears found but does not discard what was already resolved, so context and
// cluster can still be inspected.
TEST_F(KubeconfigAccessTest, CurrentContextReportsWhatIsMissing) {
  auto ctx = Make(OneContext("https://s.test", "u", "", true, false));
  auto cur = ctx->GetCurrentContext();
  EXPECT_FALSE(cur.found);
  ASSERT_TRUE(cur.context);
  EXPECT_EQ(cur.context->cluster, "c");
  ASSERT_TRUE(cur.cluster);
  EXPECT_EQ(cur.cluster->server, "https://s.test");
  EXPECT_FALSE(cur.user);
}

// No file at all is not a load error: the current name is a success with an empty string. The
// failure appears only once a client is requested.
TEST_F(KubeconfigAccessTest, NoKubeconfigAnywhere) {
  auto ctx = Make("");
  EXPECT_FALSE(ctx->HasValidContext());
  EXPECT_FALSE(ctx->GetCurrentContext().found);
  EXPECT_FALSE(ctx->GetCurrentSpaceContextScope().found);
  EXPECT_THAT(ctx->GetCurrentContextName(), IsOkAndHolds(""));
  auto client = ctx->BuildCurrentContextClient();
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Message().starts_with("unable to get kube config: ")) << client.error().Message();
}

TEST_F(KubeconfigAccessTest, ClientReachesTheCurrentCluster) {
  // The generated kubeconfig has to carry all that the client needs for this TLS server and its
  // token, as the test passes nothing else.
  fakekube::FakeKube kube({.tls = true, .token = "secret"});
  ASSERT_TRUE(kube.Start());
  auto ctx = Make(kube.Kubeconfig());
  auto client = ctx->BuildCurrentContextClient();
  ASSERT_TRUE(client) << Why(client);
  auto list = client->List(ctx::Background(), {"", "v1", "namespaces"}, "");
  ASSERT_TRUE(list) << Why(list);
  // The test creates no namespaces, so the four items are the ones the fake server provides
  // itself.
  EXPECT_EQ((*list)["items"].size(), 4u);
}

// Covers both kinds of extension, a missing one and one of the wrong shape. The malformed case is
// valid JSON, so it passes Parse and fails only when its string spec is decoded into a struct.
TEST(SpaceExtension, DecodesFromAContext) {
  struct Case {
    std::string name;
    std::optional<std::string> extension;  // JSON stored under the key
    std::optional<SpaceExtension> want;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"absent", std::nullopt, std::nullopt, ""},
           {"cloud",
            R"({"apiVersion":"morvane.io/v1alpha1","kind":"SpaceExtension","spec":{"cloud":{"organization":"o","space":"s"}}})",
            SpaceExtension{"SpaceExtension", "morvane.io/v1alpha1", SpaceExtensionSpec{std::nullopt, CloudConfiguration{"o", "s"}}},
            ""},
           {"disconnected",
            R"({"apiVersion":"spaces.morvane.io/v1alpha1","kind":"SpaceExtension","spec":{"disconnected":{"hubContext":"hub"}}})",
            SpaceExtension{"SpaceExtension", "spaces.morvane.io/v1alpha1",
                           SpaceExtensionSpec{DisconnectedConfiguration{"hub"}, std::nullopt}},
            ""},
           {"no spec", R"({"kind":"SpaceExtension"})", SpaceExtension{"SpaceExtension", "", std::nullopt}, ""},
           {"malformed", R"({"kind":"SpaceExtension","spec":"cloud"})", std::nullopt,
            "unable to parse space extension to go struct: "},
       }) {
    SCOPED_TRACE(c.name);
    kubeconfig::Context kctx;
    // Without this entry the extensions map stays empty, which is the absent case and must give an
    // empty optional.
    if (c.extension) kctx.extensions[std::string(kSpaceExtensionKey)] = *json::Parse(*c.extension);
    auto got = GetSpaceExtension(&kctx);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << Why(got);
    EXPECT_EQ(*got, c.want);
  }
  // A null context behaves like an absent extension: the outer result succeeds and the inner
  // optional is empty.
  auto none = GetSpaceExtension(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Compares the exact text, so field order counts as well. An empty apiVersion, an absent spec and
// the unset disconnected part are left out instead of being written as empty or null.
TEST(SpaceExtension, WireForm) {
  SpaceExtension cloud{std::string(kSpaceExtensionKind), std::string(kCloudSpaceExtensionAPIVersion),
                       SpaceExtensionSpec{std::nullopt, CloudConfiguration{"org", "sp"}}};
  EXPECT_THAT(json::Marshal(cloud), IsOkAndHolds(R"({"kind":"SpaceExtension","apiVersion":"morvane.io/v1alpha1","spec":{"cloud":{"organization":"org","space":"sp"}}})"));
  SpaceExtension bare{std::string(kSpaceExtensionKind), "", std::nullopt};
  EXPECT_THAT(json::Marshal(bare), IsOkAndHolds(R"({"kind":"SpaceExtension"})"));
}

}  // namespace
}  // namespace qo::morvane
