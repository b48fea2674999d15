// Layouts: a grid of rows and columns, and a flex row or column.
#pragma once

#include <vector>

#include "lib/tui/primitive.h"

namespace qo::tui {

// Rows and columns of fixed size (> 0 cells) or flexible (0, or -n for a
// proportion n; flexible ones share what the fixed ones leave). Items sit at
// a row and column and may span several. With borders on, a line is drawn
// around every shown item, shared between neighbours.
class Grid : public Box {
 public:
  struct Item {
    PrimitivePtr item;
    int row = 0, col = 0, row_span = 1, col_span = 1;
    bool focus = false;
    // Laid out by the last Draw (or Layout).
    Rect rect;
    bool visible = false;
  };

  Grid& SetRows(std::vector<int> rows) {
    rows_ = std::move(rows);
    return *this;
  }
  Grid& SetColumns(std::vector<int> columns) {
    columns_ = std::move(columns);
    return *this;
  }
  Grid& SetBorders(bool on) {
    borders_ = on;
    return *this;
  }
  Grid& SetBordersColor(Color c) {
    borders_color_ = c;
    return *this;
  }
  // Adds an item; `focus` makes it the one that takes the focus when the
  // grid is focused.
  Grid& AddItem(PrimitivePtr p, int row, int col, int row_span, int col_span, bool focus = false);
  // Removes every placement of `p`.
  Grid& RemoveItem(const PrimitivePtr& p);
  // The items in the order they were added, with their laid-out rectangles.
  const std::vector<Item>& Items() const { return items_; }
  // Lays the items out in the current rectangle (Draw does it too).
  void Layout();

  void Draw(Screen& screen) override;
  bool InputHandler(const term::Key& key, const SetFocusFn& set_focus) override;
  void Focus(const SetFocusFn& set_focus) override;
  bool HasFocus() const override;

 private:
  static std::vector<int> Sizes(const std::vector<int>& spec, int count, int total);

  std::vector<int> rows_, columns_;
  bool borders_ = false;
  Color borders_color_;
  std::vector<Item> items_;
};

// Items side by side (kColumn: left to right) or stacked (kRow: top to
// bottom), each of a fixed size or a share of the rest. A null item is
// empty space.
class Flex : public Box {
 public:
  enum Direction { kColumn, kRow };

  Flex& SetDirection(Direction d) {
    direction_ = d;
    return *this;
  }
  // `fixed` > 0: that many cells; otherwise `proportion` of what is left.
  Flex& AddItem(PrimitivePtr p, int fixed, int proportion, bool focus = false);
  Flex& Clear() {
    items_.clear();
    return *this;
  }

  void Draw(Screen& screen) override;
  bool InputHandler(const term::Key& key, const SetFocusFn& set_focus) override;
  void Focus(const SetFocusFn& set_focus) override;
  bool HasFocus() const override;

 private:
  struct Item {
    PrimitivePtr item;
    int fixed = 0;
    int proportion = 0;
    bool focus = false;
  };
  Direction direction_ = kColumn;
  std::vector<Item> items_;
};

}  // namespace qo::tui
