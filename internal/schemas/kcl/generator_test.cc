/*
 * Covers both routes of the KCL generator: CRDs through a container and OpenAPI documents in
 * process. Tests that expect no container pass NoRunner; the others first push a small image,
 * whose kcl is a shell script, under the reference the generator looks up, then use the real
 * runner. That script logs its arguments and copies canned models, so the import calls and the
 * placement of files can be checked without the actual tool.
 */
#include "internal/schemas/kcl/generator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/filesystem/filesystem.h"
#include "internal/language/language.h"
#include "internal/schemas/runner/runner.h"
#include "testing/matchers/matchers.h"
#include "testing/schematools/schematools.h"

namespace qo::schemas::kcl {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using schematools::Files;
using schematools::kCRD;
using schematools::kXRD;
using schematools::NoRunner;
using schematools::RecordingRunner;
using schematools::Tree;

TEST(KclGeneratorTest, NothingToImportStartsNoContainer) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> files;
    std::string error;
  };
  // Extensions are matched with their case, so crd.YAML passes unseen even though it holds a full
  // CRD. broken.yml is an error although it may be no CRD, because its kind is known only after
  // parsing.
  std::vector<Case> cases = {
      {"empty", {}, ""},
      {"other kinds and extensions",
       {{"a.yaml", "apiVersion: v1\nkind: ConfigMap\n"}, {"crd.YAML", std::string(kCRD)}, {"crd.json", "{}"}}, ""},
      {"a file that is not YAML", {{"broken.yml", "kind: [unclosed\n"}}, "failed to parse file \"broken.yml\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = KclGenerator().GenerateFromCRD(ctx::Background(), Tree(c.files), NoRunner());
    if (c.error.empty()) {
      ASSERT_THAT(out, IsOk());
      EXPECT_EQ(*out, nullptr);
    } else {
      ASSERT_FALSE(out);
      EXPECT_THAT(out.error().Message(), HasSubstr(c.error));
    }
  }
}

TEST(KclGeneratorTest, OpenAPIIsWrittenInProcess) {
  auto input = Tree({{"core.json", R"({"components":{"schemas":{"org.example.v1.Thing":{"type":"object"}}}})"}});
  auto out = KclGenerator().GenerateFromOpenAPI(ctx::Background(), input, NoRunner());
  ASSERT_THAT(out, IsOk());
  ASSERT_NE(*out, nullptr);
  // The dots of the component name become folders: org.example.v1.Thing ends as
  // org/example/v1/Thing.k.
  EXPECT_THAT(fs::Exists(**out, "models/org/example/v1/Thing.k"), IsOkAndHolds(true));
}

// The importer's stand-in records its calls and, on the first, lays out the
// files the real importer writes for the inputs below.
const std::string kKclScript = R"(#!/bin/sh
echo "$*" >> kcl-calls
case "$*" in *broken*) echo "error: cannot import $5" >&2; exit 1 ;; esac
[ -d models ] || cp -r /canned/models models
)";

// The script takes the file from $5, since the call is import -m crd -s and the path. The canned
// CRD models have flat names of group, version and kind, which the generator has to sort into
// folders.
std::vector<schematools::File> KclStandin() {
  return {
      {"/bin/kcl", kKclScript, true},
      {"/canned/models/kcl.mod", "[package]\nname = \"models\"\n"},
      {"/canned/models/k8s/apimachinery/pkg/apis/meta/v1/object_meta.k",
       "schema ObjectMeta:\n    managedFields?: [ManagedFieldsEntry]\n    name?: str\n"},
      {"/canned/models/k8s/apimachinery/pkg/apis/meta/v1/managed_fields_entry.k", "schema ManagedFieldsEntry:\n"},
      {"/canned/models/example_org_v1alpha1_x_bucket.k", "schema XBucket:\n"},
      {"/canned/models/example_org_v1alpha1_bucket.k", "schema Bucket:\n"},
      {"/canned/models/example_org_v1_widget_swagger.k", "schema Widget:\n"},
  };
}

class KclStandinTest : public schematools::StandinTest {};

TEST_F(KclStandinTest, CRDsAreImportedInTheToolImageAndPlacedByGroupAndVersion) {
  auto table_ref = language::Image(language::kKcl, language::kSchemaImage);
  ASSERT_THAT(table_ref, IsOk());
  ASSERT_THAT(PushStandin(*table_ref, KclStandin()), IsOk());
  RecordingRunner runner(runner::NewRealSchemaRunner({runner::WithImageConfig({ImageConfig()})}), {"kcl-calls"});

  auto input = Tree({{"apis/xbucket/definition.yaml", std::string(kXRD)},
                     {"crds/widget.yml", std::string(kCRD)},
                     {"examples/bucket.yaml", "apiVersion: example.org/v1alpha1\nkind: Bucket\n"}});
  auto out = KclGenerator().GenerateFromCRD(ctx::Background(), input, runner);
  ASSERT_THAT(out, IsOk());
  ASSERT_NE(*out, nullptr);

  EXPECT_EQ(runner.image, *table_ref);
  // One XRD gives two imports, named after the CRDs derived from it, while widget.yml keeps its
  // path below workdir. The example Bucket is of another kind and is not imported. The lines
  // follow the order of the script's sort.
  EXPECT_EQ(runner.files["kcl-calls"],
            "import -m crd -s ./workdir/workdir/buckets.example.org.yaml\n"
            "import -m crd -s ./workdir/workdir/crds/widget.yml\n"
            "import -m crd -s ./workdir/workdir/xbuckets.example.org.yaml\n");
  // The managed_fields_entry.k file is gone and the field that used its schema is now any. The
  // name x_bucket becomes xbucket, and widget_swagger loses its suffix.
  std::map<std::string, std::string> want = {
      {"models/kcl.mod", "[package]\nname = \"models\"\n"},
      {"models/k8s/apimachinery/pkg/apis/meta/v1/object_meta.k",
       "schema ObjectMeta:\n    managedFields?: any\n    name?: str\n"},
      {"models/org/example/v1alpha1/xbucket.k", "schema XBucket:\n"},
      {"models/org/example/v1alpha1/bucket.k", "schema Bucket:\n"},
      {"models/org/example/v1/widget.k", "schema Widget:\n"},
  };
  EXPECT_THAT(Files(**out), UnorderedElementsAreArray(want));
}

TEST_F(KclStandinTest, AFailedImportFailsTheRun) {
  auto table_ref = language::Image(language::kKcl, language::kSchemaImage);
  ASSERT_THAT(table_ref, IsOk());
  ASSERT_THAT(PushStandin(*table_ref, KclStandin()), IsOk());
  auto runner = runner::NewRealSchemaRunner({runner::WithImageConfig({ImageConfig()})});
  // Both files hold the same CRD; the path alone decides, as the script fails on a name with
  // "broken" in it. That file sorts first, so it is the first import.
  auto input = Tree({{"a/broken.yaml", std::string(kCRD)}, {"b/widget.yaml", std::string(kCRD)}});
  auto out = KclGenerator().GenerateFromCRD(ctx::Background(), input, *runner);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "container exited with non-zero status: 1, logs: error: cannot import ./workdir/workdir/a/broken.yaml\n");
}

}  // namespace
}  // namespace qo::schemas::kcl
