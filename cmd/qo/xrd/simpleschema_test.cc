// XRDs from SimpleSchema documents and ResourceGraphDefinitions.
#include "cmd/qo/xrd/simpleschema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/yaml/marshal.h"
#include "lib/yaml/reader.h"
#include "testing/matchers/matchers.h"
#include "testing/must/must.h"

namespace qo::cmd::xrd {
namespace {

// Parses expectations from YAML so that tests compare JSON values rather than text, which leaves
// indentation and flow or block style free to differ.
json::Value YAML(std::string_view text) { return testing::Must(yaml::YAMLToJSON(text)); }

// A document that fails to decode returns through the same Result as a failed conversion, so a
// test that compares messages sees either one. The empty default for plural leaves the name to be
// derived from the kind, as WebApp gives webapps.
Result<json::Value> FromRGD(std::string_view text, std::string_view plural = "") {
  kro::ResourceGraphDefinition rgd;
  QO_TRY(yaml::Unmarshal(text, rgd));
  return FromResourceGraphDefinition(rgd, plural);
}

// Returns a reference into the argument, so the XRD must outlive it; the tests pass a dereferenced
// local, never a temporary. Index 0 is enough because a built XRD has a single version.
const json::Value& Schema(const json::Value& xrd) { return xrd["spec"]["versions"][0]["schema"]["openAPIV3Schema"]; }

// The schema's apiVersion is the bare v1beta1, so the group G comes from the definition's own
// G/v1alpha1 while the version stays v1beta1. The group key inside the schema section has no
// effect on the result.
TEST(FromResourceGraphDefinitionTest, GroupVersionNamesAndColumns) {
  auto xrd = FromRGD(R"(apiVersion: G/v1alpha1
kind: ResourceGraphDefinition
metadata: {name: web}
spec:
  schema:
    apiVersion: v1beta1
    kind: WebApp
    group: ignored.example.org
    spec:
      image: string | required=true
      replicas: integer | default=1
    status:
      available: ${deployment.status.availableReplicas}
      endpoint:
        url: ${service.status.loadBalancer.ingress[0].hostname}
        port: integer
      phase: string
    additionalPrinterColumns:
    - {name: AVAILABLE, type: integer, jsonPath: .status.available}
  resources: [{id: deployment}]
)");
  // Must be an ASSERT, since the lines after it dereference the Result.
  ASSERT_THAT(xrd, IsOk());
  // The name is the plural, a dot and the group: WebApp is lowercased and given an s, then joined
  // to G.
  EXPECT_EQ((*xrd)["metadata"]["name"], "webapps.G");
  EXPECT_EQ((*xrd)["spec"]["group"], "G");
  EXPECT_EQ((*xrd)["spec"]["scope"], "Namespaced");
  EXPECT_EQ((*xrd)["spec"]["names"], YAML("{kind: WebApp, plural: webapps, categories: [crossplane]}"));
  const json::Value& v = (*xrd)["spec"]["versions"][0];
  EXPECT_EQ(v["name"], "v1beta1");
  EXPECT_EQ(v["additionalPrinterColumns"], YAML("[{name: AVAILABLE, type: integer, jsonPath: .status.available}]"));
  // The marker required=true moves image into the required list of its parent, and default=1
  // arrives as an integer, not as text. Both expression fields lose their type, even the nested
  // url, while port beside it keeps its own.
  EXPECT_EQ(Schema(*xrd), YAML(R"(
type: object
description: WebApp is the Schema for the WebApp API.
required: [spec]
properties:
  spec:
    type: object
    required: [image]
    properties:
      image: {type: string}
      replicas: {type: integer, default: 1}
  status:
    type: object
    properties:
      available: {x-kubernetes-preserve-unknown-fields: true}
      endpoint:
        type: object
        properties:
          url: {x-kubernetes-preserve-unknown-fields: true}
          port: {type: integer}
      phase: {type: string}
)"));
}

TEST(FromResourceGraphDefinitionTest, SchemaAPIVersionAndFailures) {
  // An apiVersion with a slash in the schema section brings its own group, so kro.run is not used.
  // The plural passed in is taken as it stands: sitez, where the kind alone would give sites.
  auto own = FromRGD("apiVersion: kro.run/v1alpha1\nkind: ResourceGraphDefinition\nspec:\n  schema:\n"
                     "    apiVersion: web.example.org/v2\n    kind: Site\n    spec: {}\n",
                     "sitez");
  ASSERT_THAT(own, IsOk());
  EXPECT_EQ((*own)["metadata"]["name"], "sitez.web.example.org");
  EXPECT_EQ((*own)["spec"]["versions"][0]["name"], "v2");
  // No status: an object with no properties.
  EXPECT_EQ(Schema(*own)["properties"]["status"], YAML("{type: object}"));

  // Each pair holds a document and its complete error message, so the wrapping prefix is checked
  // too. A group and version allow one slash at most, which is why a/b/c fails. An absent spec is
  // an error although an empty one is accepted, whereas an absent status passes, as shown above.
  // Text around an expression stops it from counting as one, so "prefix ${x}" reaches the
  // converter as a type name.
  const std::pair<std::string, std::string> cases[] = {
      {"apiVersion: a/b/c\nkind: ResourceGraphDefinition\nspec: {schema: {apiVersion: v1, kind: A, spec: {}}}",
       "failed to parse parent API version: unexpected GroupVersion string: a/b/c"},
      {"apiVersion: kro.run/v1alpha1\nkind: ResourceGraphDefinition\nspec: {schema: {apiVersion: a/b/c, kind: A, spec: {}}}",
       "failed to parse schema API version: unexpected GroupVersion string: a/b/c"},
      {"apiVersion: kro.run/v1alpha1\nkind: ResourceGraphDefinition\nspec: {schema: {apiVersion: v1, kind: A}}",
       "failed to unmarshal spec: unexpected end of JSON input"},
      {"apiVersion: kro.run/v1alpha1\nkind: ResourceGraphDefinition\nspec: {schema: {apiVersion: v1, kind: A, spec: {}, status: x}}",
       "failed to unmarshal status: status is a string, not a map"},
      {"apiVersion: kro.run/v1alpha1\nkind: ResourceGraphDefinition\nspec: {resources: []}",
       "the ResourceGraphDefinition has no schema (spec.schema)"},
      {"apiVersion: kro.run/v1alpha1\nkind: ResourceGraphDefinition\nspec: {schema: {apiVersion: v1, kind: A, spec: {a: int}}}",
       "failed to convert spec to OpenAPI schema: field \"a\": unknown type: int"},
      {"apiVersion: kro.run/v1alpha1\nkind: ResourceGraphDefinition\nspec: {schema: {apiVersion: v1, kind: A, spec: {}, "
       "status: {a: \"prefix ${x}\"}}}",
       "failed to convert status to OpenAPI schema: field \"a\": unknown type: prefix ${x}"},
      // An expression in a list is not found, so the list reaches the converter.
      {"apiVersion: kro.run/v1alpha1\nkind: ResourceGraphDefinition\nspec: {schema: {apiVersion: v1, kind: A, spec: {}, "
       "status: {h: [\"${a.b}\"]}}}",
       "failed to convert status to OpenAPI schema: field \"h\": expected a type or a map of fields, got array"},
  };
  for (const auto& [doc, want] : cases) EXPECT_THAT(FromRGD(doc), HasErrorMessage(want)) << doc;
}

TEST(FromSimpleSchemaTest, Document) {
  // The name under metadata is not used, because an XRD's name has to be its plural and group. The
  // storage type is quoted since a leading bracket would start a YAML list.
  auto xrd = FromSimpleSchema(R"(apiVersion: db.example.org/v1alpha1
kind: Database
metadata: {name: ignored}
spec:
  engine: string | enum="postgres,mysql" default=postgres
  storage: '[]integer'
additionalPrinterColumns:
- {name: ENGINE, type: string, jsonPath: .spec.engine}
)",
                              "");
  ASSERT_THAT(xrd, IsOk());
  EXPECT_EQ((*xrd)["metadata"]["name"], "databases.db.example.org");
  EXPECT_EQ((*xrd)["spec"]["scope"], "Namespaced");  // without any namespace
  EXPECT_EQ((*xrd)["spec"]["versions"][0]["additionalPrinterColumns"][0]["name"], "ENGINE");
  // The enum marker is split at its comma into separate values, and the [] prefix turns integer
  // into an array of integers.
  EXPECT_EQ(Schema(*xrd)["properties"], YAML(R"(
spec:
  type: object
  properties:
    engine: {type: string, enum: [postgres, mysql], default: postgres}
    storage: {type: array, items: {type: integer}}
status: {type: object}
)"));
  EXPECT_THAT(FromSimpleSchema("apiVersion: a/b/c\nkind: A\n", ""),
              HasErrorMessage("failed to parse API version: unexpected GroupVersion string: a/b/c"));
  // Without a slash the whole apiVersion is the version and the group is empty, so the joined name
  // ends with the dot.
  auto bare = FromSimpleSchema("apiVersion: v1\nkind: A\nspec: {a: string}", "");
  ASSERT_THAT(bare, IsOk());
  EXPECT_EQ((*bare)["spec"]["group"], "");
  EXPECT_EQ((*bare)["metadata"]["name"], "as.");
}

TEST(CELFieldsTest, FindReplaceMark) {
  // One input serves both functions below. Only a, b.c and b.e.f are expressions; short, h and i
  // are near misses that must be left alone: an incomplete marker, a string inside a list, and an
  // expression with text around it.
  json::Value status = YAML(R"(
a: ${x.y}
b: {c: "${z}", d: string, e: {f: "${g}"}}
short: "$}"
h: ["${in.list}"]
i: text ${not} an expression
)");
  // The walk enters maps as it meets them in key order, so everything below b follows a, and b.d
  // is passed over as an ordinary type.
  EXPECT_EQ(FindCELFields(status),
            (std::vector<CelFieldPath>{{"a"}, {"b", "c"}, {"b", "e", "f"}}));
  EXPECT_EQ(ReplaceCELWithPlaceholder(status), YAML(R"(
a: object
b: {c: object, d: string, e: {f: object}}
short: "$}"
h: ["${in.list}"]
i: text ${not} an expression
)"));
  // Here c starts with a type and nested properties and a with a type and a description, which
  // shows what marking removes and what it keeps.
  json::Value schema = YAML(R"(
type: object
properties:
  a: {type: object, x-kubernetes-preserve-unknown-fields: true, description: kept}
  b: {type: object, properties: {c: {type: object, properties: {q: {type: string}}}}}
)");
  // A key that is not there is skipped; a level without properties ends the walk.
  MarkCELFieldsPreserveUnknown(schema, {{"a"}, {"missing", "b", "c"}, {"a", "z"}});
  // The path missing, b, c still marks c: missing is not among the properties, so the walk stays
  // at the same level and finds b there. The path a, z changes nothing, because a has no
  // properties to look in.
  EXPECT_EQ(schema, YAML(R"(
type: object
properties:
  a: {x-kubernetes-preserve-unknown-fields: true, description: kept}
  b: {type: object, properties: {c: {x-kubernetes-preserve-unknown-fields: true}}}
)"));
}

}  // namespace
}  // namespace qo::cmd::xrd
