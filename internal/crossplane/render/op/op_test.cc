/*
 * Checks loading and selector injection with two tables of cases, each run by one loop. The
 * loading test writes a case's text to an in-memory file system, calls LoadOperation, and compares
 * either the start of the error message or the JSON form of the result. The injection test sets a
 * spec directly on an Operation, without loading, and compares the whole spec afterwards. To cover
 * a new situation, add a row to the matching table.
 */
#include "internal/crossplane/render/op/op.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers/matchers.h"

namespace qo::crossplane::render::op {
namespace {

// A text that does not parse is reported as a failure but does not stop the test: null comes back,
// and the comparison that follows then runs against null.
json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The Operation as it would be sent to the renderer.
json::Value Sent(const Operation& op) { return json::Value(json::ToJSON(op)); }

// The successes show which parts of a templated kind survive: in the CronOperation row the outer
// label and the status vanish, the inner label and annotation stay, and the name "nightly" wins
// over "templated".
TEST(LoadOperation, KindsAndRefusals) {
  struct Case {
    std::string label;
    std::string file;  // empty: no file at all
    std::string error;  // empty: success
    std::string want;   // the loaded Operation's JSON form
  };
  // The expected JSON holds "creationTimestamp":null although no input sets it, because the
  // metadata type writes that field even when it is unset. The refusals follow the order of the
  // checks in LoadOperation: reading, type header, kind, then the body.
  const std::vector<Case> cases = {
      {"an Operation is read as written",
       "apiVersion: ops.crossplane.io/v1alpha1\nkind: Operation\nmetadata:\n  name: op\n  labels: {a: b}\n"
       "spec:\n  mode: Pipeline\n  retryLimit: 3\n  pipeline:\n  - step: s\n    functionRef: {name: fn}\n",
       "",
       R"({"apiVersion":"ops.crossplane.io/v1alpha1","kind":"Operation","metadata":{"creationTimestamp":null,
          "labels":{"a":"b"},"name":"op"},"spec":{"mode":"Pipeline","pipeline":[{"functionRef":{"name":"fn"},
          "step":"s"}],"retryLimit":3}})"},
      {"a CronOperation becomes its template with its own name; the schedule is dropped",
       "apiVersion: ops.crossplane.io/v1alpha1\nkind: CronOperation\nmetadata:\n  name: nightly\n"
       "  labels: {outer: x}\nspec:\n  schedule: '0 0 * * *'\n  successfulHistoryLimit: 2\n"
       "  operationTemplate:\n    metadata:\n      name: templated\n      labels: {inner: two}\n"
       "      annotations: {note: z}\n    spec:\n      mode: Pipeline\n      pipeline: []\n"
       "status:\n  lastScheduleTime: '2026-01-01T00:00:00Z'\n",
       "",
       R"({"apiVersion":"ops.crossplane.io/v1alpha1","kind":"Operation","metadata":{"annotations":{"note":"z"},
          "creationTimestamp":null,"labels":{"inner":"two"},"name":"nightly"},"spec":{"mode":"Pipeline","pipeline":[]}})"},
      {"a WatchOperation becomes its template with its own name",
       "apiVersion: ops.crossplane.io/v1alpha1\nkind: WatchOperation\nmetadata:\n  name: on-change\n"
       "spec:\n  watch: {apiVersion: v1, kind: ConfigMap}\n  concurrencyPolicy: Forbid\n"
       "  operationTemplate:\n    spec:\n      mode: Pipeline\n",
       "",
       R"({"apiVersion":"ops.crossplane.io/v1alpha1","kind":"Operation","metadata":{"creationTimestamp":null,
          "name":"on-change"},"spec":{"mode":"Pipeline"}})"},
      {"a Deployment is no operation", "apiVersion: apps/v1\nkind: Deployment\n",
       "not an operation type: Deployment/apps/v1", ""},
      {"a core ConfigMap is no operation", "apiVersion: v1\nkind: ConfigMap\n", "not an operation type: ConfigMap/v1",
       ""},
      {"another version of the group is refused", "apiVersion: ops.crossplane.io/v1beta1\nkind: Operation\n",
       "not an operation type: Operation/ops.crossplane.io/v1beta1", ""},
      {"an empty file has no type", "", "not an operation type: /", ""},
      {"a missing file", "<none>", "cannot read operation file \"op.yaml\": open op.yaml: no such file or directory", ""},
      {"bad YAML", "kind: [", "cannot unmarshal type metadata from \"op.yaml\": ", ""},
      {"a kind that is not text", "apiVersion: ops.crossplane.io/v1alpha1\nkind: [Operation]\n",
       "cannot unmarshal type metadata from \"op.yaml\": ", ""},
      {"an Operation with a pipeline that is no list",
       "apiVersion: ops.crossplane.io/v1alpha1\nkind: Operation\nspec:\n  pipeline: {step: s}\n",
       "cannot unmarshal Operation from \"op.yaml\": spec.pipeline must be a list of steps", ""},
      {"an Operation whose step requirements are no object",
       "apiVersion: ops.crossplane.io/v1alpha1\nkind: Operation\nspec:\n  pipeline:\n  - step: s\n"
       "    requirements: [x]\n",
       "cannot unmarshal Operation from \"op.yaml\": spec.pipeline[0].requirements must be an object", ""},
      {"a CronOperation whose metadata is no object",
       "apiVersion: ops.crossplane.io/v1alpha1\nkind: CronOperation\nmetadata: [x]\n",
       "cannot unmarshal CronOperation from \"op.yaml\": ", ""},
      {"a WatchOperation whose template spec is no object",
       "apiVersion: ops.crossplane.io/v1alpha1\nkind: WatchOperation\nspec:\n  operationTemplate:\n    spec: 3\n",
       "cannot unmarshal WatchOperation from \"op.yaml\": spec must be an object", ""},
  };
  for (const Case& c : cases) {
    // Adds the label to any failure message below; without it a failure would not say which row it
    // came from.
    SCOPED_TRACE(c.label);
    // A new file system for each row, so the missing-file row cannot find the op.yaml of an
    // earlier one.
    auto fsys = fs::NewMemMapFs();
    if (c.file != "<none>") {
      ASSERT_THAT(fs::WriteFile(*fsys, "op.yaml", c.file, 0644), IsOk());
    }
    auto op = LoadOperation(*fsys, "op.yaml");
    if (!c.error.empty()) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run; the EXPECT lines
      // let the loop go on.
      ASSERT_FALSE(op);
      // Only the start is compared, because the cause at the end may come from the YAML or JSON
      // library. A row such as "bad YAML" stops after the colon and leaves the library's wording
      // open.
      EXPECT_THAT(op.error().Message(), ::testing::StartsWith(c.error));
      // There is no Operation to look at after an error, so the comparison below must be skipped.
      continue;
    }
    ASSERT_THAT(op, IsOk());
    // Both sides are parsed JSON, so the line breaks and spacing in the expected texts do not
    // matter.
    EXPECT_EQ(Sent(*op), J(c.want));
  }
}

