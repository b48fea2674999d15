/*
 * Tests a FakeSpace from the outside, through real clients of the hub and of two control planes.
 * It first reads what the hub publishes, then writes an object through one control plane and looks
 * for it in the other stores to show that they are separate.
 */
#include "testing/fakekube/space.h"

#include <gtest/gtest.h>

#include "testing/fakekube/client.h"

namespace qo::fakekube {
namespace {

const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const kube::GroupVersionResource kNamespaces{"", "v1", "namespaces"};

// Appending the path to the host puts every request of the client below it; an empty path
// addresses the hub itself. The token is fixed, so the space under test must be created with
// "secret".
kube::Client ClientAt(const FakeSpace& space, const std::string& path) {
  kubeconfig::RestConfig rc = RestConfigFor(space.Hub());
  rc.host += path;
  rc.bearer_token = "secret";
  auto c = kube::Client::New(rc);
  EXPECT_TRUE(c) << c.error().Message();
  return std::move(*c);
}

TEST(FakeSpaceTest, PublishesItsIngressAndServesEachControlPlaneFromItsOwnStore) {
  FakeSpace space({.token = "secret"});
  ASSERT_TRUE(space.Start());
  ASSERT_TRUE(space.AddGroup("team"));
  auto ctp1 = space.AddControlPlane("team", "ctp1");
  ASSERT_TRUE(ctp1) << ctp1.error().Message();
  ASSERT_TRUE(space.AddControlPlane("team", "ctp2"));

  kube::Client hub = ClientAt(space, "");
  auto cm = hub.Get(ctx::Background(), kConfigMaps, "morvane-system", "ingress-public");
  ASSERT_TRUE(cm) << cm.error().Message();
  EXPECT_EQ((*cm)["data"]["ingress-host"], space.Host());
  EXPECT_EQ((*cm)["data"]["ingress-ca"], space.Hub().CAPEM());
  auto groups = hub.List(ctx::Background(), kNamespaces, "", {.label_selector = "spaces.morvane.io/group=true"});
  ASSERT_TRUE(groups) << groups.error().Message();
  // The hub also holds the unlabelled namespace "morvane-system", so a count of one shows that the
  // label selector is applied.
  ASSERT_EQ((*groups)["items"].size(), 1u);
  EXPECT_EQ((*groups)["items"][0]["metadata"]["name"], "team");
  auto ctps = hub.List(ctx::Background(), {"spaces.morvane.io", "v1beta1", "controlplanes"}, "team");
  ASSERT_TRUE(ctps) << ctps.error().Message();
  EXPECT_EQ((*ctps)["items"].size(), 2u);

  kube::Client one = ClientAt(space, FakeSpace::ControlPlanePath("team", "ctp1"));
  json::Value obj = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "only-in-ctp1"}}}};
  ASSERT_TRUE(one.Create(ctx::Background(), kConfigMaps, "default", obj));
  // The object was created over HTTP and is looked up directly in the stores, which shows that the
  // mounted path leads to ctp1's server and that the hub keeps no copy.
  EXPECT_TRUE((*ctp1)->Get({"", "v1", "configmaps"}, "default", "only-in-ctp1"));
  EXPECT_FALSE(space.Hub().Get({"", "v1", "configmaps"}, "default", "only-in-ctp1"));
  kube::Client two = ClientAt(space, FakeSpace::ControlPlanePath("team", "ctp2"));
  auto missing = two.Get(ctx::Background(), kConfigMaps, "default", "only-in-ctp1");
  ASSERT_FALSE(missing);
  // The kind of error matters: a refused token or a wrong path prefix would also make the Get
  // fail, but would say nothing about the store.
  EXPECT_TRUE(kube::IsNotFound(missing.error()));
  // A control plane's namespaces are its own: it has no groups.
  auto inner = one.List(ctx::Background(), kNamespaces, "");
  ASSERT_TRUE(inner) << inner.error().Message();
  // Just the absence of "team" is checked, whatever namespaces a new control plane starts with.
  for (const auto& ns : (*inner)["items"]) EXPECT_NE(ns["metadata"]["name"], "team");
}

}  // namespace
}  // namespace qo::fakekube
