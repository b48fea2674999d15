/*
 * Pins the "%v" text of scalars, containers and JSON values through FormatValue. Each expected
 * string shows which branch or overload of AppendValue took the value, so these tests guard the
 * order of those branches as well as the text.
 */
#include "lib/gofmt/value.h"

#include <map>
#include <unordered_map>

#include <gtest/gtest.h>

namespace qo::gofmt {
namespace {

TEST(FormatValue, Scalars) {
  // A literal arrives as a char array, which is also a range; the string branch must come first or
  // it would print as a list.
  EXPECT_EQ(FormatValue("text"), "text");
  EXPECT_EQ(FormatValue(std::string("")), "");
  EXPECT_EQ(FormatValue(true), "true");
  EXPECT_EQ(FormatValue(false), "false");
  EXPECT_EQ(FormatValue(-42), "-42");
  // The largest uint64_t, which only the unsigned branch can print.
  EXPECT_EQ(FormatValue(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(FormatValue(1e6), "1e+06");
  EXPECT_EQ(FormatValue(2.5), "2.5");
  EXPECT_EQ(FormatValue(100000.0), "100000");
  // Formatted at 32 bits; widened to double first, it would show 0.10000000149011612.
  EXPECT_EQ(FormatValue(0.1f), "0.1");
  EXPECT_EQ(FormatValue(std::optional<int>()), "<nil>");
  EXPECT_EQ(FormatValue(std::optional<int>(3)), "3");
  EXPECT_EQ(FormatValue(std::chrono::seconds(90)), "1m30s");
  // Elements go to the Error overload, and their text is not quoted or escaped.
  EXPECT_EQ(FormatValue(std::vector<Error>{New("a"), New("b: c")}), "[a b: c]");
}

TEST(FormatValue, Containers) {
  EXPECT_EQ(FormatValue(std::vector<std::string>{"go", "json", "kcl", "python"}), "[go json kcl python]");
  EXPECT_EQ(FormatValue(std::vector<int>{}), "[]");
  EXPECT_EQ(FormatValue(std::vector<std::vector<int>>{{1, 2}, {3}}), "[[1 2] [3]]");
  EXPECT_EQ(FormatValue(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  // An unordered_map has no set iteration order, so this holds only because keys are sorted before
  // printing.
  EXPECT_EQ(FormatValue(std::unordered_map<std::string, bool>{{"z", true}, {"a", false}, {"m", true}}),
            "map[a:false m:true z:true]");
  // Keys sort as numbers, 2 before 10; sorted as text, "10" would come first.
  EXPECT_EQ(FormatValue(std::map<int, std::vector<std::string>>{{10, {"x"}}, {2, {}}}), "map[2:[] 10:[x]]");
  EXPECT_EQ(FormatValue(std::map<std::string, int>{}), "map[]");
}

TEST(FormatValue, JSONValues) {
  const auto doc = nlohmann::json::parse(R"({
    "name": "fn", "replicas": 3, "ratio": 0.5, "big": 1000000.0, "on": true, "none": null,
    "list": ["a", 1, [2, 3]], "nested": {"z": 1, "a": {"k": "v"}}, "empty": {}, "neg": -7
  })");
  // The parser stores 3 as unsigned, -7 as signed and 1000000.0 as a float, so three number cases
  // run. Keys are sorted at both levels.
  EXPECT_EQ(FormatValue(doc),
            "map[big:1e+06 empty:map[] list:[a 1 [2 3]] name:fn neg:-7 nested:map[a:map[k:v] z:1] none:<nil> "
            "on:true ratio:0.5 replicas:3]");
  EXPECT_EQ(FormatValue(nlohmann::json()), "<nil>");
  EXPECT_EQ(FormatValue(nlohmann::json("x y")), "x y");
  // Map keys print in order whatever order the object keeps.
  nlohmann::ordered_json ordered;
  // ordered_json keeps b before a, unlike the output.
  ordered["b"] = 1;
  ordered["a"] = nlohmann::ordered_json::array({"x"});
  EXPECT_EQ(FormatValue(ordered), "map[a:[x] b:1]");
  // The generic list branch hands its elements to the JSON overload.
  EXPECT_EQ(FormatValue(std::vector<nlohmann::json>{nlohmann::json(1), nlohmann::json("s")}), "[1 s]");
}

}  // namespace
}  // namespace qo::gofmt
