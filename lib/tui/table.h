// A table whose cells come from a content provider, asked anew at every
// drawing: the table stores no cells of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/tui/primitive.h"

namespace qo::tui {

struct TableCell {
  std::string text;  // with style tags
  Align align = kAlignLeft;
  Color color;       // default text colour
  Color background;  // none: the table's background (transparent)
  uint8_t attrs = 0;
};

// What a table shows. GetCell is asked only for rows and columns inside
// the counts.
class TableContent {
 public:
  virtual ~TableContent() = default;
  virtual int GetRowCount() = 0;
  virtual int GetColumnCount() = 0;
  virtual TableCell GetCell(int row, int column) = 0;
};

class Table : public Box {
 public:
  Table& SetContent(std::shared_ptr<TableContent> content) {
    content_ = std::move(content);
    return *this;
  }
  TableContent* GetContent() const { return content_.get(); }
  // Whether rows can be selected; a selected row is drawn in `style`.
  Table& SetSelectable(bool rows, bool columns) {
    rows_selectable_ = rows;
    (void)columns;
    return *this;
  }
  Table& SetSelectedStyle(Style style) {
    selected_style_ = style;
    return *this;
  }
  // Selects a row (column ignored: rows only). A row before the first
  // selects the first when the table draws. The selection-changed callback,
  // when set, is told.
  Table& Select(int row, int column);
  Table& SetSelectionChangedFunc(std::function<void(int, int)> fn) {
    selection_changed_ = std::move(fn);
    return *this;
  }
  int GetSelectedRow() const { return selected_row_; }
  // The first row and column shown.
  Table& SetOffset(int row, int column) {
    row_offset_ = row;
    column_offset_ = column;
    track_end_ = false;
    return *this;
  }
  int GetRowOffset() const { return row_offset_; }

  void Draw(Screen& screen) override;

 private:
  std::shared_ptr<TableContent> content_;
  bool rows_selectable_ = false;
  Style selected_style_ = Style().Bold();
  int selected_row_ = 0;
  int row_offset_ = 0;
  int column_offset_ = 0;
  bool track_end_ = false;
  std::function<void(int, int)> selection_changed_;
};

}  // namespace qo::tui
