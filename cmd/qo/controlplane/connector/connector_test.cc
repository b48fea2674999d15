// qo controlplane connector install and uninstall through the built program:
// the Lanyard release in fakekube read back by the real helm, the token
// made through the fake cloud API.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/chart/helm.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/fakecloud/sandbox.h"
#include "testing/fakekube/fakekube.h"
#include "testing/peer/peer.h"

namespace qo::cmd::connector {
namespace {

using Json = nlohmann::json;

// Runs the built program against a fake cluster and a fake cloud API that share one sandbox. The
// handlers record how many tokens were made and which were deleted, and the tests compare those
// records with what the command printed.
class ConnectorCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!helm_.Found()) {
      QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
    }
    ASSERT_TRUE(kube_.Start());
    // One test installs with `-n lanyard`, so that namespace has to exist beforehand.
    ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: lanyard}\n"));
    sb_.WriteFile("home/.kube/config", kube_.Kubeconfig());
    // The id 42 and the name alice come back in the checks: the id as the token's owner, the name
    // in the printed message.
    cloud_.Respond("GET", "/v1/self",
                   fakecloud::Reply::JSON(200, R"({"features":[],"user":{"id":42,"username":"alice"}})"));
    // Numbers each token by the call that made it: the first gets the id 00000001-... and the text
    // jwt-1, so a test can tell which token was installed or deleted.
    cloud_.Route("POST", "/v1/tokens", [this](const fakecloud::Call&) {
      ++made_;
      return fakecloud::Reply::JSON(
          201, fmt::format(R"({{"data":{{"type":"tokens","id":"0000000{}-0000-0000-0000-000000000000",)"
                           R"("attributes":{{"name":"x"}},"meta":{{"jwt":"jwt-{}"}}}}}})",
                           made_, made_));
    });
    cloud_.Route("DELETE", "/v1/tokens/{id}", [this](const fakecloud::Call& c) {
      deleted_.push_back(c.Var("id"));
      return fakecloud::Reply::Empty(204);
    });
    ASSERT_TRUE(cloud_.Start());
    fakecloud::Connect(sb_, cloud_);
    fakecloud::WriteProfile(sb_, {.organization = "acme"});
    // The path /v1 is there to be cut off: the installed host value must end at the port.
    sb_.SetEnv("OVERRIDE_PROXY_ENDPOINT", "https://proxy.test:8443/v1");
    // A minimal chart with a single ConfigMap. Creating that ConfigMap is the request the
    // failed-install test refuses.
    auto chart = testing_chart::Package(
        helm_, dir_.str(), "lanyard", "0.8.0", "mcp: {}\nreplicas: 1\n",
        {{"mcp.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: lanyard-mcp\ndata:\n"
                      "  name: {{ .Values.mcp.name | quote }}\n"}});
    ASSERT_TRUE(chart) << chart.error().Message();
    chart_ = *chart;
  }

  // `helm get values` reports the values supplied at install and leaves out chart defaults, so
  // tests can compare the whole object. On an error the test is marked failed and null is
  // returned.
  Json Values(const std::string& ns) {
    auto v = testing_chart::HelmJSON(helm_, {"get", "values", "lanyard"}, ns, sb_.Kubeconfig().string());
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : Json();
  }

  // Adds one for each recorded request whose method matches and whose path starts with the prefix.
  int Calls(const std::string& method, const std::string& prefix) {
    int n = 0;
    for (const auto& r : cloud_.Requests()) n += r.method == method && r.path.starts_with(prefix);
    return n;
  }

  peer::TempDir dir_{"qo-connector"};
  testing_chart::Helm helm_;
  fakekube::FakeKube kube_;
  fakecloud::FakeCloud cloud_;
  cmdtest::Sandbox sb_;
  std::string chart_;
  int made_ = 0;
  std::vector<std::string> deleted_;
};

