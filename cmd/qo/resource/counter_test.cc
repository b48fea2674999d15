/*
 * Runs Counter against a fake Kubernetes API server that the fixture starts before each test.
 * Tests seed CRDs with a chosen owner, add objects as YAML, and call the fixture's Count, which
 * builds a new Counter each time. The key and class rules are checked separately by passing parsed
 * JSON straight to the free functions.
 */
#include "cmd/qo/resource/counter.h"

#include <gtest/gtest.h>

#include "testing/fakekube/client.h"
#include "testing/fakekube/fakekube.h"

namespace qo::cmd::resourcecmd {
namespace {

class CounterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kube_.Start()); }

  // A CRD owned by `owner_kind` of `owner_api`.
  void AddCRD(const std::string& kind, const std::string& owner_api, const std::string& owner_kind,
              std::vector<std::string> categories = {}, bool namespaced = false) {
    // The CRD is stored first and its owner reference is written in a second step, which has to
    // find it by name.
    ASSERT_TRUE(kube_.Seed(fakekube::CRD(
        {.group = "ex.org", .kind = kind, .namespaced = namespaced, .categories = std::move(categories)})));
    std::string name;
    // Builds the CRD's name from the lower-case kind, an "s" and the group: Bucket becomes
    // buckets.ex.org. The cast to unsigned char is needed because tolower is undefined for
    // negative values.
    for (char c : kind) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    name += "s.ex.org";
    auto r = kube_.Mutate({"apiextensions.k8s.io", "v1", "customresourcedefinitions"}, "", name, [&](json::Value& crd) {
      crd["metadata"]["ownerReferences"] =
          json::Value::array({json::Value{{"apiVersion", owner_api}, {"kind", owner_kind}, {"name", "owner"}, {"uid", "u"}}});
    });
    ASSERT_TRUE(r) << r.error().Message();
  }

  void Add(const std::string& yaml) { ASSERT_TRUE(kube_.Seed(yaml)); }

  Result<ResourceCounts> Count() {
    auto counter = Counter::New(fakekube::RestConfigFor(kube_));
    if (!counter) return Fail(counter.error());
    return counter->Count(ctx::Background());
  }

  fakekube::FakeKube kube_;
};

// With no CRDs seeded the count must succeed with zeros rather than fail.
TEST_F(CounterTest, ClusterWithoutCrossplaneCountsNothing) {
  auto c = Count();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*c, ResourceCounts{});
}

TEST_F(CounterTest, EachResourceCountsOnce) {
  AddCRD("Bucket", "pkg.crossplane.io/v1", "ProviderRevision");
  AddCRD("ProviderConfig", "pkg.crossplane.io/v1", "ProviderRevision");
  AddCRD("XStore", "apiextensions.crossplane.io/v1", "CompositeResourceDefinition");
  // Same owner as XStore; the "claim" category alone makes it a claim. It is namespaced because s1
  // lives in a namespace.
  AddCRD("Store", "apiextensions.crossplane.io/v1", "CompositeResourceDefinition", {"claim"}, true);
  // x1 keeps its references under spec.crossplane and x2 directly under spec, so both places are
  // read. s1 has an empty spec and adds only itself.
  Add(R"(
apiVersion: ex.org/v1
kind: Bucket
metadata: {name: b1}
---
apiVersion: ex.org/v1
kind: Bucket
metadata: {name: b2}
---
apiVersion: ex.org/v1
kind: ProviderConfig
metadata: {name: default}
---
apiVersion: ex.org/v1
kind: XStore
metadata: {name: x1}
spec:
  crossplane:
    resourceRefs:
    - {apiVersion: ex.org/v1, kind: Bucket, name: b1}
    - {apiVersion: ex.org/v1, kind: Bucket, name: b3}
    - {apiVersion: ex.org/v1, kind: Bucket}
---
apiVersion: ex.org/v1
kind: XStore
metadata: {name: x2}
spec:
  resourceRefs:
  - {apiVersion: ex.org/v1, kind: Bucket, name: b3}
---
apiVersion: ex.org/v1
kind: Store
metadata: {name: s1, namespace: default}
spec: {}
)");
  auto c = Count();
  ASSERT_TRUE(c) << c.error().Message();
  // b1 is counted as managed (its CRD is listed first); b3, referenced twice,
  // is composed once; the reference without a name and the ProviderConfig
  // count nothing.
  EXPECT_EQ(c->ManagedResources, 2);
  EXPECT_EQ(c->CompositeResources, 2);
  EXPECT_EQ(c->CompositeResourceClaims, 1);
  EXPECT_EQ(c->ComposedResources, 1);
  // Two buckets, two composites, one claim and b3 make 2 + 2 + 1 + 1 = 6.
  EXPECT_EQ(c->TotalResources, 6);
}

TEST_F(CounterTest, KeysAndClasses) {
  auto obj = json::Parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","namespace":"n"}})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(CreateResourceKey(*obj), "v1/ConfigMap:n/a");
  (*obj)["metadata"].erase("namespace");
  EXPECT_EQ(CreateResourceKey(*obj), "v1/ConfigMap:a");
  // The string "junk" is not an object and must be skipped without ending the loop, so the entry
  // after it still gives a key.
  auto refs = json::Parse(R"({"spec":{"resourceRefs":[{"apiVersion":"v1","kind":"K","name":"x","namespace":"n"},
      "junk",{"apiVersion":"v1","kind":"K","name":"y"}]}})");
  ASSERT_TRUE(refs);
  EXPECT_EQ(ExtractComposedResourceKeys(*refs), (std::vector<std::string>{"v1/K:n/x", "v1/K:y"}));
  // The first owner matches nothing and the search goes on to the second. That one would make the
  // CRD managed if its kind were not ClusterProviderConfig.
  auto crd = json::Parse(R"({"metadata":{"ownerReferences":[{"apiVersion":"v1","kind":"Other"},
      {"apiVersion":"pkg.crossplane.io/v1","kind":"ProviderRevision"}]},"spec":{"names":{"kind":"ClusterProviderConfig"}}})");
  ASSERT_TRUE(crd);
  EXPECT_EQ(ClassifyCRD(*crd), CRDClass::kNone);
}

TEST_F(CounterTest, ListFailuresNameTheCRD) {
  AddCRD("Bucket", "pkg.crossplane.io/v1", "ProviderRevision");
  // Count lists the CRDs before anything else, so the failure hits that request and the Bucket
  // objects are never listed.
  kube_.FailNext(500, "InternalError", "boom", "list");
  auto first = Count();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "cannot list CRDs: boom");
}

}  // namespace
}  // namespace qo::cmd::resourcecmd
