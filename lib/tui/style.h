// Cell styles and inline style tags of the full-screen toolkit.
//
// A `Style` is what one screen cell is drawn with: a foreground and a
// background colour (none: the terminal's default) and attributes. Texts
// handed to widgets may carry style tags in square brackets that change the
// style of what follows:
//
//   "[red]"           foreground red           "[-]"     foreground back to the base
//   "[:#303030]"      background               "[::b]"   bold on ("[::-]" attributes off)
//   "[yellow:black:bu]" all three parts        "[-:-:-]" everything back to the base
//
// A part left empty keeps its current value; "-" restores the part to the
// base style the text is printed with. Colours are CSS colour names
// ("darkgrey", "violet", "lightgray"), "#rrggbb", or "default". Attribute
// letters: b bold, d dim, i italic, u underline, r reverse, s strike-through,
// l blink. A bracket that does not form such a tag is printed as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/term/ansi.h"

namespace qo::tui {

using Color = term::Color;

// A CSS colour name or "#rrggbb" (also a palette index written as digits);
// none when the text is neither.
Color ParseColor(std::string_view text);

enum Attr : uint8_t {
  kBold = 1,
  kDim = 2,
  kItalic = 4,
  kUnderline = 8,
  kReverse = 16,
  kStrike = 32,
  kBlink = 64,
};

struct Style {
  Color fg;  // none: the terminal's default
  Color bg;
  uint8_t attrs = 0;

  Style Foreground(Color c) const {
    Style s = *this;
    s.fg = c;
    return s;
  }
  Style Background(Color c) const {
    Style s = *this;
    s.bg = c;
    return s;
  }
  Style Attributes(uint8_t a) const {
    Style s = *this;
    s.attrs = a;
    return s;
  }
  Style Bold(bool on = true) const { return Attributes(on ? attrs | kBold : attrs & ~kBold); }
  Style Reverse(bool on = true) const { return Attributes(on ? attrs | kReverse : attrs & ~kReverse); }

  friend bool operator==(const Style&, const Style&) = default;
};

// One run of text in one style, as a tagged text splits into.
struct Segment {
  std::string text;
  Style style;
};

// Splits a tagged text into runs, starting from `base`.
std::vector<Segment> ParseTagged(std::string_view text, const Style& base);

// The text without its style tags.
std::string StripTags(std::string_view text);

// Display width of a tagged text (tags take no columns).
int TaggedWidth(std::string_view text);

// Escapes "[" so that a text is printed literally by the tag reader ("[x]"
// becomes "[x[]").
std::string Escape(std::string_view text);

}  // namespace qo::tui
