/*
 * Checks the conversion of compact field texts to OpenAPI schemas, its error messages, and the
 * reading of a ResourceGraphDefinition from YAML. Inputs and expected schemas are both written as
 * YAML and go through one helper, so values are compared rather than text. The expected schemas
 * name required before properties while the converter adds it after, so the comparison relies on
 * key order not mattering.
 */
#include "lib/kro/simpleschema.h"

#include <gtest/gtest.h>

#include "lib/kro/rgd.h"
#include "lib/yaml/marshal.h"
#include "lib/yaml/reader.h"
#include "testing/matchers/matchers.h"
#include "testing/must/must.h"

namespace qo::kro {
namespace {

// Bad YAML here is a mistake in the test itself, so it goes through Must and is not handed back as
// a Result.
json::Value YAML(std::string_view text) { return testing::Must(yaml::YAMLToJSON(text)); }

TEST(ToOpenAPISpecTest, Fields) {
  struct Case {
    std::string name;
    std::string fields;
    std::string want;
  };
  // Types that start with "[" stand in single quotes, because YAML would otherwise read them as a
  // list. In the nested case `ingress` is missing from the outer required, although its own field
  // `enabled` is required. The markers case has a "|" inside a pattern, blanks inside an enum, and
  // both an integer and a fraction as bounds.
  const std::vector<Case> cases = {
      {"basic types", "a: string\nb: integer\nc: number\nd: boolean",
       "{type: object, properties: {a: {type: string}, b: {type: integer}, c: {type: number}, d: {type: boolean}}}"},
      {"object keeps anything", "o: object",
       "{type: object, properties: {o: {type: object, x-kubernetes-preserve-unknown-fields: true}}}"},
      {"lists and maps", "l: '[]string'\nll: '[][]integer'\nm: 'map[string]string'\nml: 'map[string][]boolean'",
       "{type: object, properties: {l: {type: array, items: {type: string}},"
       " ll: {type: array, items: {type: array, items: {type: integer}}},"
       " m: {type: object, additionalProperties: {type: string}},"
       " ml: {type: object, additionalProperties: {type: array, items: {type: boolean}}}}}"},
      {"nested objects and required",
       "name: string | required=true\ningress:\n  enabled: boolean | default=false required=true\n  host: string",
       "{type: object, required: [name], properties: {name: {type: string}, ingress: {type: object,"
       " required: [enabled], properties: {enabled: {type: boolean, default: false}, host: {type: string}}}}}"},
      {"markers", R"(r: integer | default=3 minimum=1 maximum=10.5 description="How many \"replicas\"."
s: string | enum="a, b,c" pattern="^[a|b]+$" minLength=1 maxLength=8 immutable=true
l: '[]string | minItems=1 maxItems=3 uniqueItems=true default=["x", "y z"]'
m: 'map[string]string | default={"k": "v"}'
e: integer | enum=1,2)",
       "{type: object, properties: {"
       " r: {type: integer, default: 3, minimum: 1, maximum: 10.5, description: 'How many \"replicas\".'},"
       " s: {type: string, enum: [a, b, c], pattern: '^[a|b]+$', minLength: 1, maxLength: 8,"
       "     x-kubernetes-validations: [{rule: self == oldSelf, message: field is immutable}]},"
       " l: {type: array, items: {type: string}, minItems: 1, maxItems: 3, uniqueItems: true, default: [x, y z]},"
       " m: {type: object, additionalProperties: {type: string}, default: {k: v}},"
       " e: {type: integer, enum: [1, 2]}}}"},
      {"empty", "{}", "{type: object}"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure, since all of them share the line below.
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ToOpenAPISpec(YAML(c.fields)), IsOkAndHolds(YAML(c.want)));
  }
}

TEST(ToOpenAPISpecTest, CustomTypes) {
  // Ports leads to Port, so a field of type Ports is expanded in two steps, first to a list and
  // then to the map of its items.
  json::Value types = YAML("Port:\n  number: integer | required=true\n  name: string\nPorts: '[]Port'");
  // Port is used twice, directly by `main` and through `ports`, which must not count as a cycle.
  // That `main` is required comes from the field's text, that `number` is required from the type.
  EXPECT_THAT(ToOpenAPISpec(YAML("ports: Ports\nmain: Port | required=true"), types),
              IsOkAndHolds(YAML("{type: object, required: [main], properties: {"
                                " main: {type: object, required: [number], properties: {number: {type: integer},"
                                "   name: {type: string}}},"
                                " ports: {type: array, items: {type: object, required: [number],"
                                "   properties: {number: {type: integer}, name: {type: string}}}}}}")));
  // The cycle is reported even though a list stands between the type and itself.
  EXPECT_THAT(ToOpenAPISpec(YAML("a: Loop"), YAML("Loop: '[]Loop'")),
              HasErrorMessage("field \"a\": custom type Loop refers to itself"));
}

TEST(ToOpenAPISpecTest, Errors) {
  // Each pair holds a field map and its full message. A nested field is named by its whole path,
  // while the type is the part that failed: "[]strin" is reported as strin. The quotes around ' |
  // required=true' keep YAML from taking the bar as the start of a block text, so the converter
  // sees an empty type. The unquoted 3 arrives as a number, not as text.
  const std::pair<std::string, std::string> cases[] = {
      {"a: int", "field \"a\": unknown type: int"},
      {"a:\n  b: '[]strin'", "field \"a.b\": unknown type: strin"},
      {"a: string | requird=true", "field \"a\": unknown marker: requird"},
      {"a: string | required", "field \"a\": invalid marker \"required\": expected key=value"},
      {"a: string | required=yes", "field \"a\": marker required: \"yes\" is not true or false"},
      {"a: integer | default=x", "field \"a\": marker default: \"x\" is not an integer"},
      {"a: string | description=\"open", "field \"a\": invalid marker \"description\": unterminated quoted value"},
      {"a: '[]string | default=[1'", "field \"a\": invalid marker \"default\": unbalanced brackets"},
      {"a: 'map[int]string'", "field \"a\": invalid map type: map[int]string: keys must be strings"},
      {"a: 3", "field \"a\": expected a type or a map of fields, got number"},
      {"a: ' | required=true'", "field \"a\": missing type"},
      {"a: prefix ${x}", "field \"a\": unknown type: prefix ${x}"},
  };
  // Prints the input on failure, as the cases share this line.
  for (const auto& [fields, want] : cases) EXPECT_THAT(ToOpenAPISpec(YAML(fields)), HasErrorMessage(want)) << fields;
}

TEST(ResourceGraphDefinitionTest, ReadsTheSchemaSection) {
  // Reads the YAML straight into the structs; no schema is converted here.
  ResourceGraphDefinition rgd;
  ASSERT_THAT(yaml::Unmarshal(R"(apiVersion: kro.run/v1alpha1
kind: ResourceGraphDefinition
metadata: {name: app}
spec:
  schema:
    apiVersion: v1alpha1
    kind: App
    group: kro.run
    spec: {name: string}
    status: {ready: "${deployment.status.readyReplicas}"}
    additionalPrinterColumns: [{name: READY, type: string, jsonPath: .status.ready}]
  resources:
  - id: deployment
    template: {apiVersion: apps/v1, kind: Deployment}
)",
                              rgd),
              IsOk());
  EXPECT_EQ(rgd.kind, kResourceGraphDefinitionKind);
  // `schema` is optional, so the test has to stop here if it is absent, before the lines below
  // reach into it.
  ASSERT_TRUE(rgd.spec.schema);
  EXPECT_EQ(rgd.spec.schema->api_version, "v1alpha1");
  EXPECT_EQ(rgd.spec.schema->kind, "App");
  // The spec is still the raw map of field texts, with "string" not yet turned into a schema.
  EXPECT_EQ(rgd.spec.schema->spec, YAML("{name: string}"));
  EXPECT_EQ(rgd.spec.schema->additional_printer_columns.size(), 1u);
  EXPECT_EQ(rgd.spec.resources.size(), 1u);
}

}  // namespace
}  // namespace qo::kro
