// qo test run --e2e through the built program. Each test's control plane is
// the stand-in kind's (node containers on the test engine, the cluster's API
// a fakekube that plays Crossplane's package manager), KVD comes from a
// fixture chart in a test registry, the package registry container runs the
// real docker-registry; the engine's shell steps run the real kubectl. On
// the current context the control plane is one of a fake Space.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/project/projecttest/fixtures.h"
#include "lib/json/json.h"
#include "lib/yaml/reader.h"
#include "testing/chart/helm.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/dockerd/dockerd.h"
#include "testing/fakekube/packages.h"
#include "testing/fakekube/sandbox.h"
#include "testing/fakekube/space.h"
#include "testing/httptest/tls.h"
#include "lib/proc/proc.h"
#include "testing/kind/kind.h"
#include "testing/peer/peer.h"
#include "testing/registry/registry.h"

namespace qo::cmd::testcmd {
namespace {

namespace stdfs = std::filesystem;
namespace projecttest = qo::project::projecttest;

std::string E2ETest(const std::string& name, const std::string& conditions, int timeout) {
  return "apiVersion: meta.dev.morvane.io/v1alpha1\nkind: E2ETest\nmetadata:\n  name: " + name +
         "\nspec:\n  defaultConditions: " + conditions + "\n  timeoutSeconds: " + std::to_string(timeout) +
         "\n  manifests:\n  - apiVersion: v1\n    kind: ConfigMap\n    metadata: {name: " + name +
         "-cm, namespace: default}\n    data: {a: b}\n";
}

class TestRunE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_LOCAL_CONTROL_PLANE_PEERS(d, helm_);
    auto peers = kind::LocalControlPlanePeers::Start(*d, helm_, dir_.str());
    ASSERT_TRUE(peers) << peers.error().Message();
    peers_ = std::move(*peers);
    ASSERT_TRUE(peers_->Configure(sb_));

    ASSERT_TRUE(projecttest::WriteProject(sb_.WorkDir().string(), {.repository = "xpkg.example.io/acme/demo", .functions = 0}));
    auto text = sb_.ReadFile("work/morvane.yaml");
    ASSERT_TRUE(text);
    auto doc = yaml::YAMLToJSON(*text);
    ASSERT_TRUE(doc) << doc.error().Message();
    (*doc)["spec"]["imageConfig"] = json::Value::array(
        {{{"matchImages", json::Value::array({{{"type", "Prefix"}, {"prefix", "xpkg.morvane.io/morvane"}}})},
          {"rewriteImage", {{"prefix", peers_->RegistryHost() + "/morvane"}}}}});
    sb_.WriteFile("work/morvane.yaml", doc->dump(2));
    // The user's own kubeconfig, which the run must leave as it was.
    sb_.WriteFile("home/.kube/config",
                  "apiVersion: v1\nkind: Config\nclusters: []\ncontexts: []\nusers: []\ncurrent-context: \"\"\n");
  }

  peer::TempDir dir_{"qo-test-e2e"};
  testing_chart::Helm helm_;
  cmdtest::Sandbox sb_;
  std::unique_ptr<kind::LocalControlPlanePeers> peers_;
};