// Covers a step that already has a resource, a step without requirements, a watched resource
// without metadata, and a spec without a pipeline.
TEST(InjectWatchedResource, SelectorPerStep) {
  struct Case {
    std::string label;
    std::string spec;
    std::string watched;
    std::string want_spec;
  };
  // In the first row step "a" ends with two resources, its own first, and step "b" with one. The
  // second row tells the two empty cases apart: a missing name is written as "", a missing
  // namespace is left out.
  const std::vector<Case> cases = {
      {"every step gets the selector after its own; missing requirements are made",
       R"({"pipeline":[{"step":"a","requirements":{"requiredResources":[{"requirementName":"mine","apiVersion":"v1",
          "kind":"Secret","matchLabels":{"x":"y"}}]}},{"step":"b"}]})",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cm","namespace":"ns"}})",
       R"({"pipeline":[{"step":"a","requirements":{"requiredResources":[{"requirementName":"mine","apiVersion":"v1",
          "kind":"Secret","matchLabels":{"x":"y"}},{"requirementName":"ops.crossplane.io/watched-resource",
          "apiVersion":"v1","kind":"ConfigMap","name":"cm","namespace":"ns"}]}},{"step":"b","requirements":
          {"requiredResources":[{"requirementName":"ops.crossplane.io/watched-resource","apiVersion":"v1",
          "kind":"ConfigMap","name":"cm","namespace":"ns"}]}}]})"},
      {"a cluster-scoped resource without a name: no namespace, an empty name",
       R"({"pipeline":[{"step":"a"}]})", R"({"apiVersion":"example.org/v1","kind":"XCluster"})",
       R"({"pipeline":[{"step":"a","requirements":{"requiredResources":[{"requirementName":
          "ops.crossplane.io/watched-resource","apiVersion":"example.org/v1","kind":"XCluster","name":""}]}}]})"},
      {"no pipeline, nothing to change", R"({"mode":"Pipeline"})", R"({"apiVersion":"v1","kind":"ConfigMap"})",
       R"({"mode":"Pipeline"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Operation op;
    // Only the spec is set, since injection reads and changes nothing else of the Operation.
    op.spec = J(c.spec);
    InjectWatchedResource(op, J(c.watched));
    // Comparing the whole spec also catches changes where none are wanted, such as an added
    // pipeline in the last row. List order counts, so this fixes the selector's place after the
    // step's own resources.
    EXPECT_EQ(op.spec, J(c.want_spec));
  }
}

}  // namespace
}  // namespace qo::crossplane::render::op