TEST_F(ConnectorCmdTest, InstallMakesATokenOnceAndUninstallRemovesTheRelease) {
  // The file sets one key inside mcp and one outside it, to show that the first is overwritten and
  // the second survives.
  sb_.WriteFile("params.yaml", "mcp:\n  host: https://elsewhere\nreplicas: 3\n");
  auto r = sb_.Run({"controlplane", "connector", "install", "my-ctp", "claims", "--bundle", chart_,
                    "--control-plane-secret", "my-secret", "-f", (sb_.Root() / "params.yaml").string()});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("Creating an API token for the user alice. This token will be used to authenticate "
                               "the cluster.\nCreated a token named claims.\n"),
            std::string::npos)
      << r.Describe();
  EXPECT_NE(r.stdout_text.find("Connected to the control plane my-ctp.\nSee available APIs with the following "
                               "command: \n\n$ kubectl api-resources\n"),
            std::string::npos)
      << r.Describe();
  // The whole mcp map is the generated one; the cluster name is the
  // namespace argument.
  EXPECT_EQ(Values("kube-system"), Json::parse(R"({"replicas":3,"mcp":{"account":"acme","name":"my-ctp",
      "namespace":"claims","host":"https://proxy.test:8443","token":"jwt-1",
      "secret":{"name":"my-secret","provision":false}}})"));
  auto created = cloud_.Requests();
  ASSERT_EQ(Calls("POST", "/v1/tokens"), 1);
  // The recorded requests include the account lookup as well, so everything but the POST is
  // skipped.
  for (const auto& req : created) {
    if (req.method != "POST") continue;
    EXPECT_EQ(Json::parse(req.body), Json::parse(R"({"data":{"type":"tokens","attributes":{"name":"claims"},
        "relationships":{"Owner":{"data":{"type":"users","id":"42"}}}}})"));
  }

  // A second install stops at the release, before any token is made.
  auto again = sb_.Run({"controlplane", "connector", "install", "my-ctp", "claims", "--bundle", chart_});
  EXPECT_EQ(again.exit_code, 1) << again.Describe();
  EXPECT_NE(again.stderr_text.find("chart already installed with version 0.8.0"), std::string::npos)
      << again.Describe();
  // The count still stands at one from the first install. Nothing may be deleted either, as the
  // installed release is using that token.
  EXPECT_EQ(Calls("POST", "/v1/tokens"), 1);
  EXPECT_TRUE(deleted_.empty());

  auto rm = sb_.Run({"controlplane", "connector", "uninstall", "claims"});
  ASSERT_EQ(rm.exit_code, 0) << rm.Describe();
  EXPECT_NE(rm.stdout_text.find("Lanyard uninstalled"), std::string::npos) << rm.Describe();
  // Helm itself is asked, so this shows the release is gone from the cluster and not merely
  // reported as removed.
  auto list = testing_chart::HelmJSON(helm_, {"list"}, "kube-system", sb_.Kubeconfig().string());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty()) << list->dump();
}

TEST_F(ConnectorCmdTest, AFailedInstallDeletesTheTokenItMade) {
  // Refuses only the creation of ConfigMaps; nullopt leaves other requests to the fake's normal
  // handling. The release lookup therefore passes and a token is made before the chart fails.
  kube_.OnRequest([](const fakekube::RequestInfo& req) -> std::optional<fakekube::Reply> {
    if (req.verb == "create" && req.gvr.resource == "configmaps") {
      return fakekube::Reply::Status(403, "Forbidden", "configmaps are not allowed");
    }
    return std::nullopt;
  });
  auto r = sb_.Run({"controlplane", "connector", "install", "my-ctp", "claims", "--bundle", chart_,
                    "--cluster-name", "app-1"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.stderr_text.find("configmaps are not allowed"), std::string::npos) << r.Describe();
  // Checked first, because the deleted id below is that of token number 1.
  ASSERT_EQ(made_, 1);
  EXPECT_EQ(deleted_, (std::vector<std::string>{"00000001-0000-0000-0000-000000000000"}));
}

TEST_F(ConnectorCmdTest, AGivenTokenNeedsNoCloudAndAnotherNamespaceIsUninstalledByName) {
  auto r = sb_.Run({"controlplane", "connector", "install", "my-ctp", "claims", "--bundle", chart_, "--token",
                    "given", "-n", "lanyard"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text.find("Creating an API token"), std::string::npos) << r.Describe();
  // Not even the account lookup is made, since GetToken returns a given token before its first
  // cloud call.
  EXPECT_TRUE(cloud_.Requests().empty());
  EXPECT_EQ(Values("lanyard")["mcp"]["token"], "given");

  // The namespace flag has to be repeated: the release is looked up in the installation namespace,
  // which is kube-system in the test without the flag.
  auto rm = sb_.Run({"controlplane", "connector", "uninstall", "claims", "-n", "lanyard"});
  ASSERT_EQ(rm.exit_code, 0) << rm.Describe();
  auto list = testing_chart::HelmJSON(helm_, {"list"}, "lanyard", sb_.Kubeconfig().string());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty()) << list->dump();
}

}  // namespace
}  // namespace qo::cmd::connector
