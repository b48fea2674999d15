/*
 * Divides a container's inner rectangle among its children, either in a grid with spans and
 * optional border lines or in a single row or column. Positions are recomputed on every Draw,
 * before any child is drawn, so a change of size or items shows in the next frame. Keys and focus
 * travel through the shared templates: a container reports focus when a child has it, which lets a
 * key find its way down through nested containers.
 */
#include "lib/tui/layout.h"

#include <algorithm>

namespace qo::tui {
namespace {

// One bit for each direction in which a line leaves a cell. Bits from several items are combined
// with OR.
enum : uint8_t { kUp = 1, kDown = 2, kLeft = 4, kRight = 8 };

// A single arm is drawn as a full line, and no arms as a blank.
char32_t Junction(uint8_t m) {
  switch (m) {
    case kLeft | kRight: return U'─';
    case kLeft: return U'─';
    case kRight: return U'─';
    case kUp | kDown: return U'│';
    case kUp: return U'│';
    case kDown: return U'│';
    case kDown | kRight: return U'┌';
    case kDown | kLeft: return U'┐';
    case kUp | kRight: return U'└';
    case kUp | kLeft: return U'┘';
    case kUp | kDown | kRight: return U'├';
    case kUp | kDown | kLeft: return U'┤';
    case kLeft | kRight | kDown: return U'┬';
    case kLeft | kRight | kUp: return U'┴';
    case kUp | kDown | kLeft | kRight: return U'┼';
    default: return U' ';
  }
}

// Containers hand keys to the child that has the focus, give the focus to
// the child marked for it, and have the focus when a child has it.
template <typename Items>
bool PassKey(const Items& items, const term::Key& key, const SetFocusFn& set_focus) {
  for (const auto& i : items) {
    // The first child reporting focus gets the key, and its answer is final; no other child is
    // tried.
    if (i.item && i.item->HasFocus()) return i.item->InputHandler(key, set_focus);
  }
  return false;
}

// Only the first marked child is used. False tells the container to take the focus itself.
template <typename Items>
bool FocusChild(const Items& items, const SetFocusFn& set_focus) {
  for (const auto& i : items) {
    if (i.focus && i.item) {
      set_focus(i.item);
      return true;
    }
  }
  return false;
}

template <typename Items>
bool ChildHasFocus(const Items& items) {
  for (const auto& i : items) {
    if (i.item && i.item->HasFocus()) return true;
  }
  return false;
}

}  // namespace

Grid& Grid::AddItem(PrimitivePtr p, int row, int col, int row_span, int col_span, bool focus) {
  items_.push_back(Item{std::move(p), row, col, row_span, col_span, focus, {}, false});
  return *this;
}

// Erases every entry that holds the widget; the focus is not moved.
Grid& Grid::RemoveItem(const PrimitivePtr& p) {
  std::erase_if(items_, [&](const Item& i) { return i.item == p; });
  return *this;
}

// A positive entry is a fixed size, 0 is one share of the rest, and -n is n shares; entries
// missing from the spec count as 0. For {10, 0, -2} and a total of 40, the 30 left over make 3
// shares and the sizes are 10, 10 and 20.
std::vector<int> Grid::Sizes(const std::vector<int>& spec, int count, int total) {
  std::vector<int> sizes(count, 0);
  int fixed = 0, shares = 0;
  for (int i = 0; i < count; ++i) {
    int s = i < static_cast<int>(spec.size()) ? spec[i] : 0;
    if (s > 0) {
      sizes[i] = s;
      fixed += s;
    } else {
      shares += s == 0 ? 1 : -s;
    }
  }
  int rest = std::max(0, total - fixed);
  int given = 0, seen = 0;
  for (int i = 0; i < count; ++i) {
    int s = i < static_cast<int>(spec.size()) ? spec[i] : 0;
    if (s > 0) continue;
    int share = s == 0 ? 1 : -s;
    seen += share;
    // Rounding the running total instead of each share leaves no cell over: 10 cells in three
    // shares end at 3, 6 and 10, giving 3, 3 and 4.
    int upto = shares == 0 ? 0 : rest * seen / shares;
    sizes[i] = upto - given;
    given = upto;
  }
  return sizes;
}

void Grid::Layout() {
  Rect in = GetInnerRect();
  int nrows = static_cast<int>(rows_.size()), ncols = static_cast<int>(columns_.size());
  // Items may reach past the configured rows and columns; the grid grows to hold them, so the
  // indexes used below exist.
  for (const Item& i : items_) {
    nrows = std::max(nrows, i.row + i.row_span);
    ncols = std::max(ncols, i.col + i.col_span);
  }
  int b = borders_ ? 1 : 0;
  // With borders there is one line more than rows: 3 rows in a height of 20 leave 16 for content.
  std::vector<int> heights = Sizes(rows_, nrows, in.height - b * (nrows + 1));
  std::vector<int> widths = Sizes(columns_, ncols, in.width - b * (ncols + 1));
  // The extra last entry lets an item spanning to the edge look up where its span ends.
  std::vector<int> ys(nrows + 1), xs(ncols + 1);
  ys[0] = in.y + b;
  for (int r = 0; r < nrows; ++r) ys[r + 1] = ys[r] + heights[r] + b;
  xs[0] = in.x + b;
  for (int c = 0; c < ncols; ++c) xs[c + 1] = xs[c] + widths[c] + b;
  for (Item& i : items_) {
    int x = xs[i.col], y = ys[i.row];
    // The next start lies beyond a border, so b is taken off. Two bordered columns of 5 start at 1
    // and 7 and end at 13: an item over both is 13 - 1 - 1 = 11 wide, inner border included.
    int w = xs[i.col + i.col_span] - b - x;
    int h = ys[i.row + i.row_span] - b - y;
    i.rect = {x, y, std::max(0, w), std::max(0, h)};
    i.visible = w > 0 && h > 0;
    if (i.item) i.item->SetRect(x, y, i.rect.width, i.rect.height);
  }
}

void Grid::Draw(Screen& screen) {
  DrawBox(screen);
  // Must come before the borders and the children, which rely on the rectangles and visible flags
  // it sets.
  Layout();
  if (borders_) {
    // Border lines around every shown item, joined where they meet.
    Rect in = GetInnerRect();
    std::vector<uint8_t> mask(static_cast<size_t>(std::max(0, in.width)) * std::max(0, in.height), 0);
    auto mark = [&](int x, int y, uint8_t m) {
      // Clips to the inner rectangle, which keeps the index below within the mask.
      if (x < in.x || y < in.y || x >= in.x + in.width || y >= in.y + in.height) return;
      mask[static_cast<size_t>(y - in.y) * in.width + (x - in.x)] |= m;
    };
    for (const Item& i : items_) {
      if (!i.visible) continue;
      // The frame lies one cell outside the item, so neighbours share the line between them.
      int x0 = i.rect.x - 1, x1 = i.rect.x + i.rect.width, y0 = i.rect.y - 1, y1 = i.rect.y + i.rect.height;
      for (int x = x0; x <= x1; ++x) {
        // The ends of a line have one arm only. Where two items meet at the top, left and down
        // from one join right and down from the other to make ┬.
        uint8_t m = (x > x0 ? kLeft : 0) | (x < x1 ? kRight : 0);
        mark(x, y0, m);
        mark(x, y1, m);
      }
      for (int y = y0; y <= y1; ++y) {
        uint8_t m = (y > y0 ? kUp : 0) | (y < y1 ? kDown : 0);
        mark(x0, y, m);
        mark(x1, y, m);
      }
    }
    Style st = Style().Foreground(borders_color_).Background(background_);
    for (int y = 0; y < in.height; ++y) {
      for (int x = 0; x < in.width; ++x) {
        uint8_t m = mask[static_cast<size_t>(y) * in.width + x];
        if (m) screen.SetContent(in.x + x, in.y + y, Junction(m), st);
      }
    }
  }
  // The widget with the focus is drawn last.
  const Item* focused = nullptr;
  for (const Item& i : items_) {
    if (!i.visible || !i.item) continue;
    if (i.item->HasFocus()) {
      focused = &i;
      continue;
    }
    i.item->Draw(screen);
  }
  if (focused) focused->item->Draw(screen);
}

bool Grid::InputHandler(const term::Key& key, const SetFocusFn& set_focus) {
  return PassKey(items_, key, set_focus);
}

void Grid::Focus(const SetFocusFn& set_focus) {
  if (!FocusChild(items_, set_focus)) Primitive::Focus(set_focus);
}

// Includes children, so that an outer container's PassKey can find this one.
bool Grid::HasFocus() const { return has_focus_ || ChildHasFocus(items_); }

// The proportion counts only when fixed is 0 or less; with both at 0 the item gets no space.
Flex& Flex::AddItem(PrimitivePtr p, int fixed, int proportion, bool focus) {
  items_.push_back(Item{std::move(p), fixed, proportion, focus});
  return *this;
}

void Flex::Draw(Screen& screen) {
  DrawBox(screen);
  Rect in = GetInnerRect();
  int total = direction_ == kColumn ? in.width : in.height;
  int fixed = 0, shares = 0;
  for (const Item& i : items_) {
    if (i.fixed > 0) {
      fixed += i.fixed;
    } else {
      shares += i.proportion;
    }
  }
  // Fixed items are not shrunk when they exceed the total; the shared ones then get 0.
  int rest = std::max(0, total - fixed);
  int pos = direction_ == kColumn ? in.x : in.y;
  int seen = 0, given = 0;
  const Item* focused = nullptr;
  for (const Item& i : items_) {
    int size = i.fixed;
    if (size <= 0) {
      seen += i.proportion;
      // Shares are rounded as a running total, as in Grid. In 80 columns with one item fixed at
      // 20, proportions 1 and 2 get 20 and 40. The test avoids dividing by zero when all
      // proportions are 0.
      int upto = shares == 0 ? 0 : rest * seen / shares;
      size = upto - given;
      given = upto;
    }
    // An item without a widget still moves the position on, so it serves as a spacer.
    if (i.item) {
      if (direction_ == kColumn) {
        i.item->SetRect(pos, in.y, size, in.height);
      } else {
        i.item->SetRect(in.x, pos, in.width, size);
      }
    }
    pos += size;
  }
  // The focused child is held back and drawn last, so what it paints over a neighbour stays
  // visible. Unlike in Grid, children of size 0 are drawn too.
  for (const Item& i : items_) {
    if (!i.item) continue;
    if (i.item->HasFocus()) {
      focused = &i;
      continue;
    }
    i.item->Draw(screen);
  }
  if (focused) focused->item->Draw(screen);
}

bool Flex::InputHandler(const term::Key& key, const SetFocusFn& set_focus) {
  return PassKey(items_, key, set_focus);
}

void Flex::Focus(const SetFocusFn& set_focus) {
  if (!FocusChild(items_, set_focus)) Primitive::Focus(set_focus);
}

bool Flex::HasFocus() const { return has_focus_ || ChildHasFocus(items_); }

}  // namespace qo::tui
