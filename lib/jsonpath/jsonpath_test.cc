/*
 * Checks the JSONPath templates end to end: each case parses a template, runs it on one small JSON
 * list and compares the printed text or the error message. The tests cover successful output,
 * missing fields and refused templates, and the rewriting of kubectl's relaxed expressions.
 */
#include "lib/jsonpath/jsonpath.h"

#include <gtest/gtest.h>

namespace qo::jsonpath {
namespace {

// The two items differ on purpose: only "a" has labels, ratio and status, and only "b" has ports,
// so existence filters and missing fields can tell them apart.
const char* kList = R"({"kind":"List","items":[
  {"metadata":{"name":"a","labels":{"app.kubernetes.io/name":"x"}},"spec":{"replicas":3,"ratio":1.5},
   "status":{"conditions":[{"type":"Ready","status":"True"},{"type":"Synced","status":"False"}]}},
  {"metadata":{"name":"b"},"spec":{"replicas":1,"ports":[80,443]}}]})";

TEST(JSONPathTest, TemplatesPrintAsKubectlDoes) {
  auto data = json::Parse(kList);
  ASSERT_TRUE(data) << data.error().Message();
  struct Case {
    const char* tmpl;
    std::string want;
  };
  // With two items, [-1] means index 2 - 1 = 1, so "b"; [0:1] stops before index 1, so only "a".
  // The filter "> 1" keeps replicas 3 and drops 1. For "..name" the label key
  // "app.kubernetes.io/name" is a different key and adds no "x".
  std::vector<Case> cases = {
      {"{.items[*].metadata.name}", "a b"},
      {"{range .items[*]}{.metadata.name}{\"\\t\"}{.spec.replicas}{\"\\n\"}{end}", "a\t3\nb\t1\n"},
      {"{.items[0].metadata.labels.app\\.kubernetes\\.io/name}", "x"},
      {"{.items[-1].metadata.name}", "b"},
      {"{.items[0:1].metadata.name}", "a"},
      {"{.items[1].spec.ports}", "[80,443]"},
      {"{.items[0].spec.ratio}", "1.5"},
      {"{.items[0].status.conditions[?(@.type==\"Ready\")].status}", "True"},
      {"{.items[?(@.spec.replicas > 1)].metadata.name}", "a"},
      {"{.items[?(@.spec.ports)].metadata.name}", "b"},
      {"{.items[*]['metadata']['name']}", "a b"},
      {"{.items[0].metadata.name,.items[1].metadata.name}", "a b"},
      {"{..name}", "a b"},
      {"name: {.items[1].metadata}", "name: {\"name\":\"b\"}"},
      {"{$.kind}", "List"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto t = Parse(c.tmpl);
    ASSERT_TRUE(t) << t.error().Message();
    auto out = t->Execute(*data);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(JSONPathTest, MissingFieldsAndBadTemplates) {
  auto data = json::Parse(kList);
  ASSERT_TRUE(data);
  auto t = Parse("{.items[0].missing}");
  ASSERT_TRUE(t);
  auto out = t->Execute(*data);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "missing is not found");
  // The switch belongs to the Template, so the parsed template is run again without a new Parse.
  t->AllowMissingKeys(true);
  out = t->Execute(*data);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");

  auto idx = Parse("{.items[5]}");
  ASSERT_TRUE(idx);
  out = idx->Execute(*data);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "array index out of bounds: index 5, length 2");

  // In order: an unclosed brace, a range without end, an end without range, and a bare word as an
  // index.
  for (const char* bad : {"{.items", "{range .items[*]}x", "{end}", "{.items[x]}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Parse(bad));
  }
}

TEST(JSONPathTest, RelaxedExpressions) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{".metadata.name", "{.metadata.name}"},
                                         {"metadata.name", "{.metadata.name}"},
                                         {"{.spec}", "{.spec}"}}) {
    auto r = RelaxedExpression(c.in);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_FALSE(RelaxedExpression(""));
  EXPECT_FALSE(RelaxedExpression("{.a"));
}

}  // namespace
}  // namespace qo::jsonpath