TEST_F(TestRunE2ETest, PassingAndNeverReadyTestsOnLocalControlPlanes) {
  sb_.WriteFile("work/tests/e2etest-pass/test.yaml", E2ETest("pass", "[]", 120));
  sb_.WriteFile("work/tests/e2etest-stuck/test.yaml", E2ETest("stuck", "[Ready]", 3));
  auto before = sb_.ReadFile("home/.kube/config");
  auto r = sb_.Run({"test", "run", "--e2e", "--local", "--local-registry-path", dir_.Path("registries"), "tests/*"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  const std::string& out = r.stdout_text;
  size_t pass = out.find("PASS: pass\nCleanup summary: ");
  size_t fail = out.find("FAIL: stuck\ntavlin failed: cannot execute tests: cannot execute test 00-apply.yaml: "
                         "some tests failed\nCleanup summary: ");
  EXPECT_NE(pass, std::string::npos) << r.Describe();
  EXPECT_NE(fail, std::string::npos) << r.Describe();
  EXPECT_NE(out.find("Total Tests Executed: 2\nPassed tests:         1\nFailed tests:         1"), std::string::npos)
      << out;
  // The engine's log went to standard error, never into the report.
  EXPECT_NE(r.stderr_text.find("Running chainsaw tests at "), std::string::npos) << r.Describe();
  EXPECT_EQ(out.find("crossplane trace logs"), std::string::npos);
  // Both control planes were torn down; the user's kubeconfig is untouched.
  auto clusters = proc::Run(ctx::Background(), {.args = {kind::StandinPath(), "get", "clusters"}});
  ASSERT_TRUE(clusters) << clusters.error().Message();
  EXPECT_EQ(clusters->stdout_data.find("demo-tavlin-"), std::string::npos) << clusters->stdout_data;
  EXPECT_EQ(sb_.ReadFile("home/.kube/config"), before);
}

TEST_F(TestRunE2ETest, CABundleAndLayerCache) {
  auto ca = httptest::TestCA::Make("corporate root");
  sb_.WriteFile("work/corp-ca.pem", ca.cert_pem());
  sb_.WriteFile("work/tests/e2etest-ca/test.yaml", E2ETest("ca", "[]", 120));
  auto r = sb_.Run({"test", "run", "--e2e", "--local", "--ca-bundle", "corp-ca.pem", "--build-cache-dir", "layers",
                    "--local-registry-path", dir_.Path("registries"), "tests/*"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("PASS: ca\n"), std::string::npos) << r.Describe();
  // The packages' layers went through the build's layer cache.
  EXPECT_FALSE(sb_.List("work/layers").empty());
  // The cluster was made with the bundle mounted into its node, where the
  // node's trust store reads it.
  auto config = yaml::YAMLToJSON(dir_.Get("kind/demo-tavlin-ca/config.yaml"));
  ASSERT_TRUE(config) << config.error().Message();
  json::Value mounts = (*config)["nodes"][0]["extraMounts"];
  ASSERT_TRUE(mounts.is_array()) << config->dump();
  ASSERT_EQ(mounts.size(), 1u) << config->dump();
  EXPECT_EQ(mounts[0]["hostPath"], (sb_.WorkDir() / "corp-ca.pem").string());
  EXPECT_EQ(mounts[0]["containerPath"], "/etc/ssl/certs/qo-custom-ca.pem");
}

TEST_F(TestRunE2ETest, InterruptCleansUpAndStops) {
  // The first test never gets ready; the user interrupts (^C on the
  // terminal) while the engine waits for it. The second test never runs.
  // Its manifest is a managed resource (the kind its init resources bring),
  // which the cleanup looks for.
  sb_.WriteFile("work/tests/e2etest-a-stuck/test.yaml",
                "apiVersion: meta.dev.morvane.io/v1alpha1\nkind: E2ETest\nmetadata:\n  name: stuck\nspec:\n"
                "  defaultConditions: [Ready]\n  timeoutSeconds: 600\n"
                "  initResources:\n"
                "  - apiVersion: apiextensions.k8s.io/v1\n    kind: CustomResourceDefinition\n"
                "    metadata: {name: buckets.example.org}\n"
                "    spec:\n      group: example.org\n      scope: Cluster\n"
                "      names: {plural: buckets, singular: bucket, kind: Bucket, listKind: BucketList, "
                "categories: [crossplane, managed]}\n"
                "      versions:\n      - name: v1\n        served: true\n        storage: true\n"
                "        schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}\n"
                "  manifests:\n  - apiVersion: example.org/v1\n    kind: Bucket\n"
                "    metadata: {name: stuck-bucket}\n    spec: {forProvider: {region: eu}}\n");
  sb_.WriteFile("work/tests/e2etest-b-later/test.yaml", E2ETest("later", "[]", 120));
  auto before = sb_.ReadFile("home/.kube/config");
  auto r = sb_.Run({.args = {"test", "run", "--e2e", "--local", "--local-registry-path", dir_.Path("registries"),
                             "tests/*"},
                    .dialogue = {{"| apply | DONE | example.org/v1/Bucket @ stuck-bucket", "\x03"}},
                    .tty = true,
                    .columns = 200,
                    .timeout = std::chrono::minutes(5)});
  EXPECT_FALSE(r.timed_out) << r.Describe();
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  const std::string& out = r.stdout_text;
  for (const std::string line :
       {"Interrupted. Cleaning up; interrupt again to abort.\n",
        "kind cluster demo-tavlin-stuck may be left running on a second interrupt.\n",
        "The following resources may be left behind on a second interrupt:\n", "bucket.example.org/stuck-bucket", "FAIL: stuck\n",
        "Cleanup summary: 1 deleted, 0 remaining after ", "Total Tests Executed: 1\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << r.Describe();
  }
  EXPECT_EQ(out.find("later"), std::string::npos) << r.Describe();
  // The control plane is gone and the user's kubeconfig is their own.
  auto clusters = proc::Run(ctx::Background(), {.args = {kind::StandinPath(), "get", "clusters"}});
  ASSERT_TRUE(clusters) << clusters.error().Message();
  EXPECT_EQ(clusters->stdout_data.find("demo-tavlin-"), std::string::npos) << clusters->stdout_data;
  EXPECT_EQ(sb_.ReadFile("home/.kube/config"), before);
}

// On the current context (a control plane of a fake Space) the packages are
// pushed to a real registry; the test's resources are cleaned up and the
// control plane stays.
TEST(TestRunE2ECurrentContextTest, PushesAndKeepsTheControlPlane) {
  if (!peer::FindProgram("kubectl")) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("kubectl"));
  }
  QO_REQUIRE_REGISTRY(reg, {});
  fakekube::FakeSpace space({.token = "space-token"});
  ASSERT_TRUE(space.Start());
  ASSERT_TRUE(space.AddGroup("team"));
  auto src = space.AddControlPlane("team", "src");
  ASSERT_TRUE(src) << src.error().Message();
  ASSERT_TRUE(fakekube::PlayPackageManager(**src));
  ASSERT_TRUE((*src)->Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: crossplane-system}\n"));
  cmdtest::Sandbox sb;
  fakekube::UseSpaceProfile(sb, space, {});
  fakekube::EnterSpace(sb, "team/src");
  std::string repo = reg->Host() + "/acme/demo";
  ASSERT_TRUE(projecttest::WriteProject(sb.WorkDir().string(), {.repository = repo, .functions = 0}));
  sb.WriteFile("work/tests/e2etest-here/test.yaml", E2ETest("here", "[]", 120));
  auto before = sb.ReadFile("home/.kube/config");

  auto r = sb.Run({.args = {"test", "run", "--e2e", "--use-current-context", "--skip-control-plane-check", "tests/*"},
                   .timeout = std::chrono::minutes(3)});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("PASS: here\nCleanup summary: 0 deleted, 0 remaining after 0 attempts\n"),
            std::string::npos)
      << r.Describe();
  auto cfg = (*src)->Get({"pkg.crossplane.io", "v1", "configurations"}, "", "demo");
  ASSERT_TRUE(cfg) << r.Describe();
  EXPECT_TRUE((*cfg)["spec"]["package"].get<std::string>().starts_with(repo + ":v0.0.0-")) << cfg->dump();
  // The engine removed what it made; the control plane is the user's and stays.
  EXPECT_FALSE((*src)->Get({"", "v1", "configmaps"}, "default", "here-cm"));
  EXPECT_TRUE(space.Hub().Get({"spaces.morvane.io", "v1beta1", "controlplanes"}, "team", "src"));
  EXPECT_EQ(sb.ReadFile("home/.kube/config"), before);
}

}  // namespace
}  // namespace qo::cmd::testcmd
