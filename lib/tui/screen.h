// The cell grid that widgets draw into, and its output to a terminal.
//
// Widgets write runes with styles into a `Screen`; `Show` turns the
// difference to the frame shown last into escape sequences and hands them to
// the writer in one piece, so each frame reaches the terminal in a single
// write and nothing flickers. A screen without a writer is a plain cell grid
// (tests read it back with `Line`).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/term/ansi.h"
#include "lib/tui/style.h"

namespace qo::tui {

struct Cell {
  char32_t rune = U' ';
  Style style;
  // 0 for the right half of a wide rune drawn in the cell to the left.
  uint8_t width = 1;
  friend bool operator==(const Cell&, const Cell&) = default;
};

enum Align { kAlignLeft = 0, kAlignCenter = 1, kAlignRight = 2 };

class Screen {
 public:
  // Receives one frame's bytes.
  using Writer = std::function<void(std::string_view)>;

  Screen(int width, int height) { Resize(width, height); }

  int width() const { return width_; }
  int height() const { return height_; }
  // Resizes and forgets what was shown (the next Show repaints everything).
  void Resize(int width, int height);
  // Every cell blank in the default style.
  void Clear();

  // Puts `rune` at (x, y); outside the grid nothing happens. A wide rune
  // takes this cell and the next.
  void SetContent(int x, int y, char32_t rune, const Style& style);
  const Cell& GetContent(int x, int y) const;
  // Fills the rectangle with `rune`.
  void Fill(int x, int y, int w, int h, char32_t rune, const Style& style);

  // Row `y` as text (wide runes once, trailing blanks kept).
  std::string Line(int y) const;
  // All rows joined with "\n", trailing blanks of each row removed.
  std::string Text() const;

  // Sets the output: the colour profile and where frames go.
  void SetOutput(term::Profile profile, Writer writer) {
    profile_ = profile;
    writer_ = std::move(writer);
  }
  // Writes the cells changed since the last Show (all of them after a
  // resize or Invalidate) as one string to the writer. Returns the number of
  // bytes written (0 when nothing changed).
  size_t Show();
  // Makes the next Show repaint everything.
  void Invalidate() { shown_.clear(); }
  // The bytes Show would write now, without writing or remembering them.
  std::string Render() const;

 private:
  std::string Frame(bool full) const;

  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
  std::vector<Cell> shown_;
  term::Profile profile_ = term::Profile::kTrueColor;
  Writer writer_;
};

// Prints a tagged text into row `y` from column `x` within `max_width`
// columns, aligned, starting from style `base`. Returns the columns used.
int Print(Screen& screen, std::string_view text, int x, int y, int max_width, Align align, const Style& base);

}  // namespace qo::tui
