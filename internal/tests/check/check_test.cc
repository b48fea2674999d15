/*
 * Runs Check over a table of expected trees, all against one parsed YAML document, and compares
 * either the texts of the field errors or the message of the error that ended the check. Both
 * sides go through YAMLToJSON first, so numbers, texts and nulls reach Check with the types YAML
 * gives them. A row fills in `errors` or `failure`, not both; a row with neither states that the
 * tree holds.
 */
#include "internal/tests/check/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/yaml/reader.h"

namespace qo::tests::check {
namespace {

// The values are chosen for their types: `port` is quoted and so a text, `ratio` is 3.7 so that an
// expected 3 exercises the cut to an integer, and the key "(x)" is reached by the escaped form,
// since bare parentheses mean an expression.
constexpr const char* kActual = R"yaml(
apiVersion: v1
kind: Thing
metadata:
  name: x
  labels: {app: web}
spec:
  replicas: 3
  ratio: 3.7
  port: "80"
  items:
  - {name: a, ready: true}
  - {name: b, ready: false}
  nothing: null
  "(x)": literal
)yaml";

TEST(CheckTest, Table) {
  struct Case {
    std::string name, expected;
    // Compared in order as well as in text: in "two errors" `missing` comes before `replicas`,
    // because keys are walked sorted, although the tree names `replicas` first.
    std::vector<std::string> errors;
    std::string failure;  // the check's own error
  } cases[] = {
      {"subset holds", "spec: {replicas: 3, items: [{name: a}, {name: b}]}\nmetadata: {labels: {app: web}}", {}},
      {"missing field", "spec: {missing: 1}", {"spec.missing: Required value: field not found in the input object"}},
      {"field below a scalar", "spec: {replicas: {x: 1}}",
       {"spec.replicas.x: Required value: field not found in the input object"}},
      {"number differs", "spec: {replicas: 1}", {"spec.replicas: Invalid value: 3: Expected value: 1"}},
      {"text differs", "metadata: {name: z}", {"metadata.name: Invalid value: \"x\": Expected value: \"z\""}},
      {"list length", "spec: {items: [{name: a}]}",
       {"spec.items: Invalid value: []interface {}{map[string]interface {}{\"name\":\"a\", \"ready\":true}, "
        "map[string]interface {}{\"name\":\"b\", \"ready\":false}}: lengths of slices don't match"}},
      {"list element", "spec: {items: [{name: a}, {name: c}]}",
       {"spec.items[1].name: Invalid value: \"b\": Expected value: \"c\""}},
      {"expression key", "spec:\n  (length(items)): 2\n  (items[0].name): a", {}},
      {"expression key differs", "spec: {(length(items)): 3}",
       {"spec.(length(items)): Invalid value: 2: Expected value: 3"}},
      {"expression value", "metadata:\n  name: (join('', ['x']))", {}},
      {"expression value differs", "spec: {replicas: (`4`)}", {"spec.replicas: Invalid value: 3: Expected value: 4"}},
      {"foreach", "spec: {~.(items): {ready: true}}",
       {"spec.~.(items)[1].ready: Invalid value: false: Expected value: true"}},
      {"named foreach over a map", "metadata: {~l.(labels): web}", {}},
      {"empty mapping needs a value", "spec: {nothing: {}}",
       {"spec.nothing: Invalid value: null: invalid value, must not be null"}},
      {"escaped key", "spec: {\"\\\\(x)\\\\\": literal}", {}},
      {"integer against a float is cut", "spec: {ratio: 3}", {}},
      {"float against an integer", "spec: {replicas: 3.0}", {}},
      {"null expected", "spec: {nothing: null, replicas: null}",
       {"spec.replicas: Invalid value: 3: Expected value: interface {}(nil)"}},
      {"two errors", "spec: {replicas: 1, missing: 2}",
       {"spec.missing: Required value: field not found in the input object",
        "spec.replicas: Invalid value: 3: Expected value: 1"}},
      {"incomparable types", "spec: {port: 80}", {}, "spec.port: Internal error: types are not comparable, int64 - string"},
      {"list against a mapping", "metadata: {labels: [a]}", {},
       "metadata.labels: Invalid value: map[string]interface {}{\"app\":\"web\"}: expected a slice"},
      {"bad expression", "spec: {(length(): 1}", {}, "spec.(length(): Internal error: syntax error at column 7: unexpected end of expression"},
      {"another engine", "spec: {(cel:object.x): 1}", {}, "spec.(cel:object.x): Internal error: expressions of the engine cel are not supported"},
  };
  auto actual = yaml::YAMLToJSON(kActual);
  ASSERT_TRUE(actual);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto expected = yaml::YAMLToJSON(c.expected);
    // ASSERT leaves the whole test, not just this row, so rows after a tree that does not parse
    // are not run.
    ASSERT_TRUE(expected) << expected.error().Message();
    auto got = Check(*expected, *actual);
    // With a failure text Check must return an error instead of a list, so there are no field
    // errors to compare and the row ends here.
    if (!c.failure.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.failure);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> texts;
    for (const auto& e : *got) texts.push_back(e.Error());
    EXPECT_EQ(texts, c.errors);
  }
}

}  // namespace
}  // namespace qo::tests::check
