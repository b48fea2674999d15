/*
 * Feeds text to a TabWriter in one or more pieces and compares all that reached the sink after the
 * final flush, then checks that a sink's error comes back to the caller.
 */
#include "internal/qoterm/tabwriter.h"

#include <gtest/gtest.h>

namespace qo::qoterm {
namespace {

TEST(TabWriterTest, AlignsLikeGo) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    int min_width, padding;
    std::string want;
  };
  // With "abcdefgh" the width is 8 + 1 = 9, above the minimum of 8. The escaped cell is 3 wide
  // without its two 0xff bytes, so "d" is padded to 4. The literals are split after "\xff" because
  // a hex escape would otherwise take in the following 'a'.
  std::vector<Case> cases = {
      {"empty", {""}, 8, 1, ""},
      {"no tabs", {"hello\nworld"}, 8, 1, "hello\nworld"},
      {"one column", {"a\tb\nccc\td\n"}, 8, 1, "a       b\nccc     d\n"},
      {"padding over min width", {"abcdefgh\tx\n"}, 8, 1, "abcdefgh x\n"},
      {"minwidth 0", {"a\tb\nccc\td\n"}, 0, 1, "a   b\nccc d\n"},
      {"last cell is not a column", {"a\tbbbbbbbbbbbb\nc\td\n"}, 0, 1, "a bbbbbbbbbbbb\nc d\n"},
      {"blocks end at a line with fewer cells",
       {"a\tb\tc\naa\tbbbbbbbbbbb\tc\nx\nlong cell\ty\n"},
       0,
       1,
       "a  b           c\naa bbbbbbbbbbb c\nx\nlong cell y\n"},
      {"text split across writes", {"a", "\tb\n", "cc", "c\td\n"}, 0, 1, "a   b\nccc d\n"},
      {"characters not bytes", {"äö\tx\nabc\ty\n"}, 0, 1, "äö  x\nabc y\n"},
      {"empty cells", {"\t\tx\na\tb\tc\n"}, 0, 1, "    x\na b c\n"},
      {"escaped tab does not split", {"\xff" "a\tb\xff\tc\nd\te\n"}, 0, 1, "\xff" "a\tb\xff c\nd   e\n"},
      {"trailing text without newline", {"a\tb\nc\td"}, 0, 1, "a b\nc d"},
      {"form feed flushes", {"a\tb\n\fccc\td\n"}, 0, 1, "a b\n\nccc d\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    TabWriter w(
        [&](std::string_view s) -> Status {
          out.append(s);
          return Ok();
        },
        c.min_width, c.padding, ' ');
    for (const auto& s : c.writes) ASSERT_TRUE(w.Write(s));
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(out, c.want);
  }
}

TEST(TabWriterTest, SinkErrorIsReturned) {
  TabWriter w([](std::string_view) -> Status { return Fail("disk full"); }, 8, 1, ' ');
  // Succeeds because no line is complete, so the sink is not called until Flush.
  ASSERT_TRUE(w.Write("a\tb"));
  auto st = w.Flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
}

}  // namespace
}  // namespace qo::qoterm
