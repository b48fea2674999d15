// ANSI styling and inline redraw sequences.
//
// A `Style` describes text attributes (bold, faint, italic, underline,
// crossed out, reverse) and foreground/background colours; `Render` turns it
// into escape sequences for a `Renderer`, which says how many colours the
// output shows and whether its background is dark (to pick the side of an
// `AdaptiveColor`). A renderer without colour renders every style as the plain
// text, without any escape byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qo::term {

// How many colours an output can show. kNoColor means plain text only.
enum class Profile { kNoColor, kAnsi16, kAnsi256, kTrueColor };

// A colour in one of the three encodings; converted down to what the output
// shows when rendered.
class Color {
 public:
  enum class Kind { kNone, kAnsi16, kAnsi256, kRgb };

  Color() = default;
  // One of the 16 basic colours (0-7 normal, 8-15 bright).
  static Color Ansi16(int index);
  static Color Ansi256(int index);
  static Color Rgb(uint8_t r, uint8_t g, uint8_t b);
  // "#rrggbb" or "#rgb"; also a decimal 0-255 palette index. Anything else is
  // no colour.
  static Color Parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool IsNone() const { return kind_ == Kind::kNone; }
  int index() const { return index_; }
  uint8_t r() const { return r_; }
  uint8_t g() const { return g_; }
  uint8_t b() const { return b_; }

  // The colour in the encoding of `profile` (unchanged when it already fits).
  Color ConvertTo(Profile profile) const;
  // The SGR parameters selecting this colour ("31", "38;5;99", "38;2;1;2;3"),
  // for the foreground or the background; empty for no colour.
  std::string SgrParams(bool background) const;

  friend bool operator==(const Color&, const Color&) = default;

 private:
  Kind kind_ = Kind::kNone;
  int index_ = 0;
  uint8_t r_ = 0, g_ = 0, b_ = 0;
};

// A colour with one value for light and one for dark backgrounds.
struct AdaptiveColor {
  Color light;
  Color dark;

  AdaptiveColor() = default;
  AdaptiveColor(Color both) : light(both), dark(both) {}  // NOLINT: implicit on purpose
  AdaptiveColor(Color l, Color d) : light(l), dark(d) {}
  // From two "#rrggbb" texts.
  static AdaptiveColor Hex(std::string_view light_hex, std::string_view dark_hex);

  const Color& For(bool dark_background) const { return dark_background ? dark : light; }
  friend bool operator==(const AdaptiveColor&, const AdaptiveColor&) = default;
};

// How styles are shown on one output.
struct Renderer {
  Profile profile = Profile::kNoColor;
  bool dark_background = true;

  bool HasColor() const { return profile != Profile::kNoColor; }
};

// A text style. Setters return a modified copy so styles compose as values:
//   auto heading = Style().Bold().Foreground(accent);
class Style {
 public:
  Style Bold(bool on = true) const { return With(&Style::bold_, on); }
  Style Faint(bool on = true) const { return With(&Style::faint_, on); }
  Style Italic(bool on = true) const { return With(&Style::italic_, on); }
  Style Underline(bool on = true) const { return With(&Style::underline_, on); }
  Style Strikethrough(bool on = true) const { return With(&Style::strike_, on); }
  Style Reverse(bool on = true) const { return With(&Style::reverse_, on); }
  Style Foreground(AdaptiveColor c) const;
  Style Background(AdaptiveColor c) const;
  // This style with the attributes and colours set in `other` added on top.
  Style Inherit(const Style& other) const;

  bool bold() const { return bold_; }
  bool faint() const { return faint_; }
  bool italic() const { return italic_; }
  bool underline() const { return underline_; }
  bool strikethrough() const { return strike_; }
  bool reverse() const { return reverse_; }
  const std::optional<AdaptiveColor>& foreground() const { return fg_; }
  const std::optional<AdaptiveColor>& background() const { return bg_; }
  // True when nothing is set.
  bool IsPlain() const;

  // The opening SGR sequence ("\x1b[1;38;5;99m"), empty when the style shows
  // nothing on this renderer.
  std::string Open(const Renderer& r) const;
  // `text` styled: every line is opened and reset separately, so line
  // breaks never carry a style into margins. Empty lines stay empty. Plain
  // text when the renderer shows no colour or the style sets nothing.
  std::string Render(std::string_view text, const Renderer& r) const;

  friend bool operator==(const Style&, const Style&) = default;

 private:
  Style With(bool Style::*field, bool on) const {
    Style s = *this;
    s.*field = on;
    return s;
  }

  bool bold_ = false, faint_ = false, italic_ = false, underline_ = false, strike_ = false, reverse_ = false;
  std::optional<AdaptiveColor> fg_, bg_;
};

inline constexpr std::string_view kReset = "\x1b[0m";

// Inline redraw: sequences for drawing in place without the alternate screen.
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kEraseLine = "\x1b[2K";
// Moves the cursor up `n` lines (nothing for n <= 0).
std::string CursorUp(int n);
// Moves the cursor to column 1 of the current line.
inline constexpr std::string_view kCursorToColumn1 = "\r";
// Erases the `n` lines ending with the cursor's (the cursor's line and n-1
// above it) and leaves the cursor at the start of the topmost one: what a
// redraw writes before drawing a frame of n lines again.
std::string EraseLines(int n);

}  // namespace qo::term
