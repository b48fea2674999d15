// qo kvd install, upgrade, uninstall and web-ui enable/disable through the
// built program against fakekube, with the real helm packaging the charts
// and reading back every release qo writes.
#include <gtest/gtest.h>

#include "testing/chart/helm.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakekube/controllers.h"
#include "testing/fakekube/fakekube.h"
#include "testing/peer/peer.h"

namespace qo::cmd::kvd {
namespace {

using Json = nlohmann::json;
const fakekube::GVR kConfigMaps{"", "v1", "configmaps"};
// Has to equal kNamespace in kvd.h: qo writes the release there, and Helm and Live look for it
// there.
constexpr const char* kNs = "crossplane-system";

// No template reads webui.port. It is there so that a test can see whether a value beside
// webui.enabled survives an operation.
const char* kValues = "webui:\n  enabled: true\n  port: 8080\nrbac:\n  clusterAdmin: false\n";
// Copies the values and the chart version into a ConfigMap, so a test can read from the cluster
// what the live revision was rendered with. ConfigMap data holds strings, hence the `quote` and
// the comparisons with "true" and "false".
const char* kSettings =
    "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: kvd-settings\ndata:\n"
    "  webui: {{ .Values.webui.enabled | quote }}\n  clusterAdmin: {{ .Values.rbac.clusterAdmin | quote }}\n"
    "  version: {{ .Chart.Version | quote }}\n";

// Runs the built qo program in a sandbox against a fake API server and checks the outcome from two
// sides: Helm and Statuses ask the real helm about the release, and Live reads the rendered
// ConfigMap straight from the server. Chart packages the small chart that both sides look at.
class KVDCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!helm_.Found()) {
      QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
    }
    kube_.RegisterClusterKinds();
    ASSERT_TRUE(kube_.Start());
    // The sandbox's default kubeconfig leads to the fake server, so the qo commands below need no
    // cluster flags.
    sb_.WriteFile("home/.kube/config", kube_.Kubeconfig());
  }

  // The crossplane chart at `version`; `broken` adds a Service, which the
  // tests make the server refuse; `image` adds the crossplane Deployment
  // running it.
  std::string Chart(const std::string& version, bool broken = false, const std::string& image = "") {
    std::map<std::string, std::string> templates = {{"settings.yaml", kSettings}};
    if (broken) templates["svc.yaml"] = "apiVersion: v1\nkind: Service\nmetadata: {name: kvd-broken}\n";
    if (!image.empty()) {
      templates["deployment.yaml"] =
          "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: crossplane}\nspec:\n  replicas: 1\n"
          "  selector: {matchLabels: {app: crossplane}}\n  template:\n    metadata: {labels: {app: crossplane}}\n"
          "    spec: {containers: [{name: crossplane, image: \"" + image + "\"}]}\n";
    }
    // A function that returns a value cannot use ASSERT, so a packaging failure is recorded here
    // and an empty path goes back to the caller. The same holds for the empty Json that Helm
    // returns.
    auto archive = testing_chart::Package(helm_, dir_.str(), "crossplane", version, kValues, templates);
    EXPECT_TRUE(archive) << archive.error().Message();
    return archive ? *archive : "";
  }

  Json Helm(const std::vector<std::string>& args) {
    auto out = testing_chart::HelmJSON(helm_, args, kNs, sb_.Kubeconfig().string());
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : Json();
  }

  // One status for each revision, oldest first, so element 0 is revision 1.
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const auto& r : Helm({"history", "crossplane"})) out.push_back(r.value("status", ""));
    return out;
  }

  std::string Live(const std::string& key) {
    auto cm = kube_.Get(kConfigMaps, kNs, "kvd-settings");
    if (!cm) return "<none>";
    return (*cm)["data"].value(key, std::string("<unset>"));
  }

  peer::TempDir dir_{"qo-kvd"};
  testing_chart::Helm helm_;
  fakekube::FakeKube kube_;
  cmdtest::Sandbox sb_;
};

TEST_F(KVDCmdTest, VersionsAreCheckedBeforeTheCluster) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A leading "v", a version that parses but sorts below 2.0.0-qo.0, one with no patch number, and
  // one shaped like a path. The errors are matched as substrings, and the last two stop after the
  // colon to leave the parser's own wording open.
  const std::vector<Case> cases = {
      {{"kvd", "install", "v2.0.0"}, "versions should not start with a v: v2.0.0"},
      {{"kvd", "upgrade", "1.99.0"},
       "this command only supports KVD versions >= 2.0.0-qo.0, please use the helm chart directly if you want to "
       "install KVD v1"},
      {{"kvd", "install", "2.0"}, "unable to parse version 2.0: "},
      {{"kvd", "install", "../../2.0.0"}, "unable to parse version ../../2.0.0: "},
  };
  for (const auto& c : cases) {
    auto r = sb_.Run(c.args);
    // Rejected arguments exit with 80, unlike the 1 that the other tests expect from a command
    // that fails while running.
    EXPECT_EQ(r.exit_code, 80) << r.Describe();
    EXPECT_NE(r.stderr_text.find(c.error), std::string::npos) << r.Describe();
  }
  // An empty request log proves that the version was refused before qo contacted the server.
  EXPECT_TRUE(kube_.Requests().empty());
}

