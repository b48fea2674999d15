/*
 * Draws and edits two small widgets: a row of buttons and a one-line text field. Each Draw works
 * out its positions afresh from the inner rectangle, and each InputHandler changes only the state
 * that the next Draw reads, returning false for keys it leaves to the caller. The text cursor is a
 * byte offset, so moves and deletions go through the two UTF-8 helpers, while placing it on screen
 * uses display columns.
 */
#include "lib/tui/form.h"

#include <algorithm>

#include "lib/json/utf8.h"
#include "lib/term/width.h"

namespace qo::tui {
namespace {


// Start of the UTF-8 character before byte `i`.
int PrevRune(const std::string& s, int i) {
  if (i <= 0) return 0;
  // Steps back one byte, then over continuation bytes (10xxxxxx). In "aé", offset 3 goes to 2, a
  // continuation byte, and ends at 1.
  --i;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Moves by code point, not by grapheme: "e" followed by a combining accent takes two steps. At or
// past the end it returns the size.
int NextRune(const std::string& s, int i) {
  if (i >= static_cast<int>(s.size())) return static_cast<int>(s.size());
  ++i;
  while (i < static_cast<int>(s.size()) && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

}  // namespace

Form& Form::AddButton(std::string label, std::function<void()> action) {
  buttons_.push_back({std::move(label), std::move(action)});
  return *this;
}

void Form::Draw(Screen& screen) {
  DrawBox(screen);
  Rect in = GetInnerRect();
  if (in.width <= 0 || in.height <= 0 || buttons_.empty()) return;
  // Buttons are the label plus two blanks on each side, one cell apart,
  // on the form's second line (one line of padding above).
  int total = 0;
  std::vector<int> widths;
  for (const Button& b : buttons_) {
    widths.push_back(TaggedWidth(b.label) + 4);
    total += widths.back();
  }
  // One gap fewer than buttons. Labels of 2 and 6 columns give 6 + 10 + 1 = 17; centred in 40
  // columns, the row starts at offset 11.
  total += static_cast<int>(buttons_.size()) - 1;
  int x = in.x + 1;
  if (align_ == kAlignRight) x = in.x + in.width - total - 1;
  if (align_ == kAlignCenter) x = in.x + (in.width - total) / 2;
  int y = in.y + (in.height > 1 ? 1 : 0);
  for (size_t i = 0; i < buttons_.size(); ++i) {
    bool focused = has_focus_ && static_cast<int>(i) == focused_;
    Style st = focused ? Style().Background(button_fg_).Foreground(focused_fg_)
                       : Style().Background(button_bg_).Foreground(button_fg_);
    screen.Fill(x, y, widths[i], 1, U' ', st);
    Print(screen, buttons_[i].label, x, y, widths[i], kAlignCenter, st);
    x += widths[i] + 1;
  }
}

bool Form::InputHandler(const term::Key& key, const SetFocusFn& set_focus) {
  (void)set_focus;
  if (buttons_.empty()) return false;
  using term::KeyType;
  int n = static_cast<int>(buttons_.size());
  switch (key.type) {
    case KeyType::kTab:
    case KeyType::kRight:
      // Only Tab asks wrap_, and only on the last button. When it returns false the focus goes
      // round to the first, as it does for Right.
      if (focused_ + 1 >= n && key.type == KeyType::kTab && wrap_ && wrap_(true)) return true;
      focused_ = (focused_ + 1) % n;
      return true;
    case KeyType::kShiftTab:
    case KeyType::kLeft:
      if (focused_ == 0 && key.type == KeyType::kShiftTab && wrap_ && wrap_(false)) return true;
      // Adding n - 1 instead of subtracting 1 keeps the remainder from going negative: with three
      // buttons, 0 becomes 2.
      focused_ = (focused_ + n - 1) % n;
      return true;
    case KeyType::kEnter:
    case KeyType::kSpace: {
      // SetFocusedButton stores any index, hence the clamp. The action is copied so that it
      // survives a call that replaces the button's action.
      auto action = buttons_[std::clamp(focused_, 0, n - 1)].action;
      if (action) action();
      return true;
    }
    default: return false;
  }
}

void InputField::Draw(Screen& screen) {
  DrawBox(screen);
  Rect in = GetInnerRect();
  if (in.width <= 0 || in.height <= 0) return;
  int used = Print(screen, label_, in.x, in.y, in.width, kAlignLeft, Style().Foreground(label_color_).Background(background_));
  int x = in.x + used;
  int width = in.width - used;
  if (field_width_ > 0) width = std::min(width, field_width_);
  if (width <= 0) return;
  Style field = Style().Foreground(field_fg_).Background(field_bg_);
  screen.Fill(x, in.y, width, 1, U' ', field);
  // Keep the cursor in view: show the tail when the text is wider.
  std::string shown = text_;
  int before = term::DisplayWidth(text_.substr(0, cursor_));
  // One column is kept for the cursor. With width 10 and 12 columns before it, 3 are skipped and
  // the cursor lands in the last column. Whole characters are dropped, so a wide one may remove a
  // column more.
  int skip = std::max(0, before - (width - 1));
  int cut = 0;
  while (skip > 0 && cut < static_cast<int>(shown.size())) {
    int next = NextRune(shown, cut);
    skip -= term::DisplayWidth(shown.substr(cut, next - cut));
    cut = next;
  }
  shown = shown.substr(cut);
  Print(screen, Escape(shown), x, in.y, width, kAlignLeft, field);
  if (has_focus_) {
    int cx = x + term::DisplayWidth(text_.substr(cut, std::max(0, cursor_ - cut)));
    if (cx < x + width) {
      // The cursor is the cell already on screen, put back reversed, so this must follow Print. At
      // the end of the text it is a blank from Fill.
      const Cell& c = screen.GetContent(cx, in.y);
      screen.SetContent(cx, in.y, c.rune, field.Reverse());
    }
  }
}

// Every edit keeps cursor_ between 0 and the text's size, on the start of a character; an insert
// past the end would throw.
bool InputField::InputHandler(const term::Key& key, const SetFocusFn& set_focus) {
  (void)set_focus;
  using term::KeyType;
  switch (key.type) {
    case KeyType::kRune:
      if (key.alt) return false;
      {
        std::string ch;
        json::AppendRune(ch, key.rune);
        text_.insert(cursor_, ch);
        // Advances by encoded bytes, not by one: "é" adds 2.
        cursor_ += static_cast<int>(ch.size());
      }
      return true;
    case KeyType::kSpace:
      text_.insert(text_.begin() + cursor_, ' ');
      ++cursor_;
      return true;
    case KeyType::kBackspace:
      if (cursor_ > 0) {
        int prev = PrevRune(text_, cursor_);
        text_.erase(prev, cursor_ - prev);
        cursor_ = prev;
      }
      return true;
    case KeyType::kDelete:
      if (cursor_ < static_cast<int>(text_.size())) text_.erase(cursor_, NextRune(text_, cursor_) - cursor_);
      return true;
    case KeyType::kLeft: cursor_ = PrevRune(text_, cursor_); return true;
    case KeyType::kRight: cursor_ = NextRune(text_, cursor_); return true;
    case KeyType::kHome: cursor_ = 0; return true;
    case KeyType::kEnd: cursor_ = static_cast<int>(text_.size()); return true;
    case KeyType::kCtrl:
      if (key.rune == U'u') {
        text_.clear();
        cursor_ = 0;
        return true;
      }
      return false;
    case KeyType::kEnter:
    case KeyType::kEscape:
    case KeyType::kTab:
    case KeyType::kShiftTab:
      // The key counts as used even when no done function is set.
      if (done_) done_(key);
      return true;
    default: return false;
  }
}

}  // namespace qo::tui
