/*
 * Runs TransformStructureKcl on small literal trees and checks the outcome. One test compares the
 * whole sorted folder with an expected map, the other checks the error when the k8s folder is
 * missing. The naming rules are thus tested through where the files end up.
 */
#include "internal/schemas/kcl/transform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers/matchers.h"
#include "testing/schematools/schematools.h"

namespace qo::schemas::kcl {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using schematools::Files;
using schematools::Tree;

TEST(TransformStructureKclTest, PlacesImporterFilesByGroupAndVersion) {
  auto t = Tree({
      {"models/kcl.mod", "[package]\n"},
      {"models/k8s/apimachinery/pkg/apis/meta/v1/object_meta.k",
       "schema ObjectMeta:\n    managedFields?: [ManagedFieldsEntry]\n    name?: str"},
      {"models/k8s/apimachinery/pkg/apis/meta/v1/managed_fields_entry.k", "schema ManagedFieldsEntry:"},
      {"models/k8s/api/core/v1/pod.k", "schema Pod:"},
      {"models/example_org_v1alpha1_x_bucket.k", "bucket"},
      {"models/nested/io_example_v2beta3_my_kind_swagger.k", "my kind"},
      {"models/example_org_v1_example.k", "example"},
      {"models/v1_foo.k", "version first"},
      {"models/foo_bar.k", "no version"},
      {"models/example_org_v1alpha6_thing.k", "unknown version"},
      {"models/example_org_v1_swagger", "nothing after the version"},
      // Two files with one target: the later in the walk wins.
      {"models/a/example_org_v1_thing.k", "first"},
      {"models/b/example_org_v1_thing.k", "second"},
  });
  ASSERT_THAT(TransformStructureKcl(*t, "models", "sorted"), IsOk());
  // The nested folder leaves no trace in the target, since placement ignores the source path.
  // v1alpha6 is not a known version, so that file finds no place.
  std::map<std::string, std::string> want = {
      {"sorted/kcl.mod", "[package]\n"},
      {"sorted/k8s/apimachinery/pkg/apis/meta/v1/object_meta.k",
       "schema ObjectMeta:\n    managedFields?: any\n    name?: str"},
      {"sorted/k8s/api/core/v1/pod.k", "schema Pod:"},
      {"sorted/org/example/v1alpha1/xbucket.k", "bucket"},
      {"sorted/example/io/v2beta3/mykind.k", "my kind"},
      {"sorted/org/example/v1/example.k", "example"},
      {"sorted/org/example/v1/thing.k", "second"},
  };
  // The match is exact in both directions, so an extra file fails it too; this is what proves that
  // managed_fields_entry.k and the unplaceable names were left out.
  EXPECT_THAT(Files(*t, "sorted"), UnorderedElementsAreArray(want));
}

TEST(TransformStructureKclTest, ImporterOutputWithoutKubernetesTypesFails) {
  // The file name is a valid one, so the failure can only come from the absent k8s folder, which
  // is copied before files are placed by name.
  auto t = Tree({{"models/example_org_v1_x.k", "x"}});
  auto st = TransformStructureKcl(*t, "models", "sorted");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("failed to copy k8s directory: "));
  // The added message must not hide the cause: the not-exist kind has to stay detectable through
  // the wrapping.
  EXPECT_TRUE(Is(st.error(), fs::kNotExist)) << st.error().Message();
}

}  // namespace
}  // namespace qo::schemas::kcl
