/*
 * Tests merging kubeconfigs, writing them to disk, probing the server and recording the last
 * context. The merge tests work in memory, building inputs with Kubeconfig and comparing the text
 * from Describe. The file tests run with HOME pointing at a temporary folder and, where a write is
 * tested, replace the probe with a stub so that no server is needed. The probe has its own test
 * against a fake API server.
 */
#include "internal/kube/writer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/kube/kubeconfig/codec.h"
#include "testing/fakekube/fakekube.h"
#include "testing/peer/peer.h"

namespace qo::kubewriter {
namespace {

// A kubeconfig from a compact description: contexts "name=cluster/user",
// every named cluster and user present unless listed in `missing`.
kubeconfig::Config Kubeconfig(const std::vector<std::string>& contexts, const std::string& current,
                              const std::vector<std::string>& missing = {}) {
  kubeconfig::Config c;
  auto is_missing = [&](const std::string& n) { return std::find(missing.begin(), missing.end(), n) != missing.end(); };
  for (const auto& spec : contexts) {
    // For "morvane=old/olduser" the separators are at 7 and 11, so the cluster is the 11 - 7 - 1 =
    // 3 characters "old" and the user is "olduser". Both separators must be present.
    auto eq = spec.find('='), slash = spec.find('/');
    std::string name = spec.substr(0, eq), cluster = spec.substr(eq + 1, slash - eq - 1),
                user = spec.substr(slash + 1);
    c.contexts[name] = kubeconfig::Context{.cluster = cluster, .auth_info = user};
    // Server and token are derived from the original names, so they still show where an entry came
    // from after a merge has renamed it. A name in `missing` stays referenced by the context but
    // gets no entry.
    if (!is_missing(cluster)) c.clusters[cluster].server = "https://" + cluster;
    if (!is_missing(user)) c.auth_infos[user].token = "t-" + user;
  }
  c.current_context = current;
  return c;
}

// "context->cluster/user(server,token)" for every context, sorted.
std::string Describe(const kubeconfig::Config& c) {
  std::string out;
  for (const auto& [name, ctx] : c.contexts) {
    const auto* cl = c.FindCluster(ctx.cluster);
    const auto* u = c.FindAuthInfo(ctx.auth_info);
    // A "?" marks a context whose cluster or user has no entry. Clusters and users that no context
    // refers to do not appear at all.
    out += name + "->" + ctx.cluster + "/" + ctx.auth_info + "(" + (cl ? cl->server : "?") + "," +
           (u ? u->token : "?") + ") ";
  }
  return out + "current=" + c.current_context;
}

TEST(MergeConfigsTest, Table) {
  struct Case {
    std::string label;
    kubeconfig::Config out;
    std::string target;
    std::string after;
    std::string previous;
    std::string error;
  };
  kubeconfig::Config in = Kubeconfig({"morvane=space/space"}, "morvane");
  std::vector<Case> cases = {
      {"empty output", {}, "morvane",
       "morvane->morvane/morvane(https://space,t-space) current=morvane", ""},
      {"another context current", Kubeconfig({"kind=kind/kind"}, "kind"), "morvane",
       "kind->kind/kind(https://kind,t-kind) morvane->morvane/morvane(https://space,t-space) current=morvane", "kind"},
      {"target current is kept as -previous", Kubeconfig({"morvane=old/olduser"}, "morvane"), "morvane",
       "morvane->morvane/morvane(https://space,t-space) morvane-previous->morvane-previous/morvane-previous"
       "(https://old,t-olduser) current=morvane",
       "morvane-previous"},
      {"target not current is replaced silently", Kubeconfig({"morvane=old/old", "x=x/x"}, "x"), "morvane",
       "morvane->morvane/morvane(https://space,t-space) x->x/x(https://x,t-x) current=morvane", "x"},
      {"empty target keeps the incoming name", Kubeconfig({"x=x/x"}, "x"), "",
       "morvane->morvane/morvane(https://space,t-space) x->x/x(https://x,t-x) current=morvane", "x"},
      {"other name", Kubeconfig({"x=x/x"}, "x"), "dev",
       "dev->dev/dev(https://space,t-space) x->x/x(https://x,t-x) current=dev", "x"},
      {"current target names a missing cluster", Kubeconfig({"morvane=gone/u"}, "morvane", {"gone"}), "morvane", "",
       "", "cluster \"gone\" not found in kubeconfig"},
      {"current target names a missing user", Kubeconfig({"morvane=c/gone"}, "morvane", {"gone"}), "morvane", "",
       "", "authinfo \"gone\" not found in kubeconfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto m = MergeConfigs(c.out, in, c.target);
    // A case with an error text expects failure, and its `after` and `previous` are not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(Describe(m->config), c.after);
    EXPECT_EQ(m->previous, c.previous);
  }
}

// The incoming context is copied out before the output is changed, so these errors concern the
// incoming side even though the output is empty.
TEST(MergeConfigsTest, IncomingWithoutItsPieces) {
  kubeconfig::Config out;
  auto no_context = MergeConfigs(out, Kubeconfig({}, "morvane"), "morvane");
  ASSERT_FALSE(no_context);
  EXPECT_EQ(no_context.error().Message(), "context \"morvane\" not found in kubeconfig");
  // Cluster "c" exists, so the lookup gets past it and fails on the user.
  auto no_user = MergeConfigs(out, Kubeconfig({"morvane=c/u"}, "morvane", {"u"}), "morvane");
  ASSERT_FALSE(no_user);
  EXPECT_EQ(no_user.error().Message(), "authinfo \"u\" not found in kubeconfig");
}

// Keeps the tests away from the real home folder, since the default recorder writes below HOME.
// The folder is declared before the environment settings, so it is destroyed after them.
class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<peer::ScopedEnv>("HOME", dir_.str());
    // A time limit set in the surrounding shell must not influence the tests.
    timeout_ = std::make_unique<peer::ScopedEnv>(std::string(kIngressTimeoutEnv), std::nullopt);
  }
  std::string LastContext() const { return dir_.Get(".kube/kubectx"); }

