/*
 * Checks example generation from CRD to finished object, and the random string generator on its
 * own. CRD wraps a set of properties in a complete definition, so each test states only the schema
 * part it is about. Generated strings are random, so they are checked by matching them against
 * their pattern, while other values are compared exactly.
 */
#include "internal/crd/example.h"

#include <re2/re2.h>

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "internal/crd/pattern.h"

namespace qo::crd {
namespace {

// With versions left null, props becomes the schema of a single served storage version, v1alpha1.
// When versions is given, it is used as it is and props has no effect.
json::Value CRD(json::Value props, json::Value versions = nullptr) {
  json::Value schema = {{"type", "object"}, {"properties", props}};
  if (versions.is_null()) {
    versions = json::Value::array({{{"name", "v1alpha1"}, {"served", true}, {"storage", true},
                                    {"schema", {{"openAPIV3Schema", schema}}}}});
  }
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"spec", {{"group", "example.org"}, {"names", {{"kind", "XThing"}}}, {"versions", versions}}}};
}

// One leaf schema under spec (required) and the value it receives.
TEST(GenerateExampleTest, LeafValues) {
  struct Case {
    std::string name;
    json::Value schema;
    json::Value want;
  };
  // Each row isolates one step of the fallback order. The row with both a default and a pattern
  // shows the default winning, and the row with the pattern "([" shows that an unusable pattern is
  // passed over for the enum.
  const std::vector<Case> cases = {
      {"string", {{"type", "string"}}, "string"},
      {"string default wins over pattern", {{"type", "string"}, {"default", "d"}, {"pattern", "^x$"}}, "d"},
      {"example", {{"type", "string"}, {"example", "ex"}}, "ex"},
      {"enum", {{"type", "string"}, {"enum", {"a", "b"}}}, "a"},
      {"invalid pattern falls to enum", {{"type", "string"}, {"pattern", "(["}, {"enum", {"e"}}}, "e"},
      {"boolean", {{"type", "boolean"}}, true},
      {"integer", {{"type", "integer"}}, 1},
      {"integer minimum", {{"type", "integer"}, {"minimum", 3}}, 3},
      // Rounded up, so that the value is not below its own minimum.
      {"integer fractional minimum", {{"type", "integer"}, {"minimum", 2.7}}, 3},
      {"integer negative fractional minimum", {{"type", "integer"}, {"minimum", -2.5}}, -2},
      {"number", {{"type", "number"}}, nullptr},
      {"number default", {{"type", "number"}, {"default", 1.5}}, 1.5},
      {"untyped", json::Value::object(), nullptr},
      {"object", {{"type", "object"}}, json::Value::object()},
      {"map", {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}, json::Value::object()},
      {"array of strings", {{"type", "array"}, {"items", {{"type", "string"}}}}, json::Value::array({"string"})},
      {"array of integers", {{"type", "array"}, {"items", {{"type", "integer"}}}}, json::Value::array({1})},
      {"array of numbers", {{"type", "array"}, {"items", {{"type", "number"}}}}, json::Value::array({"number"})},
      {"array without items", {{"type", "array"}}, nullptr},
      {"array of objects",
       {{"type", "array"},
        {"items", {{"type", "object"}, {"required", {"a"}}, {"properties", {{"a", {{"type", "string"}}}}}}}},
       json::Value::array({{{"a", "string"}}})},
  };
  for (const Case& c : cases) {
    // The field f is listed as required because the generator runs with required_only, which would
    // otherwise drop it and leave nothing to compare.
    json::Value crd = CRD({{"spec", {{"type", "object"}, {"required", {"f"}}, {"properties", {{"f", c.schema}}}}}});
    auto got = GenerateExample(crd, true);
    // This must stop the test on failure, since the next line dereferences the result. The case
    // name tells which row failed.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ((*got)["spec"]["f"], c.want) << c.name << ": " << got->dump();
  }
}

