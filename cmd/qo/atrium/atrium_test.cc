// qo alpha atrium install, open and uninstall through the built program
// against fakekube, the release read back by the real helm.
#include <gtest/gtest.h>

#include "testing/chart/helm.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/fakekube.h"
#include "testing/peer/peer.h"

namespace qo::cmd::atrium {
namespace {

using Json = nlohmann::json;

// Gives each test its own fake cluster, sandbox and chart folder, so releases and routes do not
// carry over from one test to the next.
class AtriumCmdTest : public ::testing::Test {
 protected:
  // The HTTPRoute definition is seeded because it is a custom resource, not one built into
  // Kubernetes. The kubeconfig goes to the sandbox home's usual place, so the commands find the
  // fake cluster without a flag.
  void SetUp() override {
    ASSERT_TRUE(kube_.Start());
    ASSERT_TRUE(kube_.Seed(fakekube::CRD({.group = "gateway.networking.k8s.io", .kind = "HTTPRoute",
                                          .namespaced = true})));
    sb_.WriteFile("home/.kube/config", kube_.Kubeconfig());
  }

  // `spec` is put in as YAML flow text, such as "{hostnames: []}", which lets a case give a list,
  // a plain text or no host names.
  std::string Route(const std::string& spec) {
    return "apiVersion: gateway.networking.k8s.io/v1\nkind: HTTPRoute\nmetadata: {name: atrium-webui, namespace: "
           "morvane-system}\nspec: " +
           spec + "\n";
  }

  peer::TempDir dir_{"qo-atrium"};
  testing_chart::Helm helm_;
  fakekube::FakeKube kube_;
  cmdtest::Sandbox sb_;
};

// Takes one chart through install, a refused second install, uninstall, and an install with a
// parameters file. The steps share one cluster and depend on their order.
TEST_F(AtriumCmdTest, InstallWithDemoValuesAndUninstall) {
  if (!helm_.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  // The chart's own default is demo off, so a true value in the release can come only from the
  // command's defaults. The config map shows what the templates saw.
  auto chart = testing_chart::Package(
      helm_, dir_.str(), "atrium", "1.0.0", "global: {demo: {enabled: false}, region: eu}\n",
      {{"cm.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: atrium}\ndata:\n"
                   "  demo: {{ .Values.global.demo.enabled | quote }}\n"}});
  ASSERT_TRUE(chart) << chart.error().Message();
  // Uses EXPECT because ASSERT needs a function returning void. On failure the null JSON makes the
  // caller's comparison fail as well.
  auto values = [&] {
    auto v = testing_chart::HelmJSON(helm_, {"get", "values", "atrium"}, "morvane-system", sb_.Kubeconfig().string());
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : Json();
  };

  auto r = sb_.Run({"alpha", "atrium", "install", "--bundle", *chart});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("Atrium 1.0.0 installed"), std::string::npos) << r.Describe();
  // Helm reports the supplied values only, so the chart's "region: eu" is not expected here.
  EXPECT_EQ(values(), Json::parse(R"({"global":{"demo":{"enabled":true}}})"));

  // The release is still there, so the same install must fail and name the installed version.
  auto again = sb_.Run({"alpha", "atrium", "install", "--bundle", *chart});
  EXPECT_EQ(again.exit_code, 1) << again.Describe();
  EXPECT_NE(again.stderr_text.find("chart already installed with version 1.0.0"), std::string::npos)
      << again.Describe();

  auto rm = sb_.Run({"alpha", "atrium", "uninstall"});
  ASSERT_EQ(rm.exit_code, 0) << rm.Describe();
  // An empty list shows the release is gone, which also clears the way for the next install.
  auto list = testing_chart::HelmJSON(helm_, {"list"}, "morvane-system", sb_.Kubeconfig().string());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty()) << list->dump();

