/*
 * Turns a string into styled lines and paints those that fit inside the box. Setting the text just
 * marks the parsed lines stale; drawing parses them if needed, wraps them to the current width,
 * clamps the scroll offset and prints. Scroll keys change the offset alone, using the line count
 * and page height stored by the last drawing, so an offset past the end stays until the next
 * drawing pulls it back.
 */
#include "lib/tui/text_view.h"

#include <algorithm>

#include "lib/term/width.h"

namespace qo::tui {
namespace {

// Judges a UTF-8 sequence by its first byte: 0xE2 gives 3. A stray continuation byte counts as 1,
// so the caller still moves forward.
size_t RuneLen(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

}  // namespace

TextView& TextView::SetText(std::string text) {
  text_ = std::move(text);
  parsed_.clear();
  parsed_valid_ = false;
  if (changed_) changed_();
  return *this;
}

void TextView::Parse() {
  if (parsed_valid_) return;
  parsed_.clear();
  // Styles carry over line breaks, as the text reads as one stream.
  std::vector<Segment> segs =
      dynamic_colors_ ? ParseTagged(text_, Style()) : std::vector<Segment>{{text_, Style()}};
  // A line is open before any text is read, so empty text gives one empty line and "a\n" gives
  // two.
  parsed_.emplace_back();
  for (const Segment& s : segs) {
    size_t start = 0;
    while (true) {
      size_t nl = s.text.find('\n', start);
      std::string part = s.text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!part.empty()) parsed_.back().push_back({std::move(part), s.style});
      if (nl == std::string::npos) break;
      parsed_.emplace_back();
      start = nl + 1;
    }
  }
  parsed_valid_ = true;
}

std::vector<TextView::Line> TextView::Lines(int width) {
  Parse();
  if (!wrap_ || width <= 0) return parsed_;
  std::vector<Line> out;
  for (const Line& line : parsed_) {
    Line cur;
    int used = 0;
    for (const Segment& s : line) {
      size_t i = 0;
      while (i < s.text.size()) {
        size_t len = std::min(RuneLen(static_cast<unsigned char>(s.text[i])), s.text.size() - i);
        std::string ch = s.text.substr(i, len);
        int w = term::DisplayWidth(ch);
        // Breaks fall between runes, without looking for spaces: "abcdef" at width 5 gives "abcde"
        // and "f". The test on `used` lets a rune wider than the whole line stay, where an empty
        // line would otherwise be put before it.
        if (used + w > width && used > 0) {
          out.push_back(std::move(cur));
          cur.clear();
          used = 0;
        }
        if (cur.empty() || !(cur.back().style == s.style)) cur.push_back({"", s.style});
        cur.back().text += ch;
        used += w;
        i += len;
      }
    }
    out.push_back(std::move(cur));
  }
  return out;
}

void TextView::Draw(Screen& screen) {
  DrawBox(screen);
  Rect in = GetInnerRect();
  if (in.width <= 0 || in.height <= 0) return;
  std::vector<Line> lines = Lines(in.width);
  line_count_ = static_cast<int>(lines.size());
  page_ = in.height;
  // With 10 lines and a height of 4 the last offset is 6; the End key stores 10, which becomes 6
  // here.
  row_offset_ = std::clamp(row_offset_, 0, std::max(0, line_count_ - in.height));
  Style base = Style().Foreground(text_color_).Background(background_);
  for (int j = 0; j < in.height && row_offset_ + j < line_count_; ++j) {
    const Line& line = lines[row_offset_ + j];
    int width = 0;
    for (const Segment& s : line) width += term::DisplayWidth(s.text);
    int x = in.x;
    // A line wider than the box, possible without wrapping, starts at the left edge whatever the
    // alignment.
    if (width < in.width) {
      if (align_ == kAlignCenter) x += (in.width - width) / 2;
      if (align_ == kAlignRight) x += in.width - width;
    }
    for (const Segment& s : line) {
      Style st = s.style;
      if (st.fg.IsNone()) st.fg = base.fg;
      if (st.bg.IsNone()) st.bg = base.bg;
      // The tags were already taken out by parsing; escaping keeps brackets left in the text from
      // being read as tags.
      x += Print(screen, Escape(s.text), x, in.y + j, in.x + in.width - x, kAlignLeft, st);
    }
  }
}

bool TextView::InputHandler(const term::Key& key, const SetFocusFn& set_focus) {
  (void)set_focus;
  using term::KeyType;
  switch (key.type) {
    case KeyType::kEscape:
    case KeyType::kEnter:
    case KeyType::kTab:
    case KeyType::kShiftTab:
      if (done_) done_(key);
      return true;
    case KeyType::kUp: row_offset_ = std::max(0, row_offset_ - 1); return true;
    case KeyType::kDown: ++row_offset_; return true;
    case KeyType::kPgUp: row_offset_ = std::max(0, row_offset_ - page_); return true;
    case KeyType::kPgDown: row_offset_ += page_; return true;
    case KeyType::kHome: row_offset_ = 0; return true;
    case KeyType::kEnd: row_offset_ = line_count_; return true;
    case KeyType::kRune:
      switch (key.rune) {
        case U'k': row_offset_ = std::max(0, row_offset_ - 1); return true;
        case U'j': ++row_offset_; return true;
        case U'g': row_offset_ = 0; return true;
        case U'G': row_offset_ = line_count_; return true;
        default: return false;
      }
    default: return false;
  }
}

}  // namespace qo::tui
