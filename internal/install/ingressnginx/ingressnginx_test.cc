// The ingress-nginx values, and the prerequisite's install against fakekube
// with an ingress-nginx-shaped chart from a test registry, read back by helm.
#include "internal/install/ingressnginx/ingressnginx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/install/helm/installer.h"
#include "testing/chart/helm.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/controllers.h"
#include "testing/fakekube/fakekube.h"
#include "testing/kind/kind.h"
#include "testing/peer/peer.h"
#include "testing/registry/registry.h"

namespace qo::ingressnginx {
namespace {

TEST(GetValuesTest, ServiceTypes) {
  // The expected text lists the extraArgs keys in another order than GetValues adds them: key
  // order does not count in the comparison, while the order of the tolerations array does.
  install::Values node_port = GetValues("NodePort");
  EXPECT_EQ(node_port, install::Values::parse(R"({"controller":{
    "updateStrategy":{"type":"RollingUpdate","rollingUpdate":{"maxUnavailable":1}},
    "hostPort":{"enabled":true},
    "terminationGracePeriodSeconds":0,
    "watchIngressWithoutClass":true,
    "tolerations":[
      {"key":"node-role.kubernetes.io/master","operator":"Equal","effect":"NoSchedule"},
      {"key":"node-role.kubernetes.io/control-plane","operator":"Equal","effect":"NoSchedule"}],
    "extraArgs":{"publish-status-address":"localhost","enable-ssl-passthrough":"true"},
    "nodeSelector":{"ingress-ready":"true"},
    "service":{"type":"NodePort"},
    "publishService":{"enabled":false}}})"));
  // A load balancer differs in four keys only.
  install::Values lb = GetValues("LoadBalancer");
  install::Values expected = node_port;
  expected["controller"]["extraArgs"] = {{"enable-ssl-passthrough", "true"}};
  // The key must be present and null. Leaving it out would not compare equal, and helm reads a
  // null as removing the chart's default.
  expected["controller"]["nodeSelector"] = nullptr;
  expected["controller"]["service"]["type"] = "LoadBalancer";
  expected["controller"]["publishService"]["enabled"] = true;
  EXPECT_EQ(lb, expected);
  // The comparison is exact.
  install::Values lower = GetValues("loadbalancer");
  expected = node_port;
  // The unknown spelling is passed on unchanged as the service type, while everything else follows
  // the host port form.
  expected["controller"]["service"]["type"] = "loadbalancer";
  EXPECT_EQ(lower, expected);
}

// The code under test gets its connection from the fake server directly. The kubeconfig file is
// for the helm program, which reads the results back.
class IngressNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kube_.RegisterClusterKinds();
    ASSERT_TRUE(kube_.Start());
    ASSERT_TRUE(kube_.WriteKubeconfig(dir_.Path("kubeconfig")));
  }
  peer::TempDir dir_{"qo-ingress"};
  fakekube::FakeKube kube_;
  testing_chart::Helm helm_;
};

TEST_F(IngressNginxTest, AnyIngressClassCountsAsInstalled) {
  // Nothing listens at this address, yet New succeeds: creating the manager does not contact the
  // repository.
  auto nginx = New(fakekube::RestConfigFor(kube_), "NodePort", "oci://127.0.0.1:1/none");
  ASSERT_TRUE(nginx) << nginx.error().Message();
  EXPECT_EQ((*nginx)->GetName(), "ingress-nginx");
  EXPECT_EQ(*(*nginx)->IsInstalled(), false);
  // A class of a different controller, to show that the check does not look at the name or the
  // controller.
  ASSERT_TRUE(kube_.Seed("apiVersion: networking.k8s.io/v1\nkind: IngressClass\nmetadata: {name: traefik}\n"
                         "spec: {controller: traefik.io/ingress-controller}\n"));
  EXPECT_EQ(*(*nginx)->IsInstalled(), true);
  // Nothing is installed (the repository could not even be reached).
  ASSERT_TRUE((*nginx)->Install());
  // The namespace is the first thing an install writes, so its absence shows that Install returned
  // before changing the cluster.
  EXPECT_FALSE(kube_.Get({"", "v1", "namespaces"}, "", "ingress-nginx"));
}