TEST(GenerateExampleTest, RequiredOnlyAndEverything) {
  // The nested object has no required list, and status is not among the four names kept at the
  // top. These two cases separate the required-only result from the full one.
  json::Value props = {
      {"metadata", {{"type", "object"}}},
      {"spec",
       {{"type", "object"},
        {"required", {"size", "nested"}},
        {"properties",
         {{"size", {{"type", "string"}}},
          {"optional", {{"type", "string"}}},
          {"nested", {{"type", "object"}, {"properties", {{"kind", {{"type", "string"}}}, {"apiVersion", {{"type", "string"}}}}}}}}}}},
      {"status", {{"type", "object"}, {"properties", {{"ready", {{"type", "boolean"}}}}}}}};
  auto required = GenerateExample(CRD(props), true);
  ASSERT_TRUE(required) << required.error().Message();
  // Only size and nested survive under spec. The nested object is kept but empty, because none of
  // its own fields are required.
  EXPECT_EQ(*required, json::Value::parse(R"({"apiVersion":"example.org/v1alpha1","kind":"XThing","metadata":{},
    "spec":{"nested":{},"size":"string"}})"));
  auto all = GenerateExample(CRD(props), false);
  ASSERT_TRUE(all) << all.error().Message();
  // With everything included, the nested kind and apiVersion take the CRD's values, XThing and
  // example.org/v1alpha1, not the plain "string" of their type.
  EXPECT_EQ(*all, json::Value::parse(R"({"apiVersion":"example.org/v1alpha1","kind":"XThing","metadata":{},
    "spec":{"nested":{"apiVersion":"example.org/v1alpha1","kind":"XThing"},"optional":"string","size":"string"},
    "status":{"ready":true}})"));
}

TEST(GenerateExampleTest, PicksTheServedStorageVersion) {
  json::Value schema = {{"openAPIV3Schema", {{"type", "object"}, {"properties", json::Value::object()}}}};
  // v1 comes first and is served but not storage, so choosing v2 proves that both flags are needed
  // and that position alone does not decide.
  json::Value two = json::Value::array({{{"name", "v1"}, {"served", true}, {"storage", false}, {"schema", schema}},
                                        {{"name", "v2"}, {"served", true}, {"storage", true}, {"schema", schema}}});
  auto got = GenerateExample(CRD(nullptr, two), true);
  ASSERT_TRUE(got) << got.error().Message();
  // The schema has no properties, so this value comes from the step that adds apiVersion after the
  // walk.
  EXPECT_EQ((*got)["apiVersion"], "example.org/v2");

  json::Value none = json::Value::array({{{"name", "v1"}, {"served", true}, {"storage", false}, {"schema", schema}}});
  auto failed = GenerateExample(CRD(nullptr, none), true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "version not found: no served and storage version found in CustomResourceDefinition");
}

// Every drawn value matches its pattern in full, and values differ
// between draws.
TEST(RandomMatchTest, MatchesThePattern) {
  // A fixed seed makes a failure repeatable with the same standard library.
  std::mt19937_64 rng(7);
  for (std::string pattern :
       {"^[a-z]{3}-[0-9]+$", "^[a-z0-9]([-a-z0-9]*[a-z0-9])?$", "abc", "^(eu|us)-(west|east)-\\d$",
        "^arn:aws:iam::\\d{12}:role/[\\w+=,.@-]+$", "^[^\\s]{2,5}$", "x*y?z+", "^(?:[A-Z]|[a-z]){4}\\.txt$",
        "^[[:alpha:]][[:digit:]]$", "^a{2,}$"}) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
      auto s = RandomMatch(pattern, rng);
      ASSERT_TRUE(s) << pattern;
      EXPECT_TRUE(RE2::FullMatch(*s, RE2(pattern))) << pattern << " gave " << *s;
      seen.insert(*s);
    }
    // The pattern "abc" has a single match, so it cannot vary. The others have enough matches that
    // 20 draws should give at least two different strings.
    if (pattern != "abc") {
      EXPECT_GT(seen.size(), 1u) << pattern;
    }
  }
  // These fail at different stages: RE2 itself refuses "([", while the word boundary and the flag
  // group are valid for RE2 but refused by the generator's own parser.
  for (std::string bad : {"([", "\\bword\\b", "(?i)abc"}) EXPECT_FALSE(RandomMatch(bad, rng)) << bad;
}

TEST(GenerateExampleTest, PatternBeatsEnum) {
  json::Value crd = CRD({{"spec",
                          {{"type", "object"},
                           {"required", {"f"}},
                           {"properties", {{"f", {{"type", "string"}, {"pattern", "^z[0-9]{4}$"}, {"enum", {"e"}}}}}}}}});
  auto got = GenerateExample(crd, true);
  ASSERT_TRUE(got);
  std::string v = (*got)["spec"]["f"].get<std::string>();
  // FullMatch anchors both ends, so the pattern needs no anchors here. The enum entry "e" would
  // fail this check.
  EXPECT_TRUE(RE2::FullMatch(v, "z[0-9]{4}")) << v;
}

}  // namespace
}  // namespace qo::crd
