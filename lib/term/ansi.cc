/*
 * Turns colours and text styles into terminal escape sequences fitted to what the output supports.
 * A Style picks the light or dark variant of each colour, ConvertTo reduces it to the renderer's
 * profile, and SgrParams yields the numbers that Open joins into one sequence and Render wraps
 * around each line. Reduction to 256 colours compares weighted RGB distances, while reduction to
 * 16 compares CIELAB distances. Styles are changed by copy, so a shared one can be extended
 * freely.
 */
#include "lib/term/ansi.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qo::term {
namespace {

// The xterm default values of the 16 basic colours.
constexpr std::array<std::array<int, 3>, 16> kAnsi16Rgb = {{
    {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},   {0, 0, 128},   {128, 0, 128},
    {0, 128, 128},   {192, 192, 192}, {128, 128, 128}, {255, 0, 0},  {0, 255, 0},   {255, 255, 0},
    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
}};

// Apart from the first gap, the levels are 40 apart; the arithmetic in CubeIndex depends on that
// spacing.
constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// Expects 0 to 255. Entries 16 to 231 are a 6x6x6 cube numbered 16 + 36r + 6g + b, and the rest
// are greys from 8 to 238. For 208, c is 192, giving steps 5, 2, 0 and so {255, 135, 0}.
std::array<int, 3> RgbOf256(int i) {
  if (i < 16) return kAnsi16Rgb[static_cast<size_t>(i)];
  if (i < 232) {
    int c = i - 16;
    return {kCubeLevels[static_cast<size_t>(c / 36)], kCubeLevels[static_cast<size_t>((c / 6) % 6)],
            kCubeLevels[static_cast<size_t>(c % 6)]};
  }
  int v = 8 + (i - 232) * 10;
  return {v, v, v};
}

int Distance(const std::array<int, 3>& a, const std::array<int, 3>& b) {
  // Weighted ("redmean") distance: close to perceived difference, cheap.
  int rmean = (a[0] + b[0]) / 2;
  int dr = a[0] - b[0], dg = a[1] - b[1], db = a[2] - b[2];
  // The result is a squared distance, fit for comparing candidates but not as a length.
  return (((512 + rmean) * dr * dr) >> 8) + 4 * dg * dg + (((767 - rmean) * db * db) >> 8);
}

// Picks the nearest cube level for a channel of 0 to 255 by cutting at the midpoints: 48 between 0
// and 95, 115 between 95 and 135, then every 40. So 154 gives 2 (135) and 155 gives 3 (175).
int CubeIndex(int v) {
  if (v < 48) return 0;
  if (v < 115) return 1;
  return (v - 35) / 40;
}

// Finds the best cube entry and the best grey, then keeps the closer one, the cube winning ties.
// For {128, 128, 128} the cube offers 135 per channel, but grey step 12 is exactly 128, so the
// answer is 244. Results start at 16, which avoids the basic colours that users can re-theme.
int Nearest256(const std::array<int, 3>& rgb) {
  int ri = CubeIndex(rgb[0]), gi = CubeIndex(rgb[1]), bi = CubeIndex(rgb[2]);
  std::array<int, 3> cube = {kCubeLevels[static_cast<size_t>(ri)], kCubeLevels[static_cast<size_t>(gi)],
                             kCubeLevels[static_cast<size_t>(bi)]};
  int cube_index = 16 + 36 * ri + 6 * gi + bi;
  int avg = (rgb[0] + rgb[1] + rgb[2]) / 3;
  // The grey ramp ends at step 23 (238); without the cap an average of 255 would give step 25,
  // past the end of the palette.
  int gray_index = avg > 238 ? 23 : (avg - 3) / 10;
  if (gray_index < 0) gray_index = 0;
  int gv = 8 + 10 * gray_index;
  std::array<int, 3> gray = {gv, gv, gv};
  return Distance(cube, rgb) <= Distance(gray, rgb) ? cube_index : 232 + gray_index;
}

// CIELAB coordinates of an sRGB colour (D65 white).
std::array<double, 3> Lab(const std::array<int, 3>& rgb) {
  // Undoes the sRGB gamma, since the matrix below is only valid on linear light.
  auto linear = [](int c) {
    double v = c / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  double r = linear(rgb[0]), g = linear(rgb[1]), b = linear(rgb[2]);
  double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
  double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
  // The straight segment replaces the cube root near zero, where its slope grows without bound;
  // f(0) is 16/116, which makes the lightness of black come out as 0.
  auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
  double fx = f(x), fy = f(y), fz = f(z);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

// The basic colour closest in perceived colour: with only 16 to choose
// from, hue matters more than lightness (a light purple is closer to magenta
// than to grey).
int Nearest16(const std::array<int, 3>& rgb) {
  // Computed once, on the first call, since the basic palette is constant.
  static const auto palette = [] {
    std::array<std::array<double, 3>, 16> lab{};
    for (size_t i = 0; i < 16; ++i) lab[i] = Lab(kAnsi16Rgb[i]);
    return lab;
  }();
  auto target = Lab(rgb);
  int best = 0;
  double best_d = std::numeric_limits<double>::max();
  for (int i = 0; i < 16; ++i) {
    const auto& p = palette[static_cast<size_t>(i)];
    double dl = p[0] - target[0], da = p[1] - target[1], db = p[2] - target[2];
    double d = dl * dl + da * da + db * db;
    // The strict comparison keeps the lower index when two entries are equally close.
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Color Color::Ansi16(int index) {
  Color c;
  c.kind_ = Kind::kAnsi16;
  // Masking wraps an out-of-range index instead of rejecting it: 19 becomes 3. Ansi256 does the
  // same with 255.
  c.index_ = index & 15;
  return c;
}

Color Color::Ansi256(int index) {
  Color c;
  c.kind_ = Kind::kAnsi256;
  c.index_ = index & 255;
  return c;
}

Color Color::Rgb(uint8_t r, uint8_t g, uint8_t b) {
  Color c;
  c.kind_ = Kind::kRgb;
  c.r_ = r;
  c.g_ = g;
  c.b_ = b;
  return c;
}

// Accepts "#rrggbb", "#rgb" or a decimal palette index from 0 to 255; anything else gives a
// default Color rather than an error.
Color Color::Parse(std::string_view text) {
  if (!text.empty() && text[0] == '#') {
    std::string_view h = text.substr(1);
    int v[6];
    if (h.size() == 6 || h.size() == 3) {
      for (size_t i = 0; i < h.size(); ++i) {
        v[i] = HexDigit(h[i]);
        if (v[i] < 0) return Color();
      }
      if (h.size() == 3) {
        // Multiplying by 17 repeats the digit, so "#f80" equals "#ff8800": 15 becomes 255 and 8
        // becomes 136.
        return Rgb(static_cast<uint8_t>(v[0] * 17), static_cast<uint8_t>(v[1] * 17), static_cast<uint8_t>(v[2] * 17));
      }
      return Rgb(static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
                 static_cast<uint8_t>(v[4] * 16 + v[5]));
    }
    return Color();
  }
  int n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end pointer check rejects trailing text such as "12px", which from_chars would otherwise
  // accept as 12.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() || n < 0 || n > 255) return Color();
  return n < 16 ? Ansi16(n) : Ansi256(n);
}

// Only ever reduces: a colour already within the profile's range is returned as it is, so a basic
// colour stays basic under true colour.
Color Color::ConvertTo(Profile profile) const {
  if (kind_ == Kind::kNone || profile == Profile::kNoColor) return Color();
  switch (profile) {
    case Profile::kTrueColor:
      return *this;
    case Profile::kAnsi256:
      if (kind_ == Kind::kRgb) return Ansi256(Nearest256({r_, g_, b_}));
      return *this;
    case Profile::kAnsi16:
      if (kind_ == Kind::kRgb) return Ansi16(Nearest16({r_, g_, b_}));
      // The first 16 palette entries are the basic colours themselves, so they keep their index; a
      // nearest-colour search is needed just for the cube and the greys.
      if (kind_ == Kind::kAnsi256) return index_ < 16 ? Ansi16(index_) : Ansi16(Nearest16(RgbOf256(index_)));
      return *this;
    case Profile::kNoColor:
      break;
  }
  return Color();
}

std::string Color::SgrParams(bool background) const {
  switch (kind_) {
    case Kind::kNone:
      return "";
    case Kind::kAnsi16: {
      // Basic colours have two code ranges, normal and bright. Index 9 is bright, so it gives 90 +
      // 1 = 91 as foreground and 101 as background.
      int base = index_ < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
      return fmt::format("{}", base + (index_ & 7));
    }
    case Kind::kAnsi256:
      return fmt::format("{};5;{}", background ? 48 : 38, index_);
    case Kind::kRgb:
      return fmt::format("{};2;{};{};{}", background ? 48 : 38, r_, g_, b_);
  }
  return "";
}

AdaptiveColor AdaptiveColor::Hex(std::string_view light_hex, std::string_view dark_hex) {
  return AdaptiveColor(Color::Parse(light_hex), Color::Parse(dark_hex));
}

Style Style::Foreground(AdaptiveColor c) const {
  Style s = *this;
  s.fg_ = c;
  return s;
}

Style Style::Background(AdaptiveColor c) const {
  Style s = *this;
  s.bg_ = c;
  return s;
}

// Attributes are combined, so one set on either side stays on and cannot be switched off by o.
// Colours are replaced: where both styles set one, o's wins.
Style Style::Inherit(const Style& o) const {
  Style s = *this;
  s.bold_ |= o.bold_;
  s.faint_ |= o.faint_;
  s.italic_ |= o.italic_;
  s.underline_ |= o.underline_;
  s.strike_ |= o.strike_;
  s.reverse_ |= o.reverse_;
  if (o.fg_) s.fg_ = o.fg_;
  if (o.bg_) s.bg_ = o.bg_;
  return s;
}

bool Style::IsPlain() const {
  return !bold_ && !faint_ && !italic_ && !underline_ && !strike_ && !reverse_ && !fg_ && !bg_;
}

// Returns an empty string when there is nothing to switch on, which Render takes as a sign to
// leave the text untouched. Bold with basic colour 9 as foreground gives "\x1b[1;91m".
std::string Style::Open(const Renderer& r) const {
  if (!r.HasColor()) return "";
  std::string params;
  auto add = [&](std::string_view p) {
    // A colour that converts to none has no parameters; skipping it avoids a stray ';', which
    // terminals read as an empty parameter meaning 0, a reset.
    if (p.empty()) return;
    if (!params.empty()) params.push_back(';');
    params.append(p);
  };
  if (bold_) add("1");
  if (faint_) add("2");
  if (italic_) add("3");
  if (underline_) add("4");
  if (reverse_) add("7");
  if (strike_) add("9");
  if (fg_) add(fg_->For(r.dark_background).ConvertTo(r.profile).SgrParams(false));
  if (bg_) add(bg_->For(r.dark_background).ConvertTo(r.profile).SgrParams(true));
  if (params.empty()) return "";
  return "\x1b[" + params + "m";
}

// Styles each line separately, so no attribute or background stays active across a newline. Empty
// lines get no sequences, and the newlines themselves are kept: "a\n\nb" styles a and b and leaves
// the middle line bare.
std::string Style::Render(std::string_view text, const Renderer& r) const {
  std::string open = Open(r);
  if (open.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) {
      out.append(open);
      out.append(line);
      out.append(kReset);
    }
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

std::string CursorUp(int n) {
  // Terminals treat a count of 0 as 1, so sending it would move the cursor up a line.
  if (n <= 0) return "";
  return fmt::format("\x1b[{}A", n);
}

// Clears the cursor's line and the n - 1 lines above it, ending on the topmost. It moves up only
// between lines, so n = 3 means three erasures and two moves; with n of 0 or less just the column
// is reset.
std::string EraseLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out.append(kEraseLine);
    if (i + 1 < n) out.append(CursorUp(1));
  }
  out.append(kCursorToColumn1);
  return out;
}

}  // namespace qo::term
