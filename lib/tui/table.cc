/*
 * Draws the visible window of a table from its content provider. Each Draw asks for the counts,
 * settles selection and scroll offset against them, fetches the shown cells once to size the
 * columns, and then paints them over the box.
 */
#include "lib/tui/table.h"

#include <algorithm>
#include <vector>

namespace qo::tui {

Table& Table::Select(int row, int column) {
  // Stored and reported as given; Draw limits it once the row count is known.
  selected_row_ = row;
  if (selection_changed_) selection_changed_(row, column);
  return *this;
}

void Table::Draw(Screen& screen) {
  DrawBox(screen);
  Rect in = GetInnerRect();
  if (!content_ || in.width <= 0 || in.height <= 0) return;
  int rows = content_->GetRowCount();
  int cols = content_->GetColumnCount();
  if (rows_selectable_) {
    if (selected_row_ < 0) selected_row_ = 0;
    if (rows > 0 && selected_row_ >= rows) selected_row_ = rows - 1;
    // Scrolls just far enough to show the selection: with 5 lines and offset 0, selecting row 7
    // moves the offset to 3.
    if (selected_row_ < row_offset_) row_offset_ = selected_row_;
    if (selected_row_ >= row_offset_ + in.height) row_offset_ = selected_row_ - in.height + 1;
  }
  row_offset_ = std::max(0, std::min(row_offset_, std::max(0, rows - 1)));
  int first = row_offset_;
  int last = std::min(rows, first + in.height);
  // The cells of the shown rows, asked once; column widths fit them.
  std::vector<std::vector<TableCell>> cells(static_cast<size_t>(std::max(0, last - first)));
  std::vector<int> widths(static_cast<size_t>(std::max(0, cols)), 0);
  for (int r = first; r < last; ++r) {
    auto& row = cells[r - first];
    row.reserve(cols);
    for (int c = 0; c < cols; ++c) {
      row.push_back(content_->GetCell(r, c));
      // Only shown rows count, so column widths can change while scrolling.
      widths[c] = std::max(widths[c], TaggedWidth(row.back().text));
    }
  }
  for (int r = first; r < last; ++r) {
    int y = in.y + (r - first);
    bool selected = rows_selectable_ && r == selected_row_;
    int x = in.x;
    for (int c = std::max(0, column_offset_); c < cols && x < in.x + in.width; ++c) {
      const TableCell& cell = cells[r - first][c];
      int w = std::min(widths[c], in.x + in.width - x);
      Style st = Style().Foreground(cell.color).Background(cell.background.IsNone() ? background_ : cell.background);
      st.attrs = cell.attrs;
      if (selected) st = selected_style_;
      // Print styles just the columns its text uses, so the fill colours the rest of the cell.
      if (!cell.background.IsNone() || selected) screen.Fill(x, y, w, 1, U' ', st);
      Print(screen, cell.text, x, y, w, cell.align, st);
      x += widths[c] + 1;
    }
  }
}

}  // namespace qo::tui
