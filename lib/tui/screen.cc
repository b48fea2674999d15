/*
 * Holds the frame being drawn and works out the bytes that bring a terminal up to date with it.
 * Print splits tagged text into styled runs and places each rune through SetContent, as Fill does,
 * so the pairing of wide runes is kept in one place. Show then has Frame compare the cells with
 * the copy kept from the last Show and sends the difference. An empty copy stands for an unknown
 * terminal state and leads to a full repaint.
 */
#include "lib/tui/screen.h"

#include <fmt/format.h>

#include "lib/json/utf8.h"
#include "lib/term/width.h"

namespace qo::tui {
namespace {

// GetContent returns a reference, so a position outside the grid needs a blank cell that outlives
// the call.
const Cell kOutside{};


// Decodes one UTF-8 code point at `i`, advancing it.
char32_t NextRune(std::string_view s, size_t& i) {
  json::DecodedRune d = json::DecodeRune(s.substr(i));
  // Advancing by at least one byte keeps the loop in Print finite even if the decoder reports a
  // size of 0.
  i += std::max<size_t>(1, d.size);
  return d.rune;
}

std::string Sgr(const Style& s, term::Profile profile) {
  // The leading 0 resets the terminal's style, so nothing carries over from the previous cell:
  // bold without colours gives "\x1b[0;1m".
  std::string params = "0";
  if (s.attrs & kBold) params += ";1";
  if (s.attrs & kDim) params += ";2";
  if (s.attrs & kItalic) params += ";3";
  if (s.attrs & kUnderline) params += ";4";
  if (s.attrs & kBlink) params += ";5";
  if (s.attrs & kReverse) params += ";7";
  if (s.attrs & kStrike) params += ";9";
  if (profile != term::Profile::kNoColor) {
    if (!s.fg.IsNone()) params += ";" + s.fg.ConvertTo(profile).SgrParams(false);
    if (!s.bg.IsNone()) params += ";" + s.bg.ConvertTo(profile).SgrParams(true);
  }
  return "\x1b[" + params + "m";
}

}  // namespace

void Screen::Resize(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  cells_.assign(static_cast<size_t>(width_) * height_, Cell{});
  shown_.clear();
}

void Screen::Clear() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

void Screen::SetContent(int x, int y, char32_t rune, const Style& style) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  int w = term::RuneWidth(rune);
  if (w <= 0) w = 1;
  Cell& cell = cells_[static_cast<size_t>(y) * width_ + x];
  // Overwriting half of a wide rune blanks its other half.
  if (cell.width == 0 && x > 0) cells_[static_cast<size_t>(y) * width_ + x - 1] = Cell{U' ', cell.style, 1};
  if (cell.width == 2 && x + 1 < width_) cells_[static_cast<size_t>(y) * width_ + x + 1] = Cell{U' ', cell.style, 1};
  // A wide rune has no room for its right half in the last column, so a blank in the same style
  // takes its place.
  if (w == 2 && x + 1 >= width_) {
    cell = Cell{U' ', style, 1};
    return;
  }
  cell = Cell{rune, style, static_cast<uint8_t>(w)};
  if (w == 2) {
    Cell& right = cells_[static_cast<size_t>(y) * width_ + x + 1];
    // The right half may land on the left half of another wide rune, whose own right half at x + 2
    // would then be orphaned; it becomes a blank.
    if (right.width == 2 && x + 2 < width_) cells_[static_cast<size_t>(y) * width_ + x + 2] = Cell{U' ', right.style, 1};
    right = Cell{U' ', style, 0};
  }
}

const Cell& Screen::GetContent(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return kOutside;
  return cells_[static_cast<size_t>(y) * width_ + x];
}

void Screen::Fill(int x, int y, int w, int h, char32_t rune, const Style& style) {
  for (int row = std::max(0, y); row < std::min(height_, y + h); ++row) {
    for (int col = std::max(0, x); col < std::min(width_, x + w); ++col) SetContent(col, row, rune, style);
  }
}

std::string Screen::Line(int y) const {
  std::string out;
  for (int x = 0; x < width_; ++x) {
    const Cell& c = GetContent(x, y);
    if (c.width == 0) continue;
    json::AppendRune(out, c.rune);
  }
  return out;
}

std::string Screen::Text() const {
  std::string out;
  for (int y = 0; y < height_; ++y) {
    std::string line = Line(y);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (y > 0) out.push_back('\n');
    out += line;
  }
  return out;
}

std::string Screen::Frame(bool full) const {
  std::string out;
  out.reserve(full ? cells_.size() * 4 : 256);
  if (full) out += "\x1b[0m\x1b[2J";
  bool have_style = false;
  Style current;
  int cx = -1, cy = -1;
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      size_t i = static_cast<size_t>(y) * width_ + x;
      const Cell& c = cells_[i];
      if (c.width == 0) continue;
      // A wide rune is skipped only if its right half is unchanged too. Indexing shown_ needs a
      // partial frame, which Render asks for only when both grids have the same size.
      if (!full && shown_[i] == c && (c.width != 2 || x + 1 >= width_ || shown_[i + 1] == cells_[i + 1])) continue;
      // The cursor is moved only when the last rune did not leave it here, so a run of changed
      // cells costs one move. Terminal positions count from 1: cell (0, 0) is "\x1b[1;1H".
      if (cx != x || cy != y) out += fmt::format("\x1b[{};{}H", y + 1, x + 1);
      if (!have_style || !(current == c.style)) {
        out += Sgr(c.style, profile_);
        current = c.style;
        have_style = true;
      }
      json::AppendRune(out, c.rune);
      cx = x + c.width;
      cy = y;
    }
  }
  // Leaves the terminal in its default style. An unchanged frame must stay empty, since Show reads
  // that as nothing to write.
  if (!out.empty()) out += "\x1b[0m";
  return out;
}

std::string Screen::Render() const { return Frame(shown_.size() != cells_.size()); }

size_t Screen::Show() {
  std::string out = Render();
  shown_ = cells_;
  if (out.empty()) return 0;
  if (writer_) writer_(out);
  return out.size();
}

int Print(Screen& screen, std::string_view text, int x, int y, int max_width, Align align, const Style& base) {
  if (max_width <= 0 || y < 0 || y >= screen.height()) return 0;
  std::vector<Segment> segs = ParseTagged(text, base);
  int total = 0;
  for (const Segment& s : segs) total += term::DisplayWidth(s.text);
  int skip = 0;  // columns cut from the left (right alignment of a long text)
  if (total < max_width) {
    // An odd spare column goes to the right: a text of 7 columns in 10 starts 1 column in.
    if (align == kAlignCenter) x += (max_width - total) / 2;
    if (align == kAlignRight) x += max_width - total;
  } else if (align == kAlignRight) {
    // A right-aligned text that is too long keeps its end: 12 columns in 10 lose the first 2. A
    // wide rune straddling the cut is dropped whole.
    skip = total - max_width;
  }
  int used = 0;
  int seen = 0;
  for (const Segment& s : segs) {
    size_t i = 0;
    while (i < s.text.size()) {
      char32_t r = NextRune(s.text, i);
      int w = term::RuneWidth(r);
      if (w == 0) continue;  // combining marks and controls are not drawn
      if (seen < skip) {
        seen += w;
        continue;
      }
      // Printing stops at the first rune that does not fit, so a wide rune is never split at the
      // edge.
      if (used + w > max_width) return used;
      screen.SetContent(x + used, y, r, s.style);
      used += w;
    }
  }
  return used;
}

}  // namespace qo::tui
