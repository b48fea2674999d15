/*
 * Checks expression results against the Python reference library and, separately, pins the exact
 * text of some errors. The first test sends a table of expressions with their data to one Python
 * process as JSON and gets back, in the same order, a value or a kind of failure for each. It then
 * compiles and searches the same expressions here and compares the outcomes. The second test needs
 * no Python: it runs the one-call Search() on a value with sorted keys and covers message wording,
 * which the first leaves out.
 */
#include "lib/jmespath/jmespath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/proc/proc.h"
#include "testing/peer/peer.h"

namespace qo::jmespath {
namespace {

// The reference implementation (python3-jmespath): one result per case, or
// the kind of error it raised.
constexpr const char* kReference = R"(
import sys, json, collections, jmespath
cases = json.load(sys.stdin, object_pairs_hook=collections.OrderedDict)
out = []
for c in cases:
    try:
        out.append({"value": jmespath.search(c["expr"], c["data"])})
    except jmespath.exceptions.ArityError:
        out.append({"error": "search"})
    except jmespath.exceptions.ParseError:
        out.append({"error": "parse"})
    except Exception:
        out.append({"error": "search"})
print(json.dumps(out))
)";

// The gaps and odd values matter to the cases. Person "d" has a null age and no tags, so
// people[?age] drops it, and "a" and "d" lack a state. The top-level keys are out of alphabetical
// order, which exposes a result that sorts them. The text has 11 characters but 12 bytes, so
// length(text) tells the two counts apart. The numbers sum to 12.5 and average 3.125, both exact
// as doubles.
constexpr const char* kPeople = R"({
  "people": [
    {"name": "b", "age": 30, "tags": ["x", "y"], "state": {"name": "up"}},
    {"name": "a", "age": 25, "tags": ["y"]},
    {"name": "c", "age": 35, "tags": [], "state": {"name": "down"}},
    {"name": "d", "age": null}
  ],
  "zeta": {"one": 1, "two": 2.5, "three": "3"},
  "alpha": {"b": {"c": [0, 1, 2, 3, 4, 5]}, "a": true},
  "nested": [[1, 2], [3, [4, 5]], 6],
  "text": "héllo world",
  "empty": {"list": [], "map": {}, "str": ""},
  "quoted key": {"with.dot": 7},
  "numbers": [3, 1.5, -2, 10]
})";

// An expression and the document it is run on; a row that gives one text gets the shared document.
struct Case {
  std::string expr;
  std::string data = kPeople;
};

