/*
 * Runs ApplyChanges over a table of edits, each expecting either a resulting text or an exact
 * error message, and checks the JSON and printed forms of the protocol types. The edits cover
 * UTF-16 counting, line ends, several changes in a row and refused ranges.
 */
#include "internal/lsp/protocol.h"

#include <gtest/gtest.h>

namespace qo::lsp {
namespace {

Range R(int64_t l1, int64_t c1, int64_t l2, int64_t c2) { return Range{{l1, c1}, {l2, c2}}; }

struct EditCase {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::string text;
  std::vector<ContentChange> changes;
  std::string want;   // the text after the changes
  // When set, the edit must fail with this message and `want` is not looked at.
  std::string error;  // or the error
};

class ApplyChangesTest : public ::testing::TestWithParam<EditCase> {};

// In the first case the emoji fills bytes 0 to 3 and units 0 and 1, so characters 2 to 3 select
// byte 4, the "x". In "delete_across_lines", 0:1 to 2:0 is bytes 1 to 4 of "a\nb\nc\n", which
// leaves "ac\n".
TEST_P(ApplyChangesTest, AppliesInUTF16Units) {
  const EditCase& c = GetParam();
  auto got = ApplyChanges(span::URIFromPath("/w/a.yaml"), c.text, c.changes);
  if (!c.error.empty()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    return;
  }
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, c.want);
}

// "😀" is four bytes and two UTF-16 units; "é" two bytes and one unit.
INSTANTIATE_TEST_SUITE_P(
    Edits, ApplyChangesTest,
    ::testing::Values(
        EditCase{"emoji_counts_two_units", "\xF0\x9F\x98\x80x: 1\n", {{R(0, 2, 0, 3), "y"}}, "\xF0\x9F\x98\x80y: 1\n", ""},
        EditCase{"inside_a_surrogate_pair_stops_before_it", "\xF0\x9F\x98\x80x\n", {{R(0, 1, 0, 1), "-"}},
                 "-\xF0\x9F\x98\x80x\n", ""},
        EditCase{"two_byte_character_is_one_unit", "a: \xC3\xA9t\xC3\xA9\n", {{R(0, 4, 0, 5), "T"}},
                 "a: \xC3\xA9T\xC3\xA9\n", ""},
        EditCase{"append_on_the_line_after_the_last", "a: 1\n", {{R(1, 0, 1, 0), "b: 2\n"}}, "a: 1\nb: 2\n", ""},
        EditCase{"past_the_line_end_lands_on_it", "ab\ncd\n", {{R(0, 40, 0, 40), "!"}}, "ab!\ncd\n", ""},
        EditCase{"two_changes_the_second_on_the_first_result", "abc\n",
                 {{R(0, 0, 0, 1), "xyz"}, {R(0, 2, 0, 4), ""}}, "xyc\n", ""},
        EditCase{"delete_across_lines", "a\nb\nc\n", {{R(0, 1, 2, 0), ""}}, "ac\n", ""},
        EditCase{"reversed_range", "abc\n", {{R(0, 2, 0, 1), "x"}}, "", "invalid range supplied"},
        EditCase{"no_range", "abc\n", {{std::nullopt, "x"}}, "", "invalid range supplied"},
        EditCase{"failure_in_the_middle_applies_nothing", "abc\n", {{R(0, 0, 0, 0), "x"}, {R(0, 3, 0, 1), ""}}, "",
                 "invalid range supplied"},
        EditCase{"no_changes", "abc\n", {}, "", "no content changes provided"},
        EditCase{"line_beyond_the_end", "abc\n", {{R(5, 0, 5, 0), "x"}}, "", "line is beyond end of file 2"}),
    [](const auto& info) { return info.param.name; });

TEST(ProtocolTest, DiagnosticJSONOmitsUnsetSeverity) {
  Diagnostic d{.range = R(1, 2, 1, 5), .severity = std::nullopt, .source = "xpls", .message = "m"};
  // The dump lists keys alphabetically, not in the order ToJSON sets them.
  EXPECT_EQ(ToJSON(d).dump(),
            R"({"message":"m","range":{"end":{"character":5,"line":1},"start":{"character":2,"line":1}},"source":"xpls"})");
  d.severity = kSeverityWarning;
  EXPECT_EQ(ToJSON(d)["severity"], 2);
  // An empty list must still be an array, not null.
  EXPECT_EQ(ToJSON(std::vector<Diagnostic>{}).dump(), "[]");
  EXPECT_EQ(R(1, 2, 3, 4).Format(), "1:2-3:4");
}

}  // namespace
}  // namespace qo::lsp
