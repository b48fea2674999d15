/*
 * Checks the generated JSON Schemas on three levels: the text of single converted schemas, the
 * files written for whole inputs, and the verdicts of a Python validator on sample objects.
 * Table-driven tests feed small YAML schemas through conversion, mutation and marshalling and
 * compare the text exactly. The tree tests call the generator on CRD fixtures or an in-memory
 * OpenAPI folder and look at file names, contents and the null tree that stands for an input
 * without models. Where a generator method needs a runner it gets one that fails the test when
 * used, so in-process generation is checked along the way.
 */
#include "internal/schemas/jsonschema/json_generator.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ctx/ctx.h"
#include "lib/fs/fs.h"
#include "lib/proc/proc.h"
#include "lib/yaml/reader.h"
#include "internal/schemas/schematest/fixtures.h"
#include "testing/golden/golden.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"

namespace qo::schemas::jsonschema {
namespace {

using json::Value;
using schematest::Files;
using schematest::Fixture;
using schematest::FixtureTree;
using schematest::ParseYAML;

// A runner no test of this generator may reach.
class NoRunner : public SchemaRunner {
 public:
  // A call both marks the running test as failed and returns an error, so a generator that
  // swallowed the error would still be caught.
  Status Generate(const ctx::Ctx&, const fs::FsPtr&, std::string_view, std::string_view, std::string_view,
                  const std::vector<std::string>&, const std::vector<GenerateOption>&) const override {
    ADD_FAILURE() << "the json generator started a container";
    return Fail("no runner");
  }
};

// The file text of one converted schema.
Result<std::string> Convert(const Value& oapi) {
  // The value needs a name because MutateJSONSchema takes a non-const reference and edits it in
  // place. A failed conversion leaves here through QO_TRY, so the caller's matcher sees its error
  // instead of a text.
  Value s = QO_TRY(OAPISchemaToJSONSchema(oapi));
  return MarshalJSONSchema(MutateJSONSchema(s));
}

TEST(JSONGeneratorTest, Language) { EXPECT_EQ(NewJSONGenerator()->Language(), "json"); }

TEST(JSONGeneratorTest, ConvertsSchemas) {
  struct Case {
    std::string label;
    std::string oapi;  // YAML
    std::string want;  // file text
  };
  // The wanted texts are exact, so they also pin what no label mentions. Keywords follow
  // kKeywordOrder, not the input: "type" is given first but written after "additionalProperties".
  // Property names come out sorted, so m, r, o turn into m, o, r. A minItems of 0 leaves no trace,
  // as it sets no real lower bound. Closing depends on "type: object": the outer schema of the
  // reference case has properties but no type, and gets no "additionalProperties".
  const std::vector<Case> cases = {
      {"an object without additionalProperties is closed", "{type: object, properties: {a: {type: string}}}",
       R"({"properties":{"a":{"type":"string"}},"additionalProperties":false,"type":"object"})"},
      {"additionalProperties true stays open", "{type: object, additionalProperties: true}",
       R"({"additionalProperties":true,"type":"object"})"},
      {"an additionalProperties schema is kept and converted",
       "{type: object, additionalProperties: {type: object, properties: {b: {type: integer}}}}",
       R"({"additionalProperties":{"properties":{"b":{"type":"integer"}},"additionalProperties":false,"type":"object"},"type":"object"})"},
      {"references become sibling files, also in allOf",
       "{properties: {m: {allOf: [{$ref: '#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta'}], "
       "description: d}, r: {$ref: '#/components/schemas/org.example.v1.X'}, o: {$ref: 'other.json'}}}",
       R"({"properties":{"m":{"allOf":[{"$ref":"io-k8s-apimachinery-pkg-apis-meta-v1-ObjectMeta.schema.json"}],"description":"d"},"o":{"$ref":"other.json"},"r":{"$ref":"org-example-v1-X.schema.json"}}})"},
      {"a reference stands alone", "{$ref: '#/components/schemas/a.B', description: dropped, type: object}",
       R"({"$ref":"a-B.schema.json"})"},
      {"vendor extensions alone give true",
       "{properties: {a: {x-kubernetes-list-type: atomic, nullable: false, example: 1}}}",
       R"({"properties":{"a":true}})"},
      {"objects that preserve unknown fields admit them",
       "{type: object, x-kubernetes-preserve-unknown-fields: true, properties: {a: {type: string}}}",
       R"({"properties":{"a":{"type":"string"}},"additionalProperties":true,"type":"object"})"},
      {"keywords in their order, numbers as written, HTML escaped",
       "{description: '<b> & c', maximum: 36500, minimum: 1, multipleOf: 0.25, type: number, format: double, "
       "enum: [1, 2.5], default: 1, title: T, nullable: true, maxLength: 3, pattern: '^a$', readOnly: true}",
       R"({"type":"number","enum":[1,2.5],"multipleOf":0.25,"maximum":36500,"minimum":1,"maxLength":3,"pattern":"^a$","format":"double","title":"T","description":"\u003cb\u003e \u0026 c","default":1,"readOnly":true})"},
      {"int-or-string", "{anyOf: [{type: integer}, {type: string}], x-kubernetes-int-or-string: true}",
       R"({"anyOf":[{"type":"integer"},{"type":"string"}]})"},
      {"array items are converted", "{type: array, items: {type: object}, uniqueItems: true, minItems: 0}",
       R"({"items":{"additionalProperties":false,"type":"object"},"type":"array","uniqueItems":true})"},
      {"an empty schema is true", "{}", "true"},
  };
  // Each row runs under its label, and EXPECT rather than ASSERT lets the later rows run after a
  // mismatch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THAT(Convert(ParseYAML(c.oapi)), IsOkAndHolds(c.want));
  }
}

TEST(JSONGeneratorTest, SchemasThatAreNoJSONSchemaFail) {
  struct Case {
    std::string label;
    std::string oapi;
    std::string want;
  };
  // OpenAPI 3.0 writes the exclusive bounds as booleans beside minimum and maximum, while Draft
  // 2020-12 gives them numbers of their own, so true cannot be read as one. A list of types is
  // legal in JSON Schema, yet refused here because the generator holds "type" as one string.
  const std::vector<Case> cases = {
      {"boolean exclusiveMinimum", "{type: integer, minimum: 1, exclusiveMinimum: true}",
       "json: cannot decode bool in field Schema.exclusiveMinimum as json.Number"},
      {"boolean exclusiveMaximum", "{type: integer, maximum: 1, exclusiveMaximum: true}",
       "json: cannot decode bool in field Schema.exclusiveMaximum as json.Number"},
      {"a list of types", "{type: [string, 'null']}",
       "json: cannot decode array in field Schema.type as string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // One document with the single component a.B. Going through WriteModels instead of Convert
    // adds the prefix that names the component, in its dotted form and not as the file name a-B.
    // The document is passed by pointer and has to live until the call returns.
    Value doc{{"openapi", "3.0.0"}, {"components", {{"schemas", {{"a.B", ParseYAML(c.oapi)}}}}}};
    EXPECT_THAT(WriteModels({&doc}), HasErrorMessage("failed to generate jsonschema for a.B: " + c.want));
  }
}

TEST(JSONGeneratorTest, GeneratesFromCRDsAndXRDs) {
  NoRunner runner;
  auto tree = NewJSONGenerator()->GenerateFromCRD(ctx::Background(), FixtureTree(), runner);
  ASSERT_TRUE(tree) << tree.error().Message();
  ASSERT_NE(*tree, nullptr);
  auto files = Files(**tree);
  // Only presence is asked for, so the fixtures may yield further files without breaking this
  // test. The names show a file for each version of Bucket (v1beta1 and v1beta2), and both
  // XNetwork and its claim Network.
  for (const std::string want :
       {"models/org-example-storage-v1beta1-Bucket.schema.json", "models/org-example-storage-v1beta2-Bucket.schema.json",
        "models/org-example-storage-v1beta2-BucketList.schema.json",
        "models/org-example-compute-v1alpha1-NodePool.schema.json", "models/io-k8s-api-autoscaling-v1-Scale.schema.json",
        "models/org-example-platform-v1alpha1-XNetwork.schema.json",
        "models/org-example-platform-v1alpha1-Network.schema.json", "models/org-example-platform-v1-XDatabase.schema.json",
        "models/org-example-apps-v1-App.schema.json",
        "models/io-k8s-apimachinery-pkg-apis-meta-v1-ObjectMeta.schema.json"}) {
    EXPECT_NE(std::ranges::find(files, want), files.end()) << want;
  }
  auto info = (*tree)->Stat("models");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Perm(), 0755u);
  // Two models are compared in full with stored files; the validator test below reads the others
  // as well.
  for (const std::string name : {"org-example-storage-v1beta2-Bucket", "org-example-compute-v1alpha1-NodePool"}) {
    auto text = fs::ReadFile(**tree, "models/" + name + ".schema.json");
    ASSERT_TRUE(text) << text.error().Message();
    golden::ExpectGolden("testdata/golden/" + name + ".schema.json", *text);
  }
}

// python-jsonschema reads every generated file as a Draft 2020-12 schema,
// resolves its references among the siblings, and validates objects with
// them: what the generated models accept and refuse.
TEST(JSONGeneratorTest, DraftValidatorAcceptsTheModels) {
  QO_REQUIRE_PEER(python, "python3");
  // Finding python3 does not mean the modules are installed, so an import of both is tried first.
  // A process that cannot start and an import that exits non-zero are treated alike.
  auto probe = proc::Run(ctx::Background(), {.args = {python, "-c", "import jsonschema, referencing"}});
  if (!probe || !probe->state.Success()) {
    QO_PEER_UNAVAILABLE("python3-jsonschema is not installed (scripts/setup installs it)");
  }
  NoRunner runner;
  auto tree = NewJSONGenerator()->GenerateFromCRD(ctx::Background(), FixtureTree(), runner);
  ASSERT_TRUE(tree) << tree.error().Message();
  ASSERT_NE(*tree, nullptr);

  peer::TempDir dir;
  // The paths begin with models/, so the schemas land together in one folder, where a rewritten
  // reference names a sibling file. The sample objects below go one level up, which leaves that
  // folder to generated schemas.
  for (const auto& f : Files(**tree)) {
    auto text = fs::ReadFile(**tree, f);
    ASSERT_TRUE(text);
    dir.Put(f, *text);
  }
  // The keys under parameters are arbitrary, so this object would be refused if that field were
  // closed like an ordinary object.
  dir.Put("good-bucket.json", R"({"apiVersion": "storage.example.org/v1beta2", "kind": "Bucket",
    "metadata": {"name": "b", "labels": {"a": "b"}},
    "spec": {"forProvider": {"region": "eu-1", "maxObjectSize": "1Gi", "port": 80,
                             "parameters": {"anything": {"goes": true}},
                             "lifecycleRule": [{"enabled": true, "expirationDays": 30}]},
             "managementPolicies": ["*"]}})");
  // The misspelled regoin stands beside a good region, so what has to refuse this object is the
  // closing of forProvider.
  dir.Put("unknown-field.json", R"({"apiVersion": "storage.example.org/v1beta2", "kind": "Bucket",
    "spec": {"forProvider": {"region": "eu-1", "regoin": "typo"}}})");
  // The object names v1beta1 but is checked against the v1beta2 schema, so the refusal rests on
  // the schema pinning its own apiVersion.
  dir.Put("wrong-version.json", R"({"apiVersion": "storage.example.org/v1beta1", "kind": "Bucket",
    "spec": {"forProvider": {"region": "eu-1"}}})");
  // The label value is the number 1 where the good bucket has a string. The fault sits below
  // metadata, so that part must be validated too and not just spec.
  dir.Put("bad-metadata.json", R"({"apiVersion": "storage.example.org/v1beta2", "kind": "Bucket",
    "metadata": {"labels": {"a": 1}}, "spec": {"forProvider": {"region": "eu-1"}}})");
  // Both template and bootstrap embed another object with its own apiVersion and kind. The next
  // sample drops kind from bootstrap and must be refused, so kind is required there.
  dir.Put("nodepool.json", R"({"apiVersion": "compute.example.org/v1alpha1", "kind": "NodePool",
    "spec": {"replicas": 2, "template": {"apiVersion": "v1", "kind": "Pod", "spec": {"x": 1}},
             "bootstrap": {"apiVersion": "v1", "kind": "ConfigMap", "spec": {"script": "echo"}}}})");
  dir.Put("nodepool-bootstrap-without-kind.json", R"({"apiVersion": "compute.example.org/v1alpha1",
    "kind": "NodePool", "spec": {"bootstrap": {"apiVersion": "v1"}}})");
  // The connection-secret reference of an XR and of its claim, as
  // Crossplane names it.
  dir.Put("xnetwork.json", R"({"apiVersion": "platform.example.org/v1alpha1", "kind": "XNetwork",
    "spec": {"parameters": {"region": "eu-1"}, "writeConnectionSecretToRef": {"name": "n", "namespace": "ns"}}})");
  // The claim gives only a name in its secret reference, while the XR above also gives a
  // namespace. The next sample empties the reference, and its refusal shows that the name is
  // required.
  dir.Put("network-claim.json", R"({"apiVersion": "platform.example.org/v1alpha1", "kind": "Network",
    "metadata": {"name": "n", "namespace": "ns"},
    "spec": {"parameters": {"region": "eu-1"}, "writeConnectionSecretToRef": {"name": "n-conn"}}})");
  dir.Put("network-claim-secret-without-name.json", R"({"apiVersion": "platform.example.org/v1alpha1",
    "kind": "Network", "spec": {"parameters": {"region": "eu-1"}, "writeConnectionSecretToRef": {}}})");

  // Each prefix ends in "=", so an argument reads as schema file, "=", object path, ":" and the
  // expected verdict. The schema is named relative to the models folder that is passed first.
  const std::string bucket = "org-example-storage-v1beta2-Bucket.schema.json=";
  const std::string pool = "org-example-compute-v1alpha1-NodePool.schema.json=";
  const std::string xr = "org-example-platform-v1alpha1-XNetwork.schema.json=";
  const std::string claim = "org-example-platform-v1alpha1-Network.schema.json=";
  auto run = proc::Run(ctx::Background(),
                       {.args = {python, golden::SourcePath("testdata/check_schemas.py"), dir.Path("models"),
                                 bucket + dir.Path("good-bucket.json") + ":valid",
                                 bucket + dir.Path("unknown-field.json") + ":invalid",
                                 bucket + dir.Path("wrong-version.json") + ":invalid",
                                 bucket + dir.Path("bad-metadata.json") + ":invalid",
                                 pool + dir.Path("nodepool.json") + ":valid",
                                 pool + dir.Path("nodepool-bootstrap-without-kind.json") + ":invalid",
                                 xr + dir.Path("xnetwork.json") + ":valid", claim + dir.Path("network-claim.json") + ":valid",
                                 claim + dir.Path("network-claim-secret-without-name.json") + ":invalid"}});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_TRUE(run->state.Success()) << run->stdout_data << run->stderr_data;
  // The exit status alone could hide schemas that were never read. The script's count must match
  // the number of generated files: with 40 files the output has to contain "checked 40 schemas".
  EXPECT_THAT(run->stdout_data, ::testing::HasSubstr("checked " + std::to_string(Files(**tree).size()) + " schemas"));
}