// Rows carry no expected answer, since the reference supplies it. Limits are listed beside the
// plain forms: alpha.b.c[5:1:-2] steps down from index 5 and stops before 1, giving [5, 3], and
// alpha.b.c[-100:2] clamps its start to 0, giving [0, 1].
std::vector<Case> Cases() {
  return {
      // identifiers and sub-expressions
      {"people[0].name"}, {"zeta.two"}, {"missing.field"}, {"\"quoted key\".\"with.dot\""}, {"alpha.b.c"},
      {"text.foo"}, {"@"}, {"alpha.a"},
      // indexes and slices
      {"alpha.b.c[0]"}, {"alpha.b.c[-1]"}, {"alpha.b.c[10]"}, {"alpha.b.c[1:3]"}, {"alpha.b.c[::2]"},
      {"alpha.b.c[::-1]"}, {"alpha.b.c[-2:]"}, {"alpha.b.c[5:1:-2]"}, {"alpha.b.c[:100]"}, {"alpha.b.c[-100:2]"},
      {"zeta[0]"}, {"alpha.b.c[1:4].to_string(@)"}, {"alpha.b.c[0:0]"}, {"alpha.b.c[::0]"},
      // projections
      {"people[*].name"}, {"people[*].state.name"}, {"zeta.*"}, {"*.b"}, {"people[].tags[]"}, {"nested[]"},
      {"nested[][]"}, {"people[*].tags[0]"}, {"people[1:].name"}, {"zeta.*.foo"}, {"people[*].[name, age]"},
      {"people[*].{n: name, a: age}"}, {"people[*]"}, {"[*]"}, {"*"},
      // filters and comparisons
      {"people[?age > `28`].name"}, {"people[?age >= `30`].name"}, {"people[?age < `30`].name"},
      {"people[?age == `25`].name"}, {"people[?age != `25`].name"}, {"people[?state].name"},
      {"people[?!state].name"}, {"people[?name == 'a' || name == 'c'].age"},
      {"people[?age > `20` && contains(tags, 'x')].name"}, {"people[?name > 'b'].name"},
      {"people[?tags == `[]`].name"}, {"numbers[?@ > `1`]"}, {"`1` < `2`"},
      {"'a' < 'b'"}, {"`true` == `true`"}, {"`1` == `1.0`"}, {"`[1,2]` == `[1,2]`"}, {"`{\"a\":1}` == `{\"a\":1}`"},
      {"`0` == `false`"},
      // or, and, not, pipes
      {"missing || zeta.one"}, {"empty.list || empty.str || 'fallback'"}, {"zeta.one && zeta.two"},
      {"empty.map && zeta.one"}, {"!empty.list"}, {"!`0`"}, {"people[*].name | [0]"}, {"people | length(@)"},
      {"people[*].age | sort(@)"}, {"people[?age].age | max(@)"},
      // multi-select
      {"[zeta.one, zeta.three]"}, {"{x: zeta.one, y: alpha.a}"}, {"missing.[a, b]"}, {"missing.{a: b}"},
      // literals and raw texts
      {"`\"lit\"`"}, {"`[1, {\"a\": null}]`"}, {"'raw \\' quote'"}, {"`foo`"},
      // functions
      {"abs(`-3`)"}, {"abs(`-2.5`)"}, {"avg(numbers)"}, {"avg(empty.list)"}, {"ceil(`1.2`)"}, {"floor(`-1.2`)"},
      {"contains('foobar', 'oba')"}, {"contains(people[*].name, 'c')"}, {"contains(`[1]`, `1`)"},
      {"ends_with(text, 'world')"}, {"starts_with(text, 'hé')"}, {"join(', ', people[*].name)"},
      {"keys(zeta)"}, {"values(zeta)"}, {"length(text)"}, {"length(zeta)"}, {"length(people)"},
      {"map(&name, people)"}, {"map(&age, people)"}, {"max(people[?age].age)"}, {"min(people[*].name)"},
      {"max_by(people[?age], &age).name"}, {"min_by(people[?age], &age).name"},
      {"merge(zeta, `{\"one\": \"uno\", \"four\": 4}`)"}, {"not_null(missing, empty.str, zeta.one)"},
      {"not_null(missing)"}, {"reverse(text)"}, {"reverse(alpha.b.c)"}, {"sort(people[*].name)"},
      {"sort_by(people[?age], &age)[*].name"}, {"sort_by(people, &name)[*].name"}, {"sum(numbers)"},
      {"sum(empty.list)"}, {"to_array(zeta.one)"}, {"to_array(alpha.b.c)"}, {"to_string(zeta)"},
      {"to_string(text)"}, {"to_string(`[1, \"é\"]`)"}, {"to_number('42')"}, {"to_number('4.5')"},
      {"to_number('abc')"}, {"to_number(`true`)"}, {"to_number(zeta.two)"}, {"type(people)"}, {"type(zeta.one)"},
      {"type(missing)"}, {"type(`true`)"}, {"type(text)"}, {"type(zeta)"},
      // errors of the search
      {"length(`1`)"}, {"sum(people)"}, {"nope(`1`)"}, {"abs('x')"}, {"max_by(people, &state)"},
      {"sort(`[1, \"a\"]`)"}, {"keys(`1`)"}, {"length(`1`, `2`)"},
      // syntax errors
      {"people["}, {"people[?age >]"}, {"a.="}, {"'unclosed"}, {"foo.\"bar\"(1)"}, {"[1:2:3:4]"}, {"{a}"},
  };
}

