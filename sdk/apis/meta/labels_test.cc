/*
 * Turns LabelSelector values into a Selector through LabelSelectorAsSelector and checks what that
 * Selector answers for given label maps. In the table tests conversion comes first, and a case
 * that converts wrongly ends the test before anything is matched. Other tests pin the exact
 * conversion error texts, the limits on label names and values, and how a label set tells an
 * absent label from one with an empty value.
 */
#include "sdk/apis/meta/labels.h"

#include <gtest/gtest.h>

namespace qo::meta {
namespace {

// The default of no values is what Exists and DoesNotExist require; In and NotIn built with it are
// refused, as ConversionErrors checks.
LabelSelectorRequirement Expr(std::string key, std::string op, std::vector<std::string> values = {}) {
  return LabelSelectorRequirement{std::move(key), std::move(op), std::move(values)};
}

TEST(LabelSelectorTest, Matching) {
  struct Case {
    const char* name;
    LabelSelector selector;
    std::map<std::string, std::string> labels;
    bool want;
  };
  // Each selector lists match_labels first, then match_expressions. A missing key fails In but
  // satisfies NotIn, and Exists looks at the key alone, so env="" still holds. In the last case
  // a=1 holds but b is absent, so the whole selector fails.
  const std::vector<Case> cases = {
      {"empty selector, no labels", {}, {}, true},
      {"empty selector, labels", {}, {{"a", "1"}}, true},
      {"match label equal", {{{"a", "1"}}, {}}, {{"a", "1"}, {"b", "2"}}, true},
      {"match label differs", {{{"a", "1"}}, {}}, {{"a", "2"}}, false},
      {"match label missing", {{{"a", "1"}}, {}}, {}, false},
      {"In holds", {{}, {Expr("env", "In", {"dev", "prod"})}}, {{"env", "prod"}}, true},
      {"In missing key", {{}, {Expr("env", "In", {"dev"})}}, {}, false},
      {"NotIn missing key", {{}, {Expr("env", "NotIn", {"dev"})}}, {}, true},
      {"NotIn listed", {{}, {Expr("env", "NotIn", {"dev"})}}, {{"env", "dev"}}, false},
      {"Exists", {{}, {Expr("env", "Exists")}}, {{"env", ""}}, true},
      {"DoesNotExist on no labels", {{}, {Expr("env", "DoesNotExist")}}, {}, true},
      {"DoesNotExist present", {{}, {Expr("env", "DoesNotExist")}}, {{"env", "x"}}, false},
      {"labels and expressions all must hold", {{{"a", "1"}}, {Expr("b", "Exists")}}, {{"a", "1"}}, false},
  };
  for (const Case& c : cases) {
    Result<Selector> s = LabelSelectorAsSelector(&c.selector);
    // ASSERT rather than EXPECT, because the next line reads the result, which holds no Selector
    // after an error.
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().Message();
    EXPECT_EQ(s->Matches(MapLabels(c.labels)), c.want) << c.name;
  }
}

// A null selector converts without error but matches nothing, whereas the empty selector in
// Matching accepts even an object without labels.
TEST(LabelSelectorTest, NoSelectorMatchesNothing) {
  Result<Selector> s = LabelSelectorAsSelector(nullptr);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->Matches(MapLabels({})));
}

TEST(LabelSelectorTest, ConversionErrors) {
  // Shared by the two cases with a malformed key. Messages are compared whole, so the doubled
  // spaces before "or" count.
  const std::string name_regex =
      "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
      "character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
      "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
  struct Case {
    const char* name;
    LabelSelector selector;
    std::string want;
  };
  // A single error stands bare, while several are joined with ", " inside brackets: key "-" with
  // NotIn and no values breaks two rules at once. A bad match_labels value is reported under its
  // key, as in values[0][a].
  const std::vector<Case> cases = {
      {"unknown operator", {{}, {Expr("a", "Gt", {"1"})}}, "\"Gt\" is not a valid label selector operator"},
      {"In without values",
       {{}, {Expr("a", "In")}},
       "values: Invalid value: []string(nil): for 'in', 'notin' operators, values set can't be empty"},
      {"Exists with values",
       {{}, {Expr("a", "Exists", {"x"})}},
       "values: Invalid value: []string{\"x\"}: values set must be empty for exists and does not exist"},
      {"bad key", {{}, {Expr("a b", "Exists")}}, "key: Invalid value: \"a b\": name part " + name_regex},
      {"empty prefix", {{}, {Expr("/a", "Exists")}}, "key: Invalid value: \"/a\": prefix part must be non-empty"},
      {"two errors aggregate",
       {{}, {Expr("-", "NotIn")}},
       "[key: Invalid value: \"-\": name part " + name_regex +
           ", values: Invalid value: []string(nil): for 'in', 'notin' operators, values set can't be empty]"},
      {"bad value",
       {{{"a", "-x"}}, {}},
       "values[0][a]: Invalid value: \"-x\": a valid label must be an empty string or consist of alphanumeric "
       "characters, '-', '_' or '.', and must start and end with an alphanumeric character (e.g. 'MyValue',  or "
       "'my_value',  or '12345', regex used for validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')"},
  };
  for (const Case& c : cases) {
    Result<Selector> s = LabelSelectorAsSelector(&c.selector);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().Message(), c.want) << c.name;
  }
}

// The validators return a list of problems, so an empty list means valid.
TEST(LabelValidationTest, QualifiedNames) {
  EXPECT_TRUE(IsQualifiedName("example.com/MyName").empty());
  EXPECT_TRUE(IsQualifiedName("a").empty());
  EXPECT_FALSE(IsQualifiedName("Example.com/a").empty());  // prefix must be lower case
  // Kubernetes allows 63 characters, so 64 is the shortest length refused.
  EXPECT_FALSE(IsQualifiedName(std::string(64, 'a')).empty());
  EXPECT_EQ(IsQualifiedName("a/b/c").size(), 1u);
  EXPECT_TRUE(IsValidLabelValue("").empty());
  EXPECT_FALSE(IsValidLabelValue(std::string(64, 'a')).empty());
}

TEST(LabelSetTest, MapLabelsAnswers) {
  std::map<std::string, std::string> m{{"a", ""}};
  MapLabels l(m);
  EXPECT_TRUE(l.Has("a"));
  EXPECT_FALSE(l.Has("b"));
  // Get gives the empty text for an absent label too; only Has and Lookup tell it from a label set
  // to "".
  EXPECT_EQ(l.Get("b"), "");
  EXPECT_EQ(l.Lookup("a"), std::optional<std::string>(""));
  EXPECT_EQ(l.Lookup("b"), std::nullopt);
}

}  // namespace
}  // namespace qo::meta