TEST_F(IngressNginxTest, InstallWaitsForTheController) {
  if (!helm_.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  QO_REQUIRE_REGISTRY(reg, {});
  auto archive = kind::PackageIngressChart(helm_, dir_.Path("charts"));
  ASSERT_TRUE(archive) << archive.error().Message();
  auto pushed = helm_.Run({"push", *archive, "oci://" + reg->Host() + "/ingress", "--plain-http"});
  ASSERT_TRUE(pushed.ok) << pushed.stderr_text;
  // An existing namespace does not stop the install.
  ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: ingress-nginx}\n"));
  // New passes no cache folder, so the per-user default applies. Pointing HOME at the temporary
  // folder keeps the real cache out of the test, and has to happen before New.
  peer::ScopedEnv home("HOME", dir_.Path("home"));
  auto nginx = New(fakekube::RestConfigFor(kube_), "LoadBalancer", "oci://" + reg->Host() + "/ingress");
  ASSERT_TRUE(nginx) << nginx.error().Message();
  (*nginx)->poll = std::chrono::milliseconds(10);
  // The controller's pods become ready once the install has been waiting
  // for them.
  std::atomic<bool> started{false};
  // The flag is read by the controllers and set from another thread, hence the atomic. Until it is
  // set, no pod counts as ready.
  fakekube::Controllers controllers(kube_, {.ready = [&](const json::Value&) { return started.load(); }});
  std::atomic<int> reads{0};
  std::thread starter;
  kube_.AfterRequest([&](const fakekube::RequestInfo& info, int) {
    // Only reads of the controller Deployment are counted. The test for exactly 2 lets this run
    // once; a second assignment to a running std::thread would end the program.
    if (info.verb == "get" && info.name == "ingress-nginx-controller" && ++reads == 2) {
      // The rollout runs on its own thread, so the request callback returns at once.
      starter = std::thread([&] {
        started = true;
        controllers.Rollout({"apps", "v1", "deployments"}, "ingress-nginx", "ingress-nginx-controller");
      });
    }
  });
  auto installed = (*nginx)->Install();
  // Comes before the assertion: a failed ASSERT returns, and destroying a thread that was not
  // joined ends the program. It may never have been started, hence the check.
  if (starter.joinable()) starter.join();
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_GE(reads.load(), 2);
  auto list = helm_.Run({"list", "-n", "ingress-nginx", "--kubeconfig", dir_.Path("kubeconfig")});
  ASSERT_TRUE(list.ok) << list.stderr_text;
  // The chart version was packaged separately from kVersion, so this also shows that the two
  // agree.
  EXPECT_NE(list.stdout_text.find("ingress-nginx-4.12.1"), std::string::npos) << list.stdout_text;
  auto values = helm_.Run({"get", "values", "ingress-nginx", "-n", "ingress-nginx", "-o", "json", "--kubeconfig",
                           dir_.Path("kubeconfig")});
  ASSERT_TRUE(values.ok) << values.stderr_text;
  // Helm returns the values stored with the release, so nothing was lost or added on the way,
  // including the null nodeSelector.
  EXPECT_EQ(install::Values::parse(values.stdout_text), GetValues("LoadBalancer"));
}

TEST_F(IngressNginxTest, WaitEndsAtItsBound) {
  ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: ingress-nginx}\n"));
  // No controllers run in this test, so nothing ever reports replicas of this Deployment as ready
  // and the wait can only run out.
  ASSERT_TRUE(kube_.Seed("apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: ingress-nginx-controller, "
                         "namespace: ingress-nginx}\nspec: {replicas: 2}\n"));
  // An install that does nothing and succeeds, so only the wait is tested, without a registry or
  // helm.
  struct Installed : install::Manager {
    Result<std::string> GetCurrentVersion() override { return Fail("none"); }
    Status Install(std::string_view, const install::Values&, const std::vector<install::Option>&) override { return Ok(); }
    Status Uninstall() override { return Ok(); }
    Status Upgrade(std::string_view, const install::Values&, const std::vector<install::UpgradeOption>&) override {
      return Ok();
    }
  };
  // Filled by hand instead of through New, to put the stub in place of the chart manager.
  IngressNginx nginx;
  nginx.mgr = std::make_unique<Installed>();
  nginx.kclient = fakekube::ClientFor(kube_);
  nginx.poll = std::chrono::milliseconds(10);
  // With a check every 10 ms this still allows many rounds, and the test ends after about a
  // second.
  nginx.wait_limit = std::chrono::seconds(1);
  // No IngressClass is seeded, so Install does not return early. The seeded namespace makes its
  // create fail as already existing, which is accepted, and the wait is reached.
  auto r = nginx.Install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "timed out waiting for the ingress-nginx-controller Deployment in namespace ingress-nginx to be ready");
}

}  // namespace
}  // namespace qo::ingressnginx