  // A file's global subtree replaces the default whole: demo mode is off.
  sb_.WriteFile("params.yaml", "global:\n  region: us\n");
  auto file = sb_.Run({"alpha", "atrium", "install", "--bundle", *chart, "-f", (sb_.Root() / "params.yaml").string()});
  ASSERT_EQ(file.exit_code, 0) << file.Describe();
  EXPECT_EQ(values(), Json::parse(R"({"global":{"region":"us"}})"));
  // The supplied values no longer mention demo, so the chart's own false shows through in the
  // rendered config map.
  auto cm = kube_.Get({"", "v1", "configmaps"}, "morvane-system", "atrium");
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)["data"]["demo"], "false");

  sb_.WriteFile("bad.yaml", "global: [1\n");
  // The unclosed bracket fails while the hook loads the values, before Apply runs, so the error is
  // about the file and not about the release still installed.
  auto bad = sb_.Run({"alpha", "atrium", "install", "--bundle", *chart, "-f", (sb_.Root() / "bad.yaml").string()});
  EXPECT_EQ(bad.exit_code, 1) << bad.Describe();
  EXPECT_NE(bad.stderr_text.find("unable to parse parameters file"), std::string::npos) << bad.Describe();
}

// Version errors come from Validate and exit with 80, while failures of the commands' own work
// exit with 1.
TEST_F(AtriumCmdTest, VersionsAndTheWebUIRoute) {
  auto v = sb_.Run({"alpha", "atrium", "install", "--version", "v1.0.0"});
  EXPECT_EQ(v.exit_code, 80) << v.Describe();
  EXPECT_NE(v.stderr_text.find("versions should not start with a v: v1.0.0"), std::string::npos) << v.Describe();
  auto short_version = sb_.Run({"alpha", "atrium", "install", "--version", "1.0"});
  EXPECT_EQ(short_version.exit_code, 80) << short_version.Describe();
  EXPECT_NE(short_version.stderr_text.find("unable to parse version 1.0: "), std::string::npos)
      << short_version.Describe();

  // No route has been seeded yet, so this reaches the not-found branch of WebUIHostname.
  auto missing = sb_.Run({"alpha", "atrium", "open", "--no-browser"});
  EXPECT_EQ(missing.exit_code, 1) << missing.Describe();
  EXPECT_NE(missing.stderr_text.find("HTTPRoute \"atrium-webui\" not found in namespace \"morvane-system\". Verify "
                                     "your kubeconfig is pointing at a cluster where Atrium is installed (run `qo "
                                     "alpha atrium install`)"),
            std::string::npos)
      << missing.Describe();

  // The routes seeded below live in this namespace.
  ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: morvane-system}\n"));
  struct Case {
    std::string spec;
    int status;
    std::string text;
  };
  // In order: the first of two hosts wins, a spec without host names, an empty list, and a plain
  // text where a list is expected.
  const std::vector<Case> cases = {
      {"{hostnames: [atrium.example.test, other.example.test]}", 0,
       "Atrium is available at: https://atrium.example.test\n"},
      {"{rules: []}", 1, "atrium-webui HTTPRoute has no hostnames"},
      {"{hostnames: []}", 1, "atrium-webui HTTPRoute has no hostnames"},
      {"{hostnames: atrium.example.test}", 1, "failed to read hostnames from atrium-webui HTTPRoute"},
  };
  // The route of the previous case is removed first; the result is ignored because the first pass
  // has none to remove.
  for (const auto& c : cases) {
    (void)kube_.Remove({"gateway.networking.k8s.io", "v1", "httproutes"}, "morvane-system", "atrium-webui");
    auto put = kube_.Seed(Route(c.spec));
    ASSERT_TRUE(put) << put.error().Message();
    auto r = sb_.Run({"alpha", "atrium", "open", "--no-browser"});
    EXPECT_EQ(r.exit_code, c.status) << c.spec << "\n" << r.Describe();
    // The address is expected on standard output and errors on standard error.
    EXPECT_NE((c.status == 0 ? r.stdout_text : r.stderr_text).find(c.text), std::string::npos)
        << c.spec << "\n" << r.Describe();
  }
}

}  // namespace
}  // namespace qo::cmd::atrium
