#include "lib/term/width.h"

#include <gtest/gtest.h>

namespace qo::term {
namespace {

TEST(DisplayWidth, CountsColumnsNotBytes) {
  struct Case {
    const char* text;
    int width;
  } cases[] = {
      {"", 0},
      {"hello", 5},
      {"中文", 4},                                        // CJK ideographs are wide
      {"ｱｲ", 2},                                          // half-width katakana are narrow
      {"ＡＢ", 4},                                        // full-width Latin
      {"한국어", 6},                                      // Hangul syllables
      {"e\u0301", 1},                                     // e + combining acute
      {"a\u0308\u0323b", 2},                              // two combining marks on one base
      {"😀", 2},                                          // emoji
      {"\u2139\uFE0F", 2},                                // information source with emoji presentation
      {"\u2139", 1},                                      // same without the selector
      {"✓ done", 6},
      {"🇩🇪", 2},                                          // flag: a pair of regional indicators
      {"🇩🇪🇫🇷", 4},
      {"👨\u200D👩\u200D👧", 2},                           // one ZWJ family cluster
      {"👍🏽", 2},                                         // emoji with skin tone modifier
      {"\x1b[1;38;2;175;126;253mbold\x1b[0m", 4},         // escape sequences take no room
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},    // OSC hyperlink
      {"a\tb", 2},                                        // control characters take none
      {"\xff\xfe", 2},                                    // invalid bytes: one column each
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
}

TEST(StripAnsi, RemovesSequencesKeepsText) {
  EXPECT_EQ(StripAnsi("\x1b[1mA\x1b[0m \x1b]11;?\aB\x1b[?25l"), "A B");
}

TEST(Truncate, CutsByColumnsWithTail) {
  struct Case {
    const char* text;
    int width;
    const char* want;
  } cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello world", 8, "hello w…"},
      {"中文字符", 5, "中文…"},      // 2+2+1: the third wide character would not fit
      {"中文字符", 6, "中文…"},      // 2+2 then tail; a wide character is never split
      {"e\u0301e\u0301e\u0301", 2, "e\u0301…"},
      {"abc", 0, ""},
      {"abc", 1, "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.text, c.width), c.want) << c.text << " @" << c.width;
  EXPECT_EQ(Truncate("abcdef", 4, "..."), "a...");
  EXPECT_EQ(Truncate("abcdef", 2, "..."), "ab");  // tail wider than the room is dropped
}

TEST(Truncate, KeepsEscapesAndResets) {
  std::string got = Truncate("\x1b[1mhello world\x1b[0m", 6);
  EXPECT_EQ(got, "\x1b[1mhello…\x1b[0m");
  EXPECT_EQ(DisplayWidth(got), 6);
}

TEST(PadRight, PadsByDisplayWidth) {
  EXPECT_EQ(PadRight("中", 4), "中  ");
  EXPECT_EQ(PadRight("abcdef", 3), "abcdef");
}

TEST(Wrap, WrapsWordsByDisplayWidth) {
  struct Case {
    const char* text;
    int width;
    const char* want;
  } cases[] = {
      {"the quick brown fox", 10, "the quick\nbrown fox"},
      {"the quick brown fox", 0, "the quick brown fox"},
      {"a  b   c", 80, "a b c"},
      {"  indented text here", 10, "  indented\ntext here"},
      {"中文 中文 中文", 9, "中文 中文\n中文"},
      {"abcdefghij", 4, "abcd\nefgh\nij"},           // too-long word broken
      {"ab 中文字", 4, "ab\n中文\n字"},
      {"one\ntwo three", 5, "one\ntwo\nthree"},      // newlines kept
      {"trailing   ", 20, "trailing"},
      {"\x1b[1mbold\x1b[0m word", 4, "\x1b[1mbold\x1b[0m\nword"},
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(c.text, c.width), c.want) << c.text << " @" << c.width;
}

TEST(Wrap, NoLineExceedsWidth) {
  std::string text = "Lorem ipsum dolor sit amet, 中文字符 consectetur adipiscing elit, sed 😀😀 do eiusmod";
  for (int width = 1; width < 30; ++width) {
    for (const auto& line : WrapLines(text, width)) {
      // A single wide cluster may not fit a one-column line at all.
      EXPECT_LE(DisplayWidth(line), std::max(width, 2)) << width << ": " << line;
    }
  }
}

}  // namespace
}  // namespace qo::term
