/*
 * Renders the single letter "x" in each palette colour and shared style on a light, a dark and a
 * colourless renderer, and compares the exact escape sequences, so a changed hex value or swapped
 * light and dark values show up here.
 */
#include "internal/style/style.h"

#include <gtest/gtest.h>

namespace qo::style {
namespace {

TEST(Palette, StylesPickTheColourForTheBackground) {
  term::Renderer dark{term::Profile::kTrueColor, true};
  term::Renderer light{term::Profile::kTrueColor, false};
  // The expected numbers are the hex pairs of the palette in decimal: the light accent "#5e3ba5"
  // gives 5e = 94, 3b = 59 and a5 = 165, hence "38;2;94;59;165". A palette change needs the same
  // change here.
  struct Case {
    const char* name;
    term::Style style;
    const char* on_light;
    const char* on_dark;
  } cases[] = {
      {"accent", AccentStyle, "\x1b[38;2;94;59;165mx\x1b[0m", "\x1b[38;2;175;126;253mx\x1b[0m"},
      {"selected", SelectedStyle, "\x1b[38;2;94;59;165mx\x1b[0m", "\x1b[38;2;175;126;253mx\x1b[0m"},
      {"muted", MutedStyle, "\x1b[38;2;78;81;101mx\x1b[0m", "\x1b[38;2;154;156;167mx\x1b[0m"},
      {"dim", DimStyle, "\x1b[38;2;155;155;155mx\x1b[0m", "\x1b[38;2;92;92;92mx\x1b[0m"},
      {"base", BaseStyle, "x", "x"},
      {"success", term::Style().Foreground(SuccessColor), "\x1b[38;2;76;175;80mx\x1b[0m", "\x1b[38;2;148;207;150mx\x1b[0m"},
      {"warning", term::Style().Foreground(WarningColor), "\x1b[38;2;234;200;53mx\x1b[0m", "\x1b[38;2;242;222;134mx\x1b[0m"},
      {"error", term::Style().Foreground(ErrorColor), "\x1b[38;2;244;67;54mx\x1b[0m", "\x1b[38;2;248;142;134mx\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.style.Render("x", light), c.on_light) << c.name;
    EXPECT_EQ(c.style.Render("x", dark), c.on_dark) << c.name;
    EXPECT_EQ(c.style.Render("x", term::Renderer{}), "x") << c.name;  // no colour: plain text
  }
}

}  // namespace
}  // namespace qo::style
