/*
 * Checks text styling from the outside, by comparing parsed colours and rendered strings with
 * exact expected values, so a reordered parameter or an extra reset fails. Colour parsing and
 * down-conversion come first, then styles that depend on them, then the cursor and line erasing
 * sequences. The tests share no state.
 */
#include "lib/term/ansi.h"

#include <gtest/gtest.h>

namespace qo::term {
namespace {

TEST(Color, ParsesHexAndIndexes) {
  EXPECT_EQ(Color::Parse("#af7efd"), Color::Rgb(0xaf, 0x7e, 0xfd));
  EXPECT_EQ(Color::Parse("#FFF"), Color::Rgb(255, 255, 255));
  EXPECT_EQ(Color::Parse("9"), Color::Ansi16(9));
  EXPECT_EQ(Color::Parse("99"), Color::Ansi256(99));
  // These miss in different ways: five digits fit neither hex form, g is no hex digit, 256 is one
  // past the palette, and signs and names are not read.
  for (const char* bad : {"", "#12345", "#gggggg", "256", "-1", "red"}) EXPECT_TRUE(Color::Parse(bad).IsNone()) << bad;
}

TEST(Color, ConvertsDownToTheProfile) {
  // The 256-colour results follow the 6x6x6 cube: af, 87 and ff are levels 3, 2 and 5, so the
  // index is 16 + 36*3 + 6*2 + 5 = 141. The grey 0x80 is 128 = 8 + 10*12, hence 232 + 12 = 244.
  struct Case {
    Color in;
    Profile profile;
    Color want;
  } cases[] = {
      {Color::Rgb(0xaf, 0x7e, 0xfd), Profile::kTrueColor, Color::Rgb(0xaf, 0x7e, 0xfd)},
      {Color::Rgb(0, 0, 0), Profile::kAnsi256, Color::Ansi256(16)},
      {Color::Rgb(255, 255, 255), Profile::kAnsi256, Color::Ansi256(231)},
      {Color::Rgb(0x80, 0x80, 0x80), Profile::kAnsi256, Color::Ansi256(244)},  // a grey maps to the grey ramp
      {Color::Rgb(0xaf, 0x87, 0xff), Profile::kAnsi256, Color::Ansi256(141)},
      {Color::Rgb(250, 10, 10), Profile::kAnsi16, Color::Ansi16(9)},
      {Color::Ansi256(196), Profile::kAnsi16, Color::Ansi16(9)},
      {Color::Ansi256(4), Profile::kAnsi16, Color::Ansi16(4)},
      {Color::Rgb(0xaf, 0x7e, 0xfd), Profile::kAnsi16, Color::Ansi16(5)},  // hue wins over lightness
      {Color::Rgb(0x4c, 0xaf, 0x50), Profile::kAnsi16, Color::Ansi16(2)},
      {Color::Rgb(0xf4, 0x43, 0x36), Profile::kAnsi16, Color::Ansi16(9)},
      {Color::Rgb(0x5c, 0x5c, 0x5c), Profile::kAnsi16, Color::Ansi16(8)},
      {Color::Ansi16(3), Profile::kTrueColor, Color::Ansi16(3)},
      {Color::Rgb(1, 2, 3), Profile::kNoColor, Color()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.in.ConvertTo(c.profile), c.want) << c.in.SgrParams(false) << " -> " << c.want.SgrParams(false);
  }
}

TEST(Style, RendersSgrForTheRenderer) {
  // The first value is for light backgrounds, so the dark renderers below expect af7efd, which is
  // 175;126;253.
  AdaptiveColor accent = AdaptiveColor::Hex("#5e3ba5", "#af7efd");
  Style heading = Style().Bold().Foreground(accent);
  struct Case {
    Renderer r;
    const char* want;
  } cases[] = {
      {{Profile::kTrueColor, true}, "\x1b[1;38;2;175;126;253mTitle\x1b[0m"},
      {{Profile::kTrueColor, false}, "\x1b[1;38;2;94;59;165mTitle\x1b[0m"},
      {{Profile::kAnsi256, true}, "\x1b[1;38;5;141mTitle\x1b[0m"},
      {{Profile::kAnsi16, true}, "\x1b[1;35mTitle\x1b[0m"},  // purple stays purple
      {{Profile::kNoColor, true}, "Title"},
  };
  for (const auto& c : cases) EXPECT_EQ(heading.Render("Title", c.r), c.want);
}

TEST(Style, AttributesAndBackground) {
  Renderer r{Profile::kAnsi16, true};
  Style s = Style().Faint().Italic().Underline().Strikethrough().Reverse().Background(Color::Ansi16(0));
  // Parameters come in a fixed order, not call order: reverse (7) precedes strikethrough (9)
  // although it was set last.
  EXPECT_EQ(s.Render("x", r), "\x1b[2;3;4;7;9;40mx\x1b[0m");
  EXPECT_EQ(Style().Render("x", r), "x");
  EXPECT_TRUE(Style().IsPlain());
  EXPECT_FALSE(Style().Bold().IsPlain());
  EXPECT_EQ(Style().Bold().Inherit(Style().Italic()), Style().Bold().Italic());
}

TEST(Style, StylesEachLineSeparately) {
  Renderer r{Profile::kAnsi16, true};
  EXPECT_EQ(Style().Bold().Render("a\n\nb", r), "\x1b[1ma\x1b[0m\n\n\x1b[1mb\x1b[0m");
}

TEST(Redraw, Sequences) {
  EXPECT_EQ(CursorUp(0), "");
  EXPECT_EQ(CursorUp(3), "\x1b[3A");
  EXPECT_EQ(EraseLines(1), "\x1b[2K\r");
  EXPECT_EQ(EraseLines(2), "\x1b[2K\x1b[1A\x1b[2K\r");
  // Zero lines still return the cursor to column 1, with nothing erased.
  EXPECT_EQ(EraseLines(0), "\r");
}

}  // namespace
}  // namespace qo::term
