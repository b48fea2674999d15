/*
 * Compares UnifiedDiff with the output of Python's own difflib on the same inputs. The cases go to
 * one Python process as a JSON array on stdin, and the diffs come back as a JSON array in the same
 * order. Each is then matched by index.
 */
#include "lib/difflib/difflib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/proc/proc.h"
#include "testing/peer/peer.h"

namespace qo::difflib {
namespace {

// The labels and n=3 must agree with the file names and the default context used in the comparison
// below.
constexpr const char* kPython = R"(
import sys, json, difflib
out = []
for c in json.load(sys.stdin):
    out.append("".join(difflib.unified_diff(c["a"].splitlines(True), c["b"].splitlines(True), "expected", "actual", n=3)))
print(json.dumps(out))
)";

// Builds n lines; a change_every of 0 changes none. In 260 lines without changes the common line
// occurs 87 times, far above the limit of 3 for that length.
std::string Numbered(int n, int change_every, const std::string& tag) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (change_every && i % change_every == 0) s += tag + std::to_string(i) + "\n";
    else if (i % 3 == 0) s += "  common: same\n";  // repeated lines, common enough to be left out of matches
    else s += "line " + std::to_string(i) + "\n";
  }
  return s;
}

TEST(UnifiedDiffTest, AgreesWithPythonDifflib) {
  QO_REQUIRE_PEER(python, "python3");
  // The last two cases have more than 200 lines in b, which brings in the rule for common lines.
  struct Case {
    std::string a, b;
  } cases[] = {
      {"", ""},
      {"a\nb\nc\n", "a\nb\nc\n"},
      {"a\nb\nc\n", "a\nB\nc\n"},
      {"", "new\n"},
      {"old\n", ""},
      {"a\nb\n", "a\nb"},
      {"apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: x\ndata:\n  a: \"1\"\n  b: \"2\"\n",
       "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: x\ndata:\n  a: \"1\"\n  b: \"3\"\n  c: \"4\"\n"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n", "1\nx\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\ny\n15\n"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n", "1\nx\n3\n4\n5\n6\n7\ny\n"},
      {"a\nb\na\nb\na\n", "b\na\nb\na\nb\n"},
      {Numbered(260, 0, ""), Numbered(260, 17, "changed ")},
      {Numbered(300, 50, "left "), Numbered(280, 40, "right ")},
  };
  json::Value in = json::Value::array();
  for (const auto& c : cases) in.push_back({{"a", c.a}, {"b", c.b}});
  auto text = json::Marshal(in);
  ASSERT_TRUE(text);
  auto out = proc::Run(ctx::Background(), {.args = {python, "-c", kPython}, .stdin_source = proc::Source::Bytes(*text)});
  ASSERT_TRUE(out) << out.error().Message();
  // Checked before parsing, so that a failed script shows its stderr.
  ASSERT_TRUE(out->state.Success()) << out->stderr_data;
  auto want = json::Parse(out->stdout_data);
  ASSERT_TRUE(want);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(UnifiedDiff({.a = SplitLines(cases[i].a), .b = SplitLines(cases[i].b), .from_file = "expected",
                           .to_file = "actual"}),
              (*want)[i].get<std::string>());
  }
}

}  // namespace
}  // namespace qo::difflib