// One release goes through its whole life, and each step relies on the revisions left by those
// before it: install is revision 1, disable 2, enable 3, the failed upgrade 4, its rollback 5 and
// the good upgrade 6. Moving a step changes the expected histories.
TEST_F(KVDCmdTest, InstallWebUIUpgradeRollbackUninstall) {
  std::string v1 = Chart("2.0.1-qo.1");
  // The file's webui subtree replaces the default whole, --disable-web-ui
  // included.
  sb_.WriteFile("params.yaml", "webui:\n  port: 9000\n");
  auto r = sb_.Run({"kvd", "install", "2.0.0", "--bundle", v1, "--cluster-admin", "--disable-web-ui", "-f",
                    (sb_.Root() / "params.yaml").string()});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The version argument does not change what a bundle installs.
  EXPECT_NE(r.stdout_text.find("KVD 2.0.1-qo.1 installed"), std::string::npos) << r.Describe();
  Json list = Helm({"list"});
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["name"], "crossplane");
  EXPECT_EQ(list[0]["status"], "deployed");
  EXPECT_EQ(list[0]["chart"], "crossplane-2.0.1-qo.1");
  // `helm get values` without --all lists just the supplied values, not the chart's defaults. The
  // absence of webui.enabled therefore shows that the flag's default was dropped in the merge.
  EXPECT_EQ(Helm({"get", "values", "crossplane"}), Json::parse(R"({"rbac":{"clusterAdmin":true},"webui":{"port":9000}})"));
  EXPECT_EQ(Live("webui"), "true");  // the chart's default again
  EXPECT_EQ(Live("clusterAdmin"), "true");

  // A second install must refuse and leave the release alone. The history checked further down has
  // no revision for it.
  auto again = sb_.Run({"kvd", "install", "--bundle", v1});
  EXPECT_EQ(again.exit_code, 1) << again.Describe();
  EXPECT_NE(again.stderr_text.find("chart already installed with version 2.0.1-qo.1"), std::string::npos)
      << again.Describe();

  // The web UI switch makes a revision that changes that value alone. It
  // upgrades to the installed version, which the chart cache holds here (a
  // bundle is not cached; the repository is not reachable from the tests).
  std::filesystem::create_directories(sb_.Home() / ".cache/qo/charts");
  std::filesystem::copy_file(v1, sb_.Home() / ".cache/qo/charts/crossplane-2.0.1-qo.1.tgz");
  auto off = sb_.Run({"kvd", "web-ui", "disable"});
  ASSERT_EQ(off.exit_code, 0) << off.Describe();
  EXPECT_NE(off.stdout_text.find("KVD web UI disabled"), std::string::npos) << off.Describe();
  // Compared with the values after install, webui.enabled is the one addition; port 9000 and
  // clusterAdmin are carried over from the previous revision.
  EXPECT_EQ(Helm({"get", "values", "crossplane"}),
            Json::parse(R"({"rbac":{"clusterAdmin":true},"webui":{"enabled":false,"port":9000}})"));
  EXPECT_EQ(Live("webui"), "false");
  auto on = sb_.Run({"kvd", "web-ui", "enable"});
  ASSERT_EQ(on.exit_code, 0) << on.Describe();
  EXPECT_NE(on.stdout_text.find("KVD web UI enabled"), std::string::npos) << on.Describe();
  EXPECT_EQ(Live("webui"), "true");
  EXPECT_EQ(Live("version"), "2.0.1-qo.1");
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"superseded", "superseded", "deployed"}));

  // A failed upgrade is rolled back; helm sees the failed revision and the
  // rollback's.
  kube_.OnRequest([](const fakekube::RequestInfo& req) -> std::optional<fakekube::Reply> {
    // Refuses just the creation of Services, which the `broken` chart alone contains. The handler
    // stays in place for the rest of the test, but the later 2.0.3 chart has no Service and is not
    // affected.
    if (req.verb == "create" && req.gvr.resource == "services") {
      return fakekube::Reply::Status(403, "Forbidden", "services are not allowed");
    }
    return std::nullopt;
  });
  auto up = sb_.Run({"kvd", "upgrade", "--bundle", Chart("2.0.2-qo.1", true), "--rollback"});
  EXPECT_EQ(up.exit_code, 1) << up.Describe();
  EXPECT_NE(up.stderr_text.find("failed upgrade was rolled back: "), std::string::npos) << up.Describe();
  // Revisions 1 to 3 are superseded, 4 is the failed upgrade and 5 the rollback, which is a new
  // revision and does not revive number 3.
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"superseded", "superseded", "superseded", "failed", "deployed"}));
  EXPECT_EQ(Live("version"), "2.0.1-qo.1");

  // The newest revision is now the rollback's, so this also shows that a release can be upgraded
  // again after a failed attempt.
  auto good = sb_.Run({"kvd", "upgrade", "--bundle", Chart("2.0.3-qo.1"), "--set", "rbac.clusterAdmin=false"});
  ASSERT_EQ(good.exit_code, 0) << good.Describe();
  EXPECT_NE(good.stdout_text.find("KVD upgraded to 2.0.3-qo.1"), std::string::npos) << good.Describe();
  EXPECT_EQ(Live("version"), "2.0.3-qo.1");
  EXPECT_EQ(Live("clusterAdmin"), "false");

  auto rm = sb_.Run({"kvd", "uninstall"});
  ASSERT_EQ(rm.exit_code, 0) << rm.Describe();
  // Compared whole, not searched: uninstall may print nothing else to stdout.
  EXPECT_EQ(rm.stdout_text, "KVD uninstalled\n");
  EXPECT_TRUE(Helm({"list"}).empty());
  EXPECT_EQ(Live("version"), "<none>");

  // Without a release there is nothing to switch or upgrade.
  auto none = sb_.Run({"kvd", "web-ui", "enable"});
  EXPECT_EQ(none.exit_code, 1) << none.Describe();
  EXPECT_NE(none.stderr_text.find("failed to get current KVD version: could not identify installed release for "
                                  "crossplane in namespace crossplane-system"),
            std::string::npos)
      << none.Describe();
}

