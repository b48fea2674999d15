// A scrollable text in a box, with style tags and optional word wrapping.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/tui/primitive.h"

namespace qo::tui {

class TextView : public Box {
 public:
  TextView& SetText(std::string text);
  const std::string& GetText() const { return text_; }
  // Whether "[...]" tags are read as styles (otherwise printed as they are).
  TextView& SetDynamicColors(bool on) {
    dynamic_colors_ = on;
    parsed_valid_ = false;
    return *this;
  }
  TextView& SetWrap(bool on) {
    wrap_ = on;
    return *this;
  }
  TextView& SetTextAlign(Align a) {
    align_ = a;
    return *this;
  }
  TextView& SetTextColor(Color c) {
    text_color_ = c;
    return *this;
  }
  TextView& ScrollToBeginning() {
    row_offset_ = 0;
    return *this;
  }
  // Called after the text changed.
  TextView& SetChangedFunc(std::function<void()> fn) {
    changed_ = std::move(fn);
    return *this;
  }
  // Called with the key on Esc, Enter, Tab and Back-tab.
  TextView& SetDoneFunc(std::function<void(const term::Key&)> fn) {
    done_ = std::move(fn);
    return *this;
  }
  int GetRowOffset() const { return row_offset_; }

  void Draw(Screen& screen) override;
  // Esc, Enter, Tab, Back-tab: the done callback. Up/k, Down/j, PgUp,
  // PgDn, Home/g, End/G scroll.
  bool InputHandler(const term::Key& key, const SetFocusFn& set_focus) override;

 private:
  using Line = std::vector<Segment>;
  void Parse();
  std::vector<Line> Lines(int width);

  std::vector<Line> parsed_;
  bool parsed_valid_ = false;

  std::string text_;
  bool dynamic_colors_ = false;
  bool wrap_ = true;
  Align align_ = kAlignLeft;
  Color text_color_;
  int row_offset_ = 0;
  int page_ = 1;
  int line_count_ = 0;
  std::function<void()> changed_;
  std::function<void(const term::Key&)> done_;
};

}  // namespace qo::tui
