/*
 * Checks the argument parser and the split into kinds and categories against tables of cases. Each
 * good case runs both steps in a row, as the query code does, and compares the two maps; each bad
 * case must fail in parsing with its exact message.
 */
#include "internal/query/args.h"

#include <gtest/gtest.h>

namespace qo::query {
namespace {

using Names = std::vector<std::string>;

TEST(ArgsTest, TypesSplitIntoGroupKindsAndCategories) {
  struct Case {
    Names args;
    // An empty name list in either map is a real expectation: the entry must exist although no
    // names were given.
    GroupKindNames kinds;
    CategoryNames categories;
  };
  // Some less obvious rows: vpcs.ec2.aws loses its group because ec2.aws is not built in,
  // Deployment.apps keeps its kind because only plurals are looked up, and all.apps becomes kind
  // all in group apps.
  std::vector<Case> cases = {
      {{}, {}, {}},
      {{"deployments.apps"}, {{{"apps", "Deployment"}, {}}}, {}},
      {{"Deployment.apps"}, {{{"apps", "Deployment"}, {}}}, {}},
      {{"deployment.apps"}, {{{"apps", "deployment"}, {}}}, {}},
      {{"pods"}, {}, {{"pods", {}}}},
      {{"vpcs.ec2.aws"}, {}, {{"vpcs", {}}}},
      {{"buckets.s3.v1"}, {}, {{"buckets", {}}}},
      {{"x.v"}, {}, {{"x", {}}}},
      {{"podschedulingcontexts.resource.k8s.io,resourceslices.resource.k8s.io"},
       {{{"resource.k8s.io", "PodSchedulingContext"}, {}}, {{"resource.k8s.io", "ResourceSlice"}, {}}},
       {}},
      {{"networkpolicies.networking.k8s.io,ingresses.networking.k8s.io,csistoragecapacities.storage.k8s.io,"
        "endpoints.discovery.k8s.io"},
       {{{"networking.k8s.io", "NetworkPolicy"}, {}},
        {{"networking.k8s.io", "Ingress"}, {}},
        {{"storage.k8s.io", "CSIStorageCapacity"}, {}},
        {{"discovery.k8s.io", "Endpoints"}, {}}},
       {}},
      {{"bucket/a", "vpc/b"}, {}, {{"bucket", {"a"}}, {"vpc", {"b"}}}},
      {{"bucket/a", "bucket/b"}, {}, {{"bucket", {"a", "b"}}}},
      {{"bucket,,vpc", "x"}, {{{"", ""}, {"x"}}}, {{"bucket", {"x"}}, {"vpc", {"x"}}}},
      {{"all"}, {}, {{"all", {}}}},
      {{"all.apps"}, {{{"apps", "all"}, {}}}, {}},
      {{"pods,deployments.apps", "x", "y"}, {{{"apps", "Deployment"}, {"x", "y"}}}, {{"pods", {"x", "y"}}}},
  };
  for (const Case& c : cases) {
    // Names the case in failure output; the empty argument list gives an empty label.
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    auto parsed = ParseTypesAndNames(c.args, "qo");
    // A failed ASSERT returns from the whole test, so *parsed is not read without a value and
    // later cases do not run.
    ASSERT_TRUE(parsed) << parsed.error().Message();
    GroupKindNames kinds;
    CategoryNames categories;
    SplitGroupKindAndCategories(*parsed, kinds, categories);
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(categories, c.categories);
  }
}

TEST(ArgsTest, BadArgumentsGiveOneError) {
  struct Case {
    Names args;
    std::string error;
  };
  // The mixed-form row expects qo in its message because the loop passes qo as the program name.
  std::vector<Case> cases = {
      {{"pods.v1"}, "resource may not be specified by version"},
      {{"buckets.v1beta1.s3"}, "resource may not be specified by version"},
      {{"bucket", "a/b"},
       "there is no need to specify a resource type as a separate argument when passing arguments in resource/name "
       "form (e.g. 'qo get resource/<resource_name>' instead of 'qo get resource resource/<resource_name>'"},
      {{"bucket/a/b"}, "arguments in resource/name form may not have more than one slash"},
      {{"/a"}, "arguments in resource/name form must have a single resource and name"},
      {{"bucket/"}, "arguments in resource/name form must have a single resource and name"},
      {{"bucket,vpc/a"}, "arguments in resource/name form must have a single resource and name"},
      {{"bucket/a,b"}, "arguments in resource/name form may not have commas in the name"},
      {{"bucket", "a,b"}, "names may not be comma-separated, use spaces"},
  };
  for (const Case& c : cases) {
    // Reads the first argument, so a case here needs at least one.
    SCOPED_TRACE(c.args[0]);
    auto parsed = ParseTypesAndNames(c.args, "qo");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(), c.error);
  }
  EXPECT_EQ(InvocationName("/usr/local/bin/qo"), "qo");
  EXPECT_EQ(InvocationName(""), "cmd");
}

}  // namespace
}  // namespace qo::query