  peer::TempDir dir_;
  std::unique_ptr<peer::ScopedEnv> home_, timeout_;
};

TEST_F(FileWriterTest, MissingOverrideFileGetsTheNewContextAlone) {
  std::string file = dir_.Path("out/kubeconfig");
  // A null Context works here because it is used only when the override path is empty.
  FileWriter w(nullptr, file, "morvane");
  w.SetVerifyFunc([](const ctx::Ctx&, const kubeconfig::Config&) { return Ok(); });
  ASSERT_TRUE(w.Write(ctx::Background(), Kubeconfig({"morvane=space/space"}, "morvane")));
  auto fsys = fs::NewOsFs();
  auto written = kubeconfig::LoadFromFile(*fsys, file);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(Describe(*written), "morvane->morvane/morvane(https://space,t-space) current=morvane");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The file did not exist before, and a new kubeconfig, which holds credentials, must be readable
  // by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An empty kubeconfig has no current context: the empty name is recorded.
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".kube/kubectx"));
  EXPECT_EQ(LastContext(), "");
}

// With an empty context name both writes target the incoming name "morvane". The first finds no
// current context and records an empty name. The second finds "morvane" current, so the first
// write's context, cluster and user move to "morvane-previous" before being replaced.
TEST_F(FileWriterTest, TwoWritesKeepTheFirstAsPreviousAndKeepTheMode) {
  std::string file = dir_.Path("kubeconfig");
  dir_.Put("kubeconfig", "");
  // A mode different from the 0600 of a new file, so the final check can tell a kept mode from a
  // default one.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  FileWriter w(nullptr, file, "");
  w.SetVerifyFunc([](const ctx::Ctx&, const kubeconfig::Config&) { return Ok(); });
  ASSERT_TRUE(w.Write(ctx::Background(), Kubeconfig({"morvane=first/first"}, "morvane")));
  ASSERT_TRUE(w.Write(ctx::Background(), Kubeconfig({"morvane=second/second"}, "morvane")));
  auto fsys = fs::NewOsFs();
  auto written = kubeconfig::LoadFromFile(*fsys, file);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(Describe(*written),
            "morvane->morvane/morvane(https://second,t-second) "
            "morvane-previous->morvane-previous/morvane-previous(https://first,t-first) current=morvane");
  // The second write has replaced the empty name recorded by the first.
  EXPECT_EQ(LastContext(), "morvane-previous");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Covers a failure in the merge and one in the probe; both come before the saving step and the
// recorder, so neither file may change.
TEST_F(FileWriterTest, FailuresSaveNothing) {
  const std::string original =
      "apiVersion: v1\nkind: Config\ncontexts:\n- name: morvane\n  context: {cluster: gone, user: u}\n"
      "users:\n- name: u\n  user: {token: x}\ncurrent-context: morvane\n";
  dir_.Put("kubeconfig", original);
  dir_.Put(".kube/kubectx", "before");
  std::string file = dir_.Path("kubeconfig");

  // The target "morvane" is current here, so the merge must first copy it aside, and that copy
  // fails on its missing cluster. The stub would have accepted the config, so the error can come
  // from the merge alone.
  FileWriter missing_cluster(nullptr, file, "morvane");
  missing_cluster.SetVerifyFunc([](const ctx::Ctx&, const kubeconfig::Config&) { return Ok(); });
  auto st = missing_cluster.Write(ctx::Background(), Kubeconfig({"morvane=space/space"}, "morvane"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cluster \"gone\" not found in kubeconfig");

  // The target "other" is not current, so the broken "morvane" context is never copied and the
  // merge succeeds. The write then gets as far as the probe, which refuses.
  FileWriter refused(nullptr, file, "other");
  refused.SetVerifyFunc([](const ctx::Ctx&, const kubeconfig::Config&) { return Fail("no answer"); });
  st = refused.Write(ctx::Background(), Kubeconfig({"morvane=space/space"}, "morvane"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no answer");

  // Compared as raw text, so even a rewrite with equal meaning would be noticed.
  EXPECT_EQ(dir_.Get("kubeconfig"), original);
  EXPECT_EQ(LastContext(), "before");
}

// Calls VerifyKubeConfig directly, with the real client and TLS, in three states: a good setup, an
// unreadable time limit and a refused token.
TEST_F(FileWriterTest, ProbeReachesTheServerAndHonoursTheTimeLimitSetting) {
  fakekube::FakeKube kube({.tls = true, .token = "secret"});
  ASSERT_TRUE(kube.Start());
  auto in = kubeconfig::Load(kube.Kubeconfig());
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_TRUE(VerifyKubeConfig(ctx::Background(), *in));
  ASSERT_FALSE(kube.Requests().empty());
  EXPECT_EQ(kube.Requests().back().path, "/version");

  peer::ScopedEnv bad(std::string(kIngressTimeoutEnv), "5 seconds");
  // Clearing the log lets the later emptiness check prove that the time limit is parsed before a
  // request is sent.
  kube.ClearRequests();
  auto st = VerifyKubeConfig(ctx::Background(), *in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid QO_CTX_INGRESS_TIMEOUT: time: unknown unit \" seconds\" in duration \"5 seconds\"");
  EXPECT_TRUE(kube.Requests().empty());

  // Overrides the bad value for the rest of the test, so the last probe cannot fail on the time
  // limit text again.
  peer::ScopedEnv good(std::string(kIngressTimeoutEnv), "5s");
  auto t = IngressTimeout();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, std::chrono::seconds(5));

  // A server that refuses the credential fails the probe.
  kube.SetToken("rotated");
  // The loaded config still carries the old token, which the server no longer accepts.
  EXPECT_FALSE(VerifyKubeConfig(ctx::Background(), *in));
}

// A missing file reads as an empty name, not as an error, so a first use needs no special
// handling.
TEST_F(FileWriterTest, LastContextIsReadAsStored) {
  auto none = ReadLastContext();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, "");
  ASSERT_TRUE(WriteLastContext("kind-kind"));
  struct stat st {};
  ASSERT_EQ(stat(dir_.Path(".kube/kubectx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Simulates a file written by something other than WriteLastContext, which adds no line end. The
  // newline must come back untouched.
  dir_.Put(".kube/kubectx", "name\n");
  auto with_line_end = ReadLastContext();
  ASSERT_TRUE(with_line_end) << with_line_end.error().Message();
  EXPECT_EQ(*with_line_end, "name\n");

}

}  // namespace
}  // namespace qo::kubewriter
