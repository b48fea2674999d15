/*
 * Runs Compare over a table of JSON text pairs and checks the exact list of changes each pair
 * gives. Both sides are parsed just before the call, and the result is matched as a whole vector,
 * so the order of the changes counts as much as their content. A case with an empty list expects
 * the two values to compare as equal.
 */
#include "internal/diff/compare.h"

#include <gtest/gtest.h>

namespace qo::diff {
namespace {

using T = Change::Type;

TEST(Compare, Changes) {
  struct Case {
    std::string label;
    std::string from, to;
    std::vector<Change> want;
  };
  std::vector<Case> cases = {
      {"equal objects", R"({"a":{"b":[1,2]}})", R"({"a":{"b":[1,2]}})", {}},
      {"numbers compare by value", R"({"a":2})", R"({"a":2.0})", {}},
      {"a changed leaf deep down", R"({"spec":{"t":{"n":1}}})", R"({"spec":{"t":{"n":2}}})",
       {{T::kChanged, {"spec", "t", "n"}, 1, 2}}},
      {"added and removed keys, in key order", R"({"b":1,"c":{"x":1}})", R"({"a":"new","b":1})",
       {{T::kAdded, {"a"}, std::nullopt, "new"}, {T::kRemoved, {"c"}, json::Value::parse(R"({"x":1})"), std::nullopt}}},
      {"lists by position; extra elements added or removed", R"({"l":[1,2,3]})", R"({"l":[1,5]})",
       {{T::kChanged, {"l", "1"}, 2, 5}, {T::kRemoved, {"l", "2"}, 3, std::nullopt}}},
      {"a longer list adds", R"({"l":[]})", R"({"l":[{"k":"v"}]})",
       {{T::kAdded, {"l", "0"}, std::nullopt, json::Value::parse(R"({"k":"v"})")}}},
      {"a value of another kind is one change", R"({"a":{"b":1}})", R"({"a":[1]})",
       {{T::kChanged, {"a"}, json::Value::parse(R"({"b":1})"), json::Value::parse("[1]")}}},
      {"null to a value", R"({"a":null})", R"({"a":"x"})", {{T::kChanged, {"a"}, nullptr, "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Change's equality takes in from and to, so an absent side must be std::nullopt; a JSON null
    // is a value of its own.
    EXPECT_EQ(Compare(json::Value::parse(c.from), json::Value::parse(c.to)), c.want);
  }
}

}  // namespace
}  // namespace qo::diff
