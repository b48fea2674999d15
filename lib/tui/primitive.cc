/*
 * Paints a box in layers, background first, then border, then title over the top line, so the
 * order of the steps decides what stays visible. Derived widgets such as Table call DrawBox first
 * and then draw their content inside GetInnerRect.
 */
#include "lib/tui/primitive.h"

namespace qo::tui {

Rect Box::GetInnerRect() const {
  if (!border_) return rect_;
  // The border takes one cell per side: a 10x4 box at (0, 0) leaves 8x2 at (1, 1). The clamp keeps
  // a tiny box from yielding a negative size.
  return {rect_.x + 1, rect_.y + 1, std::max(0, rect_.width - 2), std::max(0, rect_.height - 2)};
}

void Box::DrawBox(Screen& screen) {
  const Rect& r = rect_;
  if (r.width <= 0 || r.height <= 0) return;
  Style fill = Style().Background(background_);
  screen.Fill(r.x, r.y, r.width, r.height, U' ', fill);
  if (!border_ || r.width < 2 || r.height < 2) return;
  Style b = border_style_.Background(background_);
  for (int x = r.x + 1; x < r.x + r.width - 1; ++x) {
    screen.SetContent(x, r.y, U'─', b);
    screen.SetContent(x, r.y + r.height - 1, U'─', b);
  }
  for (int y = r.y + 1; y < r.y + r.height - 1; ++y) {
    screen.SetContent(r.x, y, U'│', b);
    screen.SetContent(r.x + r.width - 1, y, U'│', b);
  }
  screen.SetContent(r.x, r.y, U'┌', b);
  screen.SetContent(r.x + r.width - 1, r.y, U'┐', b);
  screen.SetContent(r.x, r.y + r.height - 1, U'└', b);
  screen.SetContent(r.x + r.width - 1, r.y + r.height - 1, U'┘', b);
  if (!title_.empty() && r.width >= 4) {
    Print(screen, title_, r.x + 1, r.y, r.width - 2, title_align_, Style().Foreground(title_color_).Background(background_));
  }
}

}  // namespace qo::tui
