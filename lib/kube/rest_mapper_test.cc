/*
 * Checks that a REST mapper turns kinds, command-line resource names and short names into full
 * group, version and resource triples, and that it answers from cached discovery data. Each test
 * gets its own running fake API server with one custom resource installed. The mapper asks the
 * CachedDiscovery, which asks the server; the fixture keeps a handle on the discovery object, so
 * tests can count requests and call it directly.
 */
#include "lib/kube/rest_mapper.h"

#include <gtest/gtest.h>

#include "testing/fakekube/client.h"

namespace qo::kube {
namespace {

// The versions are listed with v1alpha1 first, yet the tests expect v1 to be preferred, so the
// order in the definition must not decide the result.
const std::string kWidgets = fakekube::CRD(
    {.group = "example.org", .kind = "Widget", .short_names = {"wd"}, .versions = {"v1alpha1", "v1"}});
// Left out of SetUp so that the caching test can add it after discovery has already run.
const std::string kGadgets =
    fakekube::CRD({.group = "example.org", .kind = "Gadget", .namespaced = true, .short_names = {"gd"}});

class RESTMapperTest : public ::testing::Test {
 protected:
  // The server has to run before a client is made for it, and the widgets are seeded before the
  // first lookup so that the first discovery sees them. A failed ASSERT here keeps the test body
  // from running.
  void SetUp() override {
    ASSERT_TRUE(kube_.Start());
    ASSERT_TRUE(kube_.Seed(kWidgets));
    discovery_ = std::make_shared<CachedDiscovery>(fakekube::ClientFor(kube_));
    mapper_ = std::make_unique<RESTMapper>(discovery_);
  }

  // Members are destroyed in reverse order, so the mapper and the discovery go before the server
  // they talk to.
  fakekube::FakeKube kube_;
  std::shared_ptr<CachedDiscovery> discovery_;
  std::unique_ptr<RESTMapper> mapper_;
  ctx::Ctx ctx_;
};

TEST_F(RESTMapperTest, KindsToResources) {
  struct Case {
    GroupKind gk;
    std::vector<std::string> versions;
    std::string want_gvr;  // "group/version/resource", or the error
    bool namespaced = false;
  };
  // Core kinds have an empty group, hence the leading slash in "/v1/configmaps". With {"v9",
  // "v1alpha1"} the unserved v9 is passed over and v1alpha1 is chosen, although v1 is the answer
  // when no version is given. The error wording depends on whether no version, one or several were
  // asked for.
  const Case cases[] = {
      {{"", "ConfigMap"}, {}, "/v1/configmaps", true},
      {{"apps", "Deployment"}, {}, "apps/v1/deployments", true},
      {{"", "Namespace"}, {}, "/v1/namespaces", false},
      {{"example.org", "Widget"}, {}, "example.org/v1/widgets", false},
      {{"example.org", "Widget"}, {"v1alpha1"}, "example.org/v1alpha1/widgets", false},
      {{"example.org", "Widget"}, {"v9", "v1alpha1"}, "example.org/v1alpha1/widgets", false},
      {{"example.org", "Widget"}, {"v2"}, "no matches for kind \"Widget\" in version \"example.org/v2\""},
      {{"example.org", "Widget"}, {"v2", "v3"},
       "no matches for kind \"Widget\" in versions [\"example.org/v2\" \"example.org/v3\"]"},
      {{"nope.io", "Thing"}, {}, "no matches for kind \"Thing\" in group \"nope.io\""},
      {{"", "Deployment"}, {}, "no matches for kind \"Deployment\" in group \"\""},
  };
  for (const auto& c : cases) {
    auto m = mapper_->MappingFor(ctx_, c.gk, c.versions);
    std::string label = c.gk.group + "/" + c.gk.kind;
    // A triple holds no double quote while the error texts in the table do, so the quote tells the
    // two kinds of case apart.
    if (c.want_gvr.find('"') != std::string::npos) {
      ASSERT_FALSE(m) << label;
      EXPECT_EQ(m.error().Message(), c.want_gvr) << label;
      EXPECT_TRUE(IsNoMatchError(m.error())) << label;
      continue;
    }
    ASSERT_TRUE(m) << label << ": " << m.error().Message();
    EXPECT_EQ(m->gvr.group + "/" + m->gvr.version + "/" + m->gvr.resource, c.want_gvr) << label;
    EXPECT_EQ(m->gvk.kind, c.gk.kind) << label;
    EXPECT_EQ(m->gvk.version, m->gvr.version) << label;
    EXPECT_EQ(m->namespaced, c.namespaced) << label;
  }

  auto all = mapper_->MappingsFor(ctx_, {"example.org", "Widget"});
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].gvr.version, "v1");
  EXPECT_EQ((*all)[1].gvr.version, "v1alpha1");
}

