/*
 * Tests the conversion of CRDs to OpenAPI documents at three levels: files written by
 * FilesToOpenAPI, documents returned by ToOpenAPI, and whole trees gathered by CollectOpenAPIs.
 * File systems are held in memory, and the written provider documents are compared with golden
 * files. Most schema tests put one fragment into a small XBucket CRD, convert it and compare the
 * resulting fragment as a whole, so an extra or leftover member fails just as a missing one does.
 * The failure tables compare message text, which also shows the stage that stopped and the prefix
 * it added.
 */
#include "internal/schemas/openapi/openapi.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/schemas/openapi/collect.h"
#include "lib/fs/fs.h"
#include "lib/yaml/reader.h"
#include "internal/schemas/schematest/fixtures.h"
#include "testing/golden/golden.h"
#include "testing/matchers/matchers.h"

namespace qo::schemas::openapi {
namespace {

using json::Value;
using schematest::Fixture;
using schematest::ParseYAML;

// A CRD of kind XBucket in example.org whose versions all have `schema`.
Value BucketCRD(const std::vector<std::string>& versions, const Value& schema) {
  // Only the last name in the list becomes the storage version. listKind is left out on purpose of
  // the fixture's shape, so the list kind is derived as "XBucketList".
  Value vs = Value::array();
  for (const auto& name : versions) {
    vs.push_back({{"name", name}, {"served", true}, {"storage", name == versions.back()},
                  {"schema", {{"openAPIV3Schema", schema}}}});
  }
  return Value{{"apiVersion", "apiextensions.k8s.io/v1"},
               {"kind", "CustomResourceDefinition"},
               {"metadata", {{"name", "xbuckets.example.org"}}},
               {"spec",
                {{"group", "example.org"},
                 {"names", {{"kind", "XBucket"}, {"plural", "xbuckets"}}},
                 {"scope", "Cluster"},
                 {"versions", vs}}}};
}

// The component schema of the kind in the document of `version`.
Value KindSchema(Value crd, const std::string& version) {
  // The CRD parameter is a copy, so the in-place rewriting done by ToOpenAPI does not reach the
  // caller's value. On failure a null value is returned, and the caller's comparison then fails
  // too instead of the test reading a missing document.
  auto docs = ToOpenAPI(crd);
  EXPECT_TRUE(docs) << docs.error().Message();
  if (!docs || !docs->contains(version)) return Value();
  return (*docs)[version]["components"]["schemas"][ComponentName("example.org", version, "XBucket")];
}

TEST(FilesToOpenAPITest, ProviderCRDsMatchGoldenDocuments) {
  struct Case {
    std::string fixture;
    std::vector<std::string> files;
  };
  // The expected names are in version-name order, which is the order FilesToOpenAPI returns.
  const std::vector<Case> cases = {
      {"crd/storage.example.org_buckets.yaml",
       {"storage_example_org_v1beta1_bucket.yaml", "storage_example_org_v1beta2_bucket.yaml"}},
      {"crd/compute.example.org_nodepools.yaml", {"compute_example_org_v1alpha1_nodepool.yaml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // A fresh target for each fixture, so files from one case cannot satisfy the next.
    auto out = fs::NewMemMapFs();
    auto files = FilesToOpenAPI(*out, Fixture(c.fixture), c.fixture);
    ASSERT_TRUE(files) << files.error().Message();
    EXPECT_EQ(*files, c.files);
    for (const auto& f : *files) {
      auto info = out->Stat(f);
      ASSERT_TRUE(info) << info.error().Message();
      EXPECT_EQ(info->Perm(), 0644u);
      auto text = fs::ReadFile(*out, f);
      ASSERT_TRUE(text) << text.error().Message();
      // The golden file carries the same name as the written one, so a change in file naming shows
      // up here as well as in the list comparison above.
      golden::ExpectGolden("../testdata/golden/openapi/" + f, *text);
    }
  }
}

// The two versions share one schema, so a pin that leaked from one document to the other would
// show as the wrong apiVersion.
TEST(ToOpenAPITest, EveryVersionPinsItsAPIVersionAndKind) {
  Value schema = ParseYAML(R"(
type: object
properties:
  apiVersion: {type: string}
  kind: {type: string}
  spec: {type: object, properties: {size: {type: integer}}}
)");
  Value crd = BucketCRD({"v1alpha1", "v1"}, schema);
  auto docs = ToOpenAPI(crd);
  ASSERT_TRUE(docs) << docs.error().Message();
  ASSERT_EQ(docs->size(), 2u);
  // Each version is looked up by name, because the result is a map and does not keep the order
  // v1alpha1, v1 of the CRD.
  for (const std::string version : {"v1alpha1", "v1"}) {
    SCOPED_TRACE(version);
    const Value& schemas = (*docs)[version]["components"]["schemas"];
    const Value& kind = schemas[ComponentName("example.org", version, "XBucket")];
    EXPECT_EQ(kind["properties"]["apiVersion"]["default"], "example.org/" + version);
    EXPECT_EQ(kind["properties"]["apiVersion"]["enum"], Value::array({"example.org/" + version}));
    EXPECT_EQ(kind["properties"]["kind"]["default"], "XBucket");
    EXPECT_EQ(kind["properties"]["kind"]["enum"], Value::array({"XBucket"}));
    // The input schema declares no metadata; the reference is added by the conversion.
    EXPECT_EQ(kind["properties"]["metadata"]["allOf"][0]["$ref"],
              "#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta");
    EXPECT_EQ(kind["x-kubernetes-group-version-kind"],
              Value::array({{{"group", "example.org"}, {"kind", "XBucket"}, {"version", version}}}));

    // The list kind is left as built: no pinned values.
    const Value& list = schemas[ComponentName("example.org", version, "XBucketList")];
    // The outer "items" is the property of the list object, and the inner one is the element
    // schema of that array.
    EXPECT_EQ(list["properties"]["items"]["items"]["$ref"],
              "#/components/schemas/" + ComponentName("example.org", version, "XBucket"));
    EXPECT_FALSE(list["properties"]["kind"].contains("default"));
    EXPECT_TRUE(schemas.contains("io.k8s.apimachinery.pkg.apis.meta.v1.ListMeta"));
    // Scale types come only with a scale subresource.
    EXPECT_FALSE(schemas.contains("io.k8s.api.autoscaling.v1.Scale"));
  }
}

TEST(ToOpenAPITest, EmbeddedResources) {
  struct Case {
    std::string label;
    std::string property;  // YAML of spec.properties.x
    std::string want;      // YAML of what the document holds for it
  };
  // Each row gives a fragment and its full expected result. The first row expects no embedded
  // marker at all: the rewrite sets it to false and the structural filter then drops it. The allOf
  // row shows that neither the rewrite nor the added object fields reach into allOf.
  const std::vector<Case> cases = {
      {"free-form embedded resource becomes an open object",
       "{x-kubernetes-embedded-resource: true, x-kubernetes-preserve-unknown-fields: true}",
       "{type: object, additionalProperties: true}"},
      {"a typed embedded resource gets the object fields",
       "{type: object, x-kubernetes-embedded-resource: true, properties: {spec: {type: object}}}",
       R"({type: object, x-kubernetes-embedded-resource: true, required: [kind, apiVersion],
           properties: {spec: {type: object},
             apiVersion: {type: string, description: "apiVersion defines the versioned schema of this representation of an object. Servers should convert recognized schemas to the latest internal value, and may reject unrecognized values. More info: https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#resources"},
             kind: {type: string, description: "kind is a string value representing the type of this object. In CamelCase. More info: https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#types-kinds"},
             metadata: {allOf: [{$ref: "#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta"}], description: "Standard object's metadata. More info: https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#metadata"}}})"},
      {"markers inside allOf stay",
       "{type: object, allOf: [{x-kubernetes-embedded-resource: true, x-kubernetes-preserve-unknown-fields: true}]}",
       "{type: object, allOf: [{x-kubernetes-embedded-resource: true, x-kubernetes-preserve-unknown-fields: true}]}"},
      {"list items are rewritten",
       "{type: array, items: {type: object, x-kubernetes-embedded-resource: true, x-kubernetes-preserve-unknown-fields: true}}",
       "{type: array, items: {type: object, additionalProperties: true}}"},
      {"map values are rewritten",
       "{type: object, additionalProperties: {x-kubernetes-embedded-resource: true, x-kubernetes-preserve-unknown-fields: true}}",
       "{type: object, additionalProperties: {type: object, additionalProperties: true}}"},
      {"preserving unknown fields alone stays",
       "{type: object, x-kubernetes-preserve-unknown-fields: true}",
       "{type: object, x-kubernetes-preserve-unknown-fields: true}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The fragment sits under spec, not at the root, so the apiVersion, kind and metadata that the
    // root receives cannot be mistaken for fields added to an embedded resource.
    Value schema{{"type", "object"},
                 {"properties", {{"spec", {{"type", "object"}, {"properties", {{"x", ParseYAML(c.property)}}}}}}}};
    // The CRD goes straight to ToOpenAPI without DecodeCRD, so the outcome depends on the
    // conversion alone and not on normalisation.
    Value kind = KindSchema(BucketCRD({"v1"}, schema), "v1");
    EXPECT_EQ(kind["properties"]["spec"]["properties"]["x"], ParseYAML(c.want));
  }
}

TEST(ToOpenAPITest, RewritesTheCRDInPlace) {
  Value crd = BucketCRD({"v1"}, ParseYAML(R"(
type: object
properties:
  t: {x-kubernetes-embedded-resource: true, x-kubernetes-preserve-unknown-fields: true}
)"));
  ASSERT_TRUE(ToOpenAPI(crd));
  // Looks at the CRD rather than the document: here the embedded marker remains as false, while
  // the published schema has no such member.
  EXPECT_EQ(crd["spec"]["versions"][0]["schema"]["openAPIV3Schema"]["properties"]["t"],
            ParseYAML("{type: object, additionalProperties: true, x-kubernetes-embedded-resource: false}"));
}

TEST(ToOpenAPITest, PublishesTheStructuralSchema) {
  struct Case {
    std::string label;
    std::string property;
    std::string want;
  };
  // The first three rows cover the int-or-string choices: a free anyOf takes the integer/string
  // pair, an anyOf that is already the pair is left alone, and a different anyOf stays while the
  // pair goes into allOf. The remaining rows show which members survive: true and filled ones
  // stay, while false, empty and unpublished ones go.
  const std::vector<Case> cases = {
      {"int-or-string is unfolded", "{x-kubernetes-int-or-string: true}",
       "{x-kubernetes-int-or-string: true, anyOf: [{type: integer}, {type: string}]}"},
      {"an unfolded int-or-string stays as it is",
       "{x-kubernetes-int-or-string: true, anyOf: [{type: integer}, {type: string}], pattern: '^a'}",
       "{x-kubernetes-int-or-string: true, anyOf: [{type: integer}, {type: string}], pattern: '^a'}"},
      {"int-or-string with another anyOf goes first in allOf",
       "{x-kubernetes-int-or-string: true, anyOf: [{maximum: 3}, {pattern: '^a'}]}",
       "{x-kubernetes-int-or-string: true, anyOf: [{maximum: 3}, {pattern: '^a'}], allOf: [{anyOf: [{type: integer}, {type: string}]}]}"},
      {"members the server does not publish are dropped",
       "{type: string, example: x, externalDocs: {url: 'https://x'}, id: i, x-kubernetes-preserve-unknown-fields: false, nullable: true}",
       "{type: string, nullable: true}"},
      {"empty and false members are dropped",
       "{type: string, description: '', enum: [], uniqueItems: false, unknownKey: 1}", "{type: string}"},
      {"validation rules and list markers are published",
       "{type: array, items: {type: string}, x-kubernetes-list-type: set, x-kubernetes-validations: [{rule: 'size(self) < 3'}]}",
       "{type: array, items: {type: string}, x-kubernetes-list-type: set, x-kubernetes-validations: [{rule: 'size(self) < 3'}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Value schema{{"type", "object"}, {"properties", {{"x", ParseYAML(c.property)}}}};
    // Decoding is part of this test because the structural filter copies members such as an empty
    // description verbatim; it is normalisation in DecodeCRD that removes empty and false values.
    auto crd = DecodeCRD(BucketCRD({"v1"}, schema));
    ASSERT_TRUE(crd) << crd.error().Message();
    Value kind = KindSchema(*crd, "v1");
    EXPECT_EQ(kind["properties"]["x"], ParseYAML(c.want));
  }
}

TEST(ToOpenAPITest, AVersionWithoutSchemaIsABareObject) {
  Value crd = BucketCRD({"v1"}, Value());
  // The member is erased so that the version has no schema key at all, rather than one with a null
  // root.
  crd["spec"]["versions"][0].erase("schema");
  Value kind = KindSchema(crd, "v1");
  // Comparing the whole schema also shows that no properties, not even metadata, are added to the
  // bare object.
  EXPECT_EQ(kind, ParseYAML("{type: object, x-kubernetes-group-version-kind: [{group: example.org, kind: XBucket, "
                            "version: v1}]}"));
}

TEST(ToOpenAPITest, Failures) {
  struct Case {
    std::string label;
    std::string yaml;
    std::string want;
  };
  // The first two rows fail before any document is started and have no prefix. The last has a
  // version, so it reaches the building step and its cause is wrapped.
  const std::vector<Case> cases = {
      {"no versions", "{spec: {group: example.org, names: {kind: X, plural: xs}, versions: []}}",
       "crd has no versions"},
      {"versions missing", "{spec: {group: example.org, names: {kind: X, plural: xs}}}", "crd has no versions"},
      {"no kind", "{spec: {group: example.org, versions: [{name: v1}]}}",
       "failed to build OpenAPI v3 schema: the CRD names no kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Parsed without DecodeCRD, so ToOpenAPI itself has to cope with the missing parts. It needs a
    // named variable because ToOpenAPI takes a mutable reference.
    Value crd = ParseYAML(c.yaml);
    EXPECT_THAT(ToOpenAPI(crd), HasErrorMessage(c.want));
  }
}

TEST(FilesToOpenAPITest, Failures) {
  struct Case {
    std::string label;
    std::string yaml;
    // Each row brings its own target, which lets the last one use a read-only file system.
    fs::FsPtr out;
    std::string want;
  };
  // The rows follow the stages in order. Failures while reading carry the quoted file name, a CRD
  // without versions carries no prefix, and a refused write names the output file. The read-only
  // row needs no schema: a named version is enough to get a document, and group g.io with kind X
  // gives g_io_v1_x.yaml.
  const std::vector<Case> cases = {
      {"not YAML", "a: [", fs::NewMemMapFs(),
       "failed to unmarshal CRD file \"dir/crd.yaml\": yaml: line 1: did not find expected node content"},
      {"not an object", "- a", fs::NewMemMapFs(),
       "failed to unmarshal CRD file \"dir/crd.yaml\": json: cannot decode array as "
       "v1.CustomResourceDefinition"},
      {"a schema member of the wrong type",
       "{spec: {group: g.io, names: {kind: X, plural: xs}, versions: [{name: v1, schema: {openAPIV3Schema: "
       "{type: object, properties: {a: {type: string, required: true}}}}}]}}",
       fs::NewMemMapFs(),
       "failed to unmarshal CRD file \"dir/crd.yaml\": json: cannot decode bool in field "
       "JSONSchemaProps.spec.versions.schema.openAPIV3Schema.properties.a.required as []string"},
      {"versions not a list", "{spec: {group: g.io, names: {kind: X, plural: xs}, versions: {name: v1}}}",
       fs::NewMemMapFs(),
       "failed to unmarshal CRD file \"dir/crd.yaml\": json: cannot decode object in field "
       "CustomResourceDefinitionSpec.spec.versions as []v1.CustomResourceDefinitionVersion"},
      {"no versions", "{spec: {group: g.io, names: {kind: X, plural: xs}}}", fs::NewMemMapFs(),
       "crd has no versions"},
      {"a read-only target", "{spec: {group: g.io, names: {kind: X, plural: xs}, versions: [{name: v1}]}}",
       fs::NewReadOnlyFs(fs::NewMemMapFs()),
       "failed to write OpenAPI file: open g_io_v1_x.yaml: operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THAT(FilesToOpenAPI(*c.out, c.yaml, "dir/crd.yaml"), HasErrorMessage(c.want));
  }
}

TEST(CollectOpenAPIsTest, CollectsCRDsAndXRDsOfATree) {
  auto in = fs::NewMemMapFs();
  // The nested directory shows that the whole tree is searched, not just its root.
  ASSERT_TRUE(in->MkdirAll("a/b", 0755));
  ASSERT_TRUE(fs::WriteFile(*in, "a/b/bucket.yaml", Fixture("crd/storage.example.org_buckets.yaml"), 0644));
  ASSERT_TRUE(fs::WriteFile(*in, "network.yml", Fixture("xrd/xnetworks.platform.example.org.yaml"), 0644));
  // This holds a valid CRD, so only the upper-case extension can keep it out of the result.
  ASSERT_TRUE(fs::WriteFile(*in, "skipped.YAML", Fixture("crd/compute.example.org_nodepools.yaml"), 0644));
  // This and the two files below are passed over without an error: another kind of object, an
  // empty file, and a CRD kind in a file that is not YAML by name.
  ASSERT_TRUE(fs::WriteFile(*in, "other.yaml", "apiVersion: v1\nkind: ConfigMap\n", 0644));
  ASSERT_TRUE(fs::WriteFile(*in, "empty.yaml", "", 0644));
  ASSERT_TRUE(fs::WriteFile(*in, "notes.txt", "kind: CustomResourceDefinition\n", 0644));

  auto got = CollectOpenAPIs(*in);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> seen;
  for (const auto& c : *got) seen.push_back(c.Group() + "/" + c.version + "/" + c.Kind());
  // The order is that of the walk, a/b/bucket.yaml before network.yml, with the versions of a CRD
  // in name order. The one XRD file yields two entries, the composite XNetwork and then Network.
  EXPECT_EQ(seen, (std::vector<std::string>{"storage.example.org/v1beta1/Bucket", "storage.example.org/v1beta2/Bucket",
                                            "platform.example.org/v1alpha1/XNetwork",
                                            "platform.example.org/v1alpha1/Network"}));
  // Entry 3 is Network; its group platform.example.org appears reversed in the component name.
  EXPECT_TRUE((*got)[3].spec["components"]["schemas"].contains("org.example.platform.v1alpha1.Network"));
  // The input is only read.
  EXPECT_THAT(fs::Exists(*in, "workdir"), IsOkAndHolds(false));
}

// Files are converted on several threads; what comes out follows the walk.
TEST(CollectOpenAPIsTest, ManyFilesKeepWalkOrderAndTheFirstFailure) {
  // Builds the text of a small CRD whose kind carries the number, so a result can be traced back
  // to its file. The text ends inside the versions list, which lets a test append another version
  // to it.
  auto crd = [](int i) {
    return fmt::format(
        "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: kind{0}s.example.org\n"
        "spec:\n  group: example.org\n  names:\n    kind: Kind{0}\n    plural: kind{0}s\n  scope: Cluster\n"
        "  versions:\n  - name: v1\n    served: true\n    storage: true\n    schema:\n      openAPIV3Schema:\n"
        "        type: object\n",
        i);
  };
  constexpr int kFiles = 40;
  // Builds a tree of kFiles numbered CRDs, in which the listed positions get other text instead.
  // Each call returns a new file system, so no run sees another's files.
  auto tree = [&](std::vector<std::pair<int, std::string>> replaced) {
    auto in = fs::NewMemMapFs();
    EXPECT_TRUE(in->MkdirAll("crds", 0755));
    for (int i = 0; i < kFiles; i++) {
      std::string text = crd(i);
      for (const auto& [at, with] : replaced) {
        if (at == i) text = with;
      }
      // The number is padded to two digits so that sorting by name matches counting: without it
      // "10" would come before "2", and the expected order Kind0 to Kind39 would not hold.
      EXPECT_TRUE(fs::WriteFile(*in, fmt::format("crds/{:02}.yaml", i), text, 0644));
    }
    return in;
  };

  auto got = CollectOpenAPIs(*tree({}));
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> kinds, want;
  for (const auto& c : *got) kinds.push_back(c.Kind());
  for (int i = 0; i < kFiles; i++) want.push_back(fmt::format("Kind{}", i));
  EXPECT_EQ(kinds, want);

  // A late file that fails at once must not hide an earlier one whose
  // conversion takes longer.
  std::string slow_failure = crd(1000) + "  - name: v2\n    served: []\n";
  // Thread timing differs between runs, so the check is repeated to give a wrong choice of error
  // more chances to appear.
  for (int run = 0; run < 5; run++) {
    EXPECT_THAT(CollectOpenAPIs(*tree({{3, slow_failure}, {30, "kind: ["}})),
                HasErrorMessage(testing::HasSubstr("failed to unmarshal CRD file \"crds/03.yaml\"")));
  }
  // The same two failures with their places swapped: the file that comes first in the walk is
  // still the one reported. The message also tells the stages apart, "failed to parse file" here
  // against "failed to unmarshal CRD file" above.
  EXPECT_THAT(CollectOpenAPIs(*tree({{3, "kind: ["}, {30, slow_failure}})),
              HasErrorMessage(testing::HasSubstr("failed to parse file \"crds/03.yaml\"")));
}

TEST(CollectOpenAPIsTest, Failures) {
  struct Case {
    std::string label;
    std::string content;
    std::string want;
  };
  // The CRD and XRD rows contain no apiVersion, so the kind alone is enough for a file to be read
  // as one of them. Both parse as YAML and fail at the first member of the wrong type, each under
  // its own prefix.
  const std::vector<Case> cases = {
      {"YAML that does not parse", "kind: [", "failed to parse file \"x.yaml\": yaml: line 1: did not find expected node content"},
      {"a CRD that does not read as one", "kind: CustomResourceDefinition\nspec: []\n",
       "failed to unmarshal CRD file \"x.yaml\": json: cannot decode array in field "
       "CustomResourceDefinition.spec as v1.CustomResourceDefinitionSpec"},
      {"an XRD that does not read as one", "kind: CompositeResourceDefinition\nspec: {versions: 1}\n",
       "failed to unmarshal XRD file \"x.yaml\": json: cannot decode number in field "
       "CompositeResourceDefinitionSpec.spec.versions as []v1.CompositeResourceDefinitionVersion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new file system for each row, so x.yaml is the only file and the only source of the error.
    auto in = fs::NewMemMapFs();
    ASSERT_TRUE(fs::WriteFile(*in, "x.yaml", c.content, 0644));
    EXPECT_THAT(CollectOpenAPIs(*in), HasErrorMessage(c.want));
  }
}

}  // namespace
}  // namespace qo::schemas::openapi