TEST(JSONGeneratorTest, GeneratesFromOpenAPIDocuments) {
  auto in = fs::NewMemMapFs();
  ASSERT_TRUE(in->MkdirAll("a/b", 0755));
  const std::string doc1 = R"({"openapi": "3.0.0", "components": {"schemas": {
      "io.k8s.api.core.v1.Pod": {"type": "object", "properties": {"spec": {"$ref": "#/components/schemas/io.k8s.api.core.v1.PodSpec"}}},
      "io.k8s.api.core.v1.PodSpec": {"type": "object", "description": "first"}}}})";
  // Repeats PodSpec with another description, which is how the last check tells which document
  // won.
  const std::string doc2 = R"({"openapi": "3.0.0", "components": {"schemas": {
      "io.k8s.api.core.v1.PodSpec": {"type": "object", "description": "second"}}}})";
  ASSERT_TRUE(fs::WriteFile(*in, "a/b/core.json", doc1, 0644));
  ASSERT_TRUE(fs::WriteFile(*in, "later.json", doc2, 0644));
  // This file and the next three must contribute nothing: upper.JSON because the extension match
  // is exact, broken.json because it is not JSON, types.json because a type of 1 does not read as
  // a schema, noschemas.json because its components are empty. None of them may turn the run into
  // an error.
  ASSERT_TRUE(fs::WriteFile(*in, "upper.JSON", R"({"components": {"schemas": {"x.Y": {}}}})", 0644));
  ASSERT_TRUE(fs::WriteFile(*in, "broken.json", "{", 0644));
  ASSERT_TRUE(fs::WriteFile(*in, "types.json", R"({"components": {"schemas": {"x.Z": {"type": 1}}}})", 0644));
  ASSERT_TRUE(fs::WriteFile(*in, "noschemas.json", R"({"openapi": "3.0.0", "components": {}})", 0644));

  NoRunner runner;
  // The read-only wrapper makes a write to the input fail, so the models have to go to a tree of
  // their own.
  auto tree = NewJSONGenerator()->GenerateFromOpenAPI(ctx::Background(), fs::NewReadOnlyFs(in), runner);
  ASSERT_TRUE(tree) << tree.error().Message();
  ASSERT_NE(*tree, nullptr);
  // The whole list is compared, unlike in the CRD test, so x.Y or x.Z from the passed-over files
  // would show up here.
  EXPECT_EQ(Files(**tree), (std::vector<std::string>{"models/io-k8s-api-core-v1-Pod.schema.json",
                                                     "models/io-k8s-api-core-v1-PodSpec.schema.json"}));
  EXPECT_THAT(fs::ReadFile(**tree, "models/io-k8s-api-core-v1-Pod.schema.json"),
              IsOkAndHolds(R"({"properties":{"spec":{"$ref":"io-k8s-api-core-v1-PodSpec.schema.json"}},)"
                           R"("additionalProperties":false,"type":"object"})"));
  // Of two documents with the same schema, the one collected later wins
  // (a/b/core.json before later.json).
  EXPECT_THAT(fs::ReadFile(**tree, "models/io-k8s-api-core-v1-PodSpec.schema.json"),
              IsOkAndHolds(R"({"additionalProperties":false,"type":"object","description":"second"})"));
}