TEST_F(RESTMapperTest, ResourceNamesAsCommandLinesGiveThem) {
  struct Case {
    std::string arg;
    std::string want;  // "group/version/resource", or the error
  };
  // Dotted names are ambiguous: "widgets.v1alpha1.example.org" has a version after the resource,
  // while in "customresourcedefinitions.apiextensions.k8s.io" the second part already begins the
  // group. "pods.apps" must fail although pods exist in the core group, since a stated group is
  // binding.
  const Case cases[] = {
      {"pods", "/v1/pods"},
      {"pod", "/v1/pods"},
      {"po", "/v1/pods"},
      {"PODS", "/v1/pods"},
      {"cm", "/v1/configmaps"},
      {"ns", "/v1/namespaces"},
      {"deploy", "apps/v1/deployments"},
      {"deployment", "apps/v1/deployments"},
      {"deployments.apps", "apps/v1/deployments"},
      {"deployments.v1.apps", "apps/v1/deployments"},
      {"crd", "apiextensions.k8s.io/v1/customresourcedefinitions"},
      {"customresourcedefinitions.apiextensions.k8s.io", "apiextensions.k8s.io/v1/customresourcedefinitions"},
      {"widgets", "example.org/v1/widgets"},
      {"widget", "example.org/v1/widgets"},
      {"wd", "example.org/v1/widgets"},
      {"widgets.example.org", "example.org/v1/widgets"},
      {"widgets.v1alpha1.example.org", "example.org/v1alpha1/widgets"},
      {"foo", "the server doesn't have a resource type \"foo\""},
      {"pods.apps", "the server doesn't have a resource type \"pods.apps\""},
      {"widgets.v2.example.org", "the server doesn't have a resource type \"widgets.v2.example.org\""},
  };
  for (const auto& c : cases) {
    auto r = mapper_->ResourceForArg(ctx_, c.arg);
    if (c.want.find('"') != std::string::npos) {
      ASSERT_FALSE(r) << c.arg;
      EXPECT_EQ(r.error().Message(), c.want) << c.arg;
      EXPECT_TRUE(IsNoMatchError(r.error())) << c.arg;
      continue;
    }
    ASSERT_TRUE(r) << c.arg << ": " << r.error().Message();
    EXPECT_EQ(r->group + "/" + r->version + "/" + r->resource, c.want) << c.arg;
  }

  struct Short {
    std::string in, group, want;
  };
  // A name that is no short name in the group comes back unchanged instead of as an error: "wd"
  // belongs to example.org, so within "apps" it stays "wd". An empty group does not restrict the
  // search.
  const Short shorts[] = {
      {"po", "", "pods"}, {"cm", "", "configmaps"}, {"wd", "", "widgets"},
      {"wd", "apps", "wd"}, {"pods", "", "pods"}, {"xyz", "", "xyz"},
  };
  for (const auto& s : shorts) {
    auto r = mapper_->ExpandShortName(ctx_, s.in, s.group);
    ASSERT_TRUE(r) << s.in;
    EXPECT_EQ(*r, s.want) << s.in << " in " << s.group;
  }

  auto kind = mapper_->KindFor(ctx_, {"", "", "po"});
  ASSERT_TRUE(kind) << kind.error().Message();
  EXPECT_EQ(kind->String(), "/v1, Kind=Pod");
  auto none = mapper_->ResourceFor(ctx_, {"apps", "v1", "widgets"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no matches for apps/v1, Resource=widgets");
}

TEST_F(RESTMapperTest, DiscoveryIsCachedAndRenewedOnAMiss) {
  ASSERT_TRUE(mapper_->MappingFor(ctx_, {"apps", "Deployment"}));
  int after_first = discovery_->requests();
  EXPECT_GT(after_first, 1);
  // These lookups need other groups than the first one did, so a single discovery must have
  // covered them too.
  ASSERT_TRUE(mapper_->MappingFor(ctx_, {"", "ConfigMap"}));
  ASSERT_TRUE(mapper_->ResourceForArg(ctx_, "wd"));
  EXPECT_EQ(discovery_->requests(), after_first) << "answers come from the cache";

  // A definition added after discovery is found by discovering again.
  ASSERT_TRUE(kube_.Seed(kGadgets));
  auto gadget = mapper_->MappingFor(ctx_, {"example.org", "Gadget"});
  ASSERT_TRUE(gadget) << gadget.error().Message();
  EXPECT_TRUE(gadget->namespaced);
  EXPECT_GT(discovery_->requests(), after_first);

  // A kind that is missing for good fails after one renewal, not a loop.
  int before = discovery_->requests();
  ASSERT_FALSE(mapper_->MappingFor(ctx_, {"nope.io", "Thing"}));
  int per_discovery = before;  // groups and every group-version once
  EXPECT_LE(discovery_->requests() - before, per_discovery);

  // The cached discovery answers the same as the server.
  auto groups = discovery_->ServerGroups(ctx_);
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->front().name, "");
  auto widgets = std::find_if(groups->begin(), groups->end(), [](const APIGroup& g) { return g.name == "example.org"; });
  ASSERT_NE(widgets, groups->end());
  EXPECT_EQ(widgets->preferred_version, "v1");
  EXPECT_EQ(widgets->versions, (std::vector<std::string>{"v1", "v1alpha1"}));
  auto all = discovery_->ServerGroupsAndResources(ctx_);
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> gvs;
  for (const auto& list : *all) gvs.push_back(list.group_version);
  EXPECT_EQ(gvs.front(), "v1");
  EXPECT_NE(std::find(gvs.begin(), gvs.end(), "example.org/v1alpha1"), gvs.end());
  // find gives end() for a missing entry, which is not less than any position in the vector, so
  // this also fails when v1 is absent.
  EXPECT_LT(std::find(gvs.begin(), gvs.end(), "example.org/v1"), std::find(gvs.begin(), gvs.end(), "example.org/v1alpha1"));
  // After Invalidate the first call costs one request and the second none, hence exactly before +
  // 1.
  discovery_->Invalidate();
  before = discovery_->requests();
  ASSERT_TRUE(discovery_->ServerResourcesForGroupVersion(ctx_, {"apps", "v1"}));
  ASSERT_TRUE(discovery_->ServerResourcesForGroupVersion(ctx_, {"apps", "v1"}));
  EXPECT_EQ(discovery_->requests(), before + 1);
}

}  // namespace
}  // namespace qo::kube
