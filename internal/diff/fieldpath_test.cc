/*
 * Checks field paths from text to effect: parsing into segments, deleting what a path names, and
 * expanding wildcards against an object. The delete and expand tests build their paths with
 * ParseFieldPath, so a parser failure shows up there too, as a failed assertion before the
 * function under test runs. Expanded paths are compared as text, which also exercises
 * FormatFieldPath.
 */
#include "internal/diff/fieldpath.h"

#include <gtest/gtest.h>

namespace qo::diff {
namespace {

TEST(FieldPath, Parse) {
  using S = PathSegment;
  S any = S::Field("*");
  any.wildcard = true;
  struct Case {
    std::string text;
    FieldPath want;
  };
  // The bracket cases pin down how a key's type is chosen: [2] is a position, ['0'] stays a map
  // key because of its quotes, and [x.y] is one key because dots do not split inside brackets.
  std::vector<Case> cases = {
      {"metadata.name", {S::Field("metadata"), S::Field("name")}},
      {"metadata.annotations['kubectl.kubernetes.io/last-applied-configuration']",
       {S::Field("metadata"), S::Field("annotations"), S::Field("kubectl.kubernetes.io/last-applied-configuration")}},
      {"a[x.y]", {S::Field("a"), S::Field("x.y")}},
      {"a['0']", {S::Field("a"), S::Field("0")}},
      {"status.conditions[*].lastTransitionTime",
       {S::Field("status"), S::Field("conditions"), any, S::Field("lastTransitionTime")}},
      {"l[2][0].x", {S::Field("l"), S::Index(2), S::Index(0), S::Field("x")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseFieldPath(c.text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // Each text reaches a different error: nothing parsed, a trailing dot, an empty name between
  // dots, an open bracket, an open quote, an empty bracket, and a name directly after "]". Only
  // the common start of the message is checked.
  for (std::string bad : {"", "a.", "a..b", "a[", "a['x]", "a[]", "a[0]b"}) {
    SCOPED_TRACE(bad);
    auto got = ParseFieldPath(bad);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("cannot parse path")) << got.error().Message();
  }
}

Result<FieldPath> P(std::string_view text) { return ParseFieldPath(text); }

TEST(FieldPath, DeleteField) {
  struct Case {
    std::string label;
    std::string path;
    std::string obj;
    std::string want;  // empty: an error is expected
  };
  // The cases that leave the object unchanged stop at different points: a key that is not found, a
  // null met on the way, and a position of 5 in a list of one element. The two error cases meet a
  // value that does exist but is of the wrong kind for the step.
  std::vector<Case> cases = {
      {"a field", "metadata.uid", R"({"metadata":{"uid":"1","name":"x"}})", R"({"metadata":{"name":"x"}})"},
      {"a key with dots", "metadata.annotations['a.b/c']", R"({"metadata":{"annotations":{"a.b/c":"1","d":"2"}}})",
       R"({"metadata":{"annotations":{"d":"2"}}})"},
      {"a missing field", "metadata.uid", R"({"metadata":{}})", R"({"metadata":{}})"},
      {"below a missing parent", "spec.compositionRevisionRef", R"({"metadata":{}})", R"({"metadata":{}})"},
      {"below a null parent", "metadata.finalizers", R"({"metadata":null})", R"({"metadata":null})"},
      {"a list element closes the gap", "l[1]", R"({"l":[1,2,3]})", R"({"l":[1,3]})"},
      {"a position past the end", "l[5]", R"({"l":[1]})", R"({"l":[1]})"},
      {"a key into a text", "metadata.name.x", R"({"metadata":{"name":"x"}})", ""},
      {"a position into a map", "metadata[0]", R"({"metadata":{}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto path = P(c.path);
    ASSERT_TRUE(path) << path.error().Message();
    json::Value obj = json::Value::parse(c.obj);
    auto s = DeleteField(obj, *path);
    if (c.want.empty()) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(obj, json::Value::parse(c.want));
  }
}

TEST(FieldPath, ExpandWildcards) {
  auto path = P("status.conditions[*].lastTransitionTime");
  ASSERT_TRUE(path);
  struct Case {
    std::string label;
    std::string obj;
    std::vector<std::string> want;
    bool error = false;
  };
  // The elements hold only "type", yet both paths end in lastTransitionTime, because steps after
  // the last wildcard are not looked up. A missing "status" or "conditions" gives an empty result,
  // while a text in the place of the list is an error.
  std::vector<Case> cases = {
      {"one path per element", R"({"status":{"conditions":[{"type":"A"},{"type":"B"}]}})",
       {"status.conditions[0].lastTransitionTime", "status.conditions[1].lastTransitionTime"}},
      {"no conditions", R"({"status":{}})", {}},
      {"no status", R"({})", {}},
      {"an empty list", R"({"status":{"conditions":[]}})", {}},
      {"conditions that are a text", R"({"status":{"conditions":"x"}})", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = ExpandWildcards(json::Value::parse(c.obj), *path);
    if (c.error) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> texts;
    for (const auto& p : *got) texts.push_back(FormatFieldPath(p));
    EXPECT_EQ(texts, c.want);
  }
}

}  // namespace
}  // namespace qo::diff
