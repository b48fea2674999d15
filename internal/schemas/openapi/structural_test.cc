// Validating objects against structural schemas.
#include "internal/schemas/openapi/structural.h"

#include <gtest/gtest.h>

#include "internal/schemas/openapi/schema_props.h"
#include "lib/yaml/reader.h"

namespace qo::schemas::openapi {
namespace {

json::Value Y(std::string_view text) {
  auto v = yaml::YAMLToJSON(text);
  EXPECT_TRUE(v) << v.error().Message();
  return v.value_or(json::Value());
}

constexpr std::string_view kSchema = R"(
type: object
required: [spec]
properties:
  apiVersion: {type: string}
  kind: {type: string}
  spec:
    type: object
    required: [region]
    properties:
      region: {type: string, enum: [eu, us]}
      size: {type: integer, minimum: 1, maximum: 10}
      ratio: {type: number, multipleOf: 0.5}
      name: {type: string, maxLength: 3, pattern: '^[a-z]+$'}
      port: {x-kubernetes-int-or-string: true}
      tags:
        type: array
        maxItems: 2
        uniqueItems: true
        items: {type: object, required: [key], properties: {key: {type: string}}}
      labels: {type: object, additionalProperties: {type: string}}
      note: {type: string, nullable: true}
)";

struct Case {
  std::string name;
  std::string object;
  std::vector<SchemaError> want;
};

class ValidateTest : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateTest, ReportsCodesFieldsAndTexts) {
  auto decoded = DecodeSchemaProps(Y(kSchema), "openAPIV3Schema");
  ASSERT_TRUE(decoded) << decoded.error().Message();
  auto s = NewStructural(*decoded);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Validate(Y(GetParam().object), *s), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, ValidateTest,
    ::testing::Values(
        Case{"valid_with_unknown_fields_and_null_nullable",
             "{kind: X, extra: 1, spec: {region: eu, size: 3, port: http, note: null, labels: {a: b}}}", {}},
        Case{"top_level_required_has_a_leading_dot", "{kind: X}", {{602, ".spec", ".spec in body is required"}}},
        Case{"nested_required", "{spec: {size: 2}}", {{602, "spec.region", "spec.region in body is required"}}},
        Case{"wrong_type", "{spec: {region: eu, size: big}}",
             {{601, "spec.size", "spec.size in body must be of type integer: \"string\""}}},
        Case{"float_is_no_integer", "{spec: {region: eu, size: 1.5}}",
             {{601, "spec.size", "spec.size in body must be of type integer: \"number\""}}},
        Case{"null_where_not_nullable", "{spec: {region: null}}",
             {{601, "spec.region", "spec.region in body must be of type string: \"null\""}}},
        Case{"enum", "{spec: {region: asia}}", {{608, "spec.region", "spec.region in body should be one of [eu us]"}}},
        Case{"bounds_and_multiples", "{spec: {region: eu, size: 11, ratio: 0.3}}",
             {{609, "spec.ratio", "spec.ratio in body should be a multiple of 0.5"},
              {610, "spec.size", "spec.size in body should be less than or equal to 10"}}},
        Case{"string_length_and_pattern", "{spec: {region: eu, name: Abcd}}",
             {{603, "spec.name", "spec.name in body should be at most 3 chars long"},
              {607, "spec.name", "spec.name in body should match '^[a-z]+$'"}}},
        Case{"int_or_string", "{spec: {region: eu, port: [1]}}",
             {{601, "spec.port", "spec.port in body must be of type integer,string: \"array\""}}},
        Case{"list_items_are_indexed", "{spec: {region: eu, tags: [{key: a}, {value: b}]}}",
             {{602, "spec.tags[1].key", "spec.tags[1].key in body is required"}}},
        Case{"list_counts_and_duplicates", "{spec: {region: eu, tags: [{key: a}, {key: a}, {key: c}]}}",
             {{613, "spec.tags", "spec.tags in body should have at most 2 items"},
              {612, "spec.tags", "spec.tags in body shouldn't contain duplicates"}}},
        Case{"map_values", "{spec: {region: eu, labels: {a: 1}}}",
             {{601, "spec.labels.a", "spec.labels.a in body must be of type string: \"integer\""}}}),
    [](const auto& info) { return info.param.name; });

TEST(StructuralTest, RefusesWhatAStructuralSchemaCannotHold) {
  auto ref = NewStructural(Y("{type: object, properties: {a: {$ref: '#/x'}}}"));
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().Message(), "OpenAPIV3Schema '$ref' is not supported");
  auto items = NewStructural(Y("{type: array, items: [{type: string}]}"));
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().Message(), "OpenAPIV3Schema 'items' must be a schema, but is an array");
}

}  // namespace
}  // namespace qo::schemas::openapi