TEST(SearchTest, AgreesWithReference) {
  QO_REQUIRE_PEER(python, "python3");
  // Importing the module by itself first tells a missing package apart from a script that breaks
  // on the cases, which fails the test further down.
  auto probe = proc::Run(ctx::Background(), {.args = {python, "-c", "import jmespath"}});
  if (!probe || !probe->state.Success()) {
    QO_PEER_UNAVAILABLE("python3-jmespath is not installed (scripts/setup installs it)");
  }

  std::vector<Case> cases = Cases();
  json::OrderedValue input = json::OrderedValue::array();
  for (const auto& c : cases) {
    auto data = json::ParseOrdered(c.data);
    ASSERT_TRUE(data) << data.error().Message();
    // The nested braces build an object with the two keys the script reads. Rows must stay in
    // table order, because results are matched by position.
    input.push_back({{"expr", c.expr}, {"data", *data}});
  }
  auto text = json::Marshal(input);
  ASSERT_TRUE(text);
  // One interpreter serves the whole table. The script turns an exception in a case into a result
  // row, so a bad exit status means that the run itself broke.
  auto out = proc::Run(ctx::Background(), {.args = {python, "-c", kReference}, .stdin_source = proc::Source::Bytes(*text)});
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_TRUE(out->state.Success()) << out->stderr_data;
  auto want_all = json::ParseOrdered(out->stdout_data);
  ASSERT_TRUE(want_all) << out->stdout_data;
  // The loop below indexes both lists with one counter, so unequal lengths have to stop the test
  // here.
  ASSERT_EQ(want_all->size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& want = (*want_all)[i];
    SCOPED_TRACE(c.expr);
    auto compiled = Compile(c.expr);
    // contains() must come first: looking up a missing key in a const value is undefined in the
    // JSON library, and a row holds either "value" or "error".
    if (want.contains("error") && want["error"] == "parse") {
      EXPECT_FALSE(compiled) << "compiled where the reference refuses the syntax";
      continue;
    }
    // The script files arity errors under "search", so length(`1`, `2`) has to compile here and
    // fail later.
    ASSERT_TRUE(compiled) << compiled.error().Message();
    // Used without a check because the same text already parsed in the loop that built the input.
    auto data = json::ParseOrdered(c.data);
    auto got = compiled->Search(*data);
    if (want.contains("error")) {
      EXPECT_FALSE(got) << "searched where the reference fails: " << got->dump();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want["value"]) << "got " << got->dump() << ", want " << want["value"].dump();
  }
}

TEST(SearchTest, SortedValuesAndMessages) {
  // Written with "b" first, yet keys(@) must yield "a" first, as this value type sorts its keys.
  json::Value v = {{"b", 2}, {"a", 1}};
  auto got = Search("keys(@)", v);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, json::Value({"a", "b"}));
  // Ordering a number against a text is null, as the language says (the
  // reference raises a Python type error there).
  got = Search("a > 'x'", v);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_null());

  // The one-call Search() reports failures of both stages, so syntax errors and argument errors
  // can share a table. In the last row the column equals the length of the text, where the input
  // ran out.
  struct Bad {
    std::string expr, message;
  } bad[] = {
      {"length(`1`)", "invalid type for argument 1 of length(): expected one of string, array, object, got number"},
      {"nope()", "unknown function: nope()"},
      {"abs(`1`, `2`)", "invalid arity for abs(): expected 1 argument, got 2"},
      {"a[", "syntax error at column 2: unexpected end of expression"},
  };
  for (const auto& b : bad) {
    auto r = Search(b.expr, v);
    ASSERT_FALSE(r) << b.expr;
    EXPECT_EQ(r.error().Message(), b.message);
  }
}

}  // namespace
}  // namespace qo::jmespath