TEST(JSONGeneratorTest, InputsWithNothingToUseGiveNoTree) {
  struct Case {
    std::string label;
    std::string file;
    std::string content;
    // Picks the method: true for GenerateFromOpenAPI, false for GenerateFromCRD.
    bool openapi;
  };
  // Callers have three outcomes to tell apart: an error, a null tree and a filled tree. The rows
  // without a file name send the same empty file system to each method. crd.YAML names a CRD kind,
  // so its null tree shows that it was skipped for the case of its extension.
  const std::vector<Case> cases = {
      {"no files", "", "", false},
      {"no CRD or XRD", "cm.yaml", "apiVersion: v1\nkind: ConfigMap\n", false},
      {"YAML with another extension", "crd.YAML", "kind: CustomResourceDefinition\n", false},
      {"no OpenAPI documents", "", "", true},
      {"documents without schemas", "a.json", R"({"openapi": "3.0.0", "components": {"schemas": {}}})", true},
      {"JSON that is no document", "a.json", "[1]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto in = fs::NewMemMapFs();
    if (!c.file.empty()) {
      ASSERT_TRUE(fs::WriteFile(*in, c.file, c.content, 0644));
    }
    NoRunner runner;
    auto gen = NewJSONGenerator();
    auto tree = c.openapi ? gen->GenerateFromOpenAPI(ctx::Background(), in, runner)
                          : gen->GenerateFromCRD(ctx::Background(), in, runner);
    EXPECT_THAT(tree, IsOkAndHolds(::testing::IsNull()));
  }
}

TEST(JSONGeneratorTest, CollectionErrorsPassThrough) {
  auto in = fs::NewMemMapFs();
  // The kind alone makes this a CRD to the collector, as there is no apiVersion. Its empty version
  // list is an error, not a null tree, and the message must arrive without the generator's own
  // prefix.
  ASSERT_TRUE(fs::WriteFile(*in, "crd.yaml", "kind: CustomResourceDefinition\nspec: {versions: []}\n", 0644));
  NoRunner runner;
  EXPECT_THAT(NewJSONGenerator()->GenerateFromCRD(ctx::Background(), in, runner),
              HasErrorMessage("crd has no versions"));
}

}  // namespace
}  // namespace qo::schemas::jsonschema