// A new version whose pods never become ready fails the upgrade's wait,
// and --rollback returns the release to the version before.
TEST_F(KVDCmdTest, UpgradeWhosePodsNeverBecomeReadyIsRolledBack) {
  // A workload counts as ready unless its JSON contains "never-ready", which the image name of the
  // second chart brings in. The first chart's Deployment becomes ready, and so does the one that
  // the rollback restores.
  fakekube::Controllers controllers(kube_, {.ready = [](const Json& workload) {
    return workload.dump().find("never-ready") == std::string::npos;
  }});
  auto in = sb_.Run({"kvd", "install", "--bundle", Chart("2.0.1-qo.1", false, "example.org/crossplane:v2.0.1")});
  ASSERT_EQ(in.exit_code, 0) << in.Describe();
  // The upgrade fails only once its wait runs out, so a chart timeout of 5s keeps the test short.
  auto up = sb_.Run({.args = {"kvd", "upgrade", "--bundle", Chart("2.0.2-qo.1", false, "example.org/never-ready:v2.0.2"),
                              "--rollback"},
                     .env = {{"QO_CHART_TIMEOUT", "5s"}}});
  EXPECT_EQ(up.exit_code, 1) << up.Describe();
  EXPECT_NE(up.stderr_text.find("failed upgrade was rolled back: UPGRADE FAILED: resource not ready, name: "
                                "crossplane, kind: Deployment"),
            std::string::npos)
      << up.Describe();
  EXPECT_EQ(up.stdout_text.find("KVD upgraded"), std::string::npos) << up.Describe();
  Json history = Helm({"history", "crossplane"});
  // Install, failed upgrade and rollback. Entry 2 is revision 3, yet it carries the chart of
  // revision 1.
  ASSERT_EQ(history.size(), 3u) << history.dump();
  EXPECT_EQ(history[1]["status"], "failed");
  EXPECT_EQ(history[1]["chart"], "crossplane-2.0.2-qo.1");
  EXPECT_EQ(history[2]["status"], "deployed");
  EXPECT_EQ(history[2]["chart"], "crossplane-2.0.1-qo.1");
  EXPECT_EQ(history[2]["description"], "Rollback to 1");
  auto d = kube_.Get({"apps", "v1", "deployments"}, kNs, "crossplane");
  ASSERT_TRUE(d);
  // The history alone would not prove that the workload went back, so the image is read from the
  // live Deployment.
  EXPECT_EQ((*d)["spec"]["template"]["spec"]["containers"][0]["image"], "example.org/crossplane:v2.0.1");
  EXPECT_EQ(Live("version"), "2.0.1-qo.1");
}

// Here helm itself creates the release, with no qo involved, to show that qo can read, upgrade and
// remove what helm wrote.
TEST_F(KVDCmdTest, ReleasesHelmInstalledAreUpgradedAndUninstalled) {
  auto out = helm_.Run({"install", "crossplane", Chart("2.0.1-qo.1"), "-n", kNs, "--create-namespace",
                        "--set", "rbac.clusterAdmin=true", "--kubeconfig", sb_.Kubeconfig().string()});
  ASSERT_TRUE(out.ok) << out.stderr_text;

  auto up = sb_.Run({"kvd", "upgrade", "--bundle", Chart("2.0.2-qo.1"), "--set", "webui.enabled=false"});
  ASSERT_EQ(up.exit_code, 0) << up.Describe();
  EXPECT_EQ(Live("version"), "2.0.2-qo.1");
  EXPECT_EQ(Live("webui"), "false");
  // A plain upgrade does not reuse the values helm gave.
  EXPECT_EQ(Live("clusterAdmin"), "false");
  // Two entries show that qo added a revision to helm's release and did not start a history of its
  // own.
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"superseded", "deployed"}));

  auto rm = sb_.Run({"kvd", "uninstall"});
  ASSERT_EQ(rm.exit_code, 0) << rm.Describe();
  EXPECT_TRUE(Helm({"list"}).empty());
}

}  // namespace
}  // namespace qo::cmd::kvd
