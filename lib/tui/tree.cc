/*
 * Flattens a tree into the list of lines to show, keeps one node current and scrolled into view,
 * and draws the nodes with their connecting lines. A layout writes each visited node's level and
 * parent into the node and rebuilds the line list with its connector flags. Drawing and handled
 * keys both end up with a fresh layout, so nodes may be changed freely in between. Movement works
 * on indexes into the line list and steps over nodes that can't be selected.
 */
#include "lib/tui/tree.h"

#include <algorithm>

namespace qo::tui {

void TreeView::Layout() {
  lines_.clear();
  continues_.clear();
  if (!root_) return;
  std::vector<bool> stack;
  // Depth-first, pre-order; `more` tells whether the node has later
  // siblings.
  std::function<void(const TreeNodePtr&, TreeNode*, int, bool)> walk = [&](const TreeNodePtr& node,
                                                                          TreeNode* parent, int level,
                                                                          bool more) {
    node->level_ = level;
    node->parent_ = parent;
    if (level >= top_level_) {
      lines_.push_back(node);
      // In the tree a(b(c), d), e with a and e on the top level shown, c gets {true, true}: b has
      // a later sibling, so a vertical line runs past c, and c is the last child of b.
      std::vector<bool> flags = stack;
      flags.push_back(!more);
      continues_.push_back(std::move(flags));
    }
    // Children of a collapsed node are not visited, so their level and parent stay as an earlier
    // layout left them.
    if (!node->expanded_) return;
    // The top level shown has no connectors, so it takes no place in the flags.
    bool pushed = level > top_level_;
    if (pushed) stack.push_back(more);
    for (size_t i = 0; i < node->children_.size(); ++i) {
      walk(node->children_[i], node.get(), level + 1, i + 1 < node->children_.size());
    }
    if (pushed) stack.pop_back();
  };
  walk(root_, nullptr, 0, false);
}

void TreeView::Process() {
  Layout();
  int height = GetInnerRect().height;
  int index = -1;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i] == current_) {
      index = static_cast<int>(i);
      break;
    }
  }
  if (index < 0) {
    current_ = nullptr;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i]->selectable_) {
        current_ = lines_[i];
        index = static_cast<int>(i);
        break;
      }
    }
  }
  // Scrolls just far enough: with height 3 and offset 0, index 4 gives offset 2.
  if (index >= 0 && height > 0) {
    if (index < offset_) offset_ = index;
    if (index >= offset_ + height) offset_ = index - height + 1;
  }
  // Leaves no blank rows below the last line while there are lines above to show. A list shorter
  // than the box makes the offset negative here, and the next test sets it to 0, so the order
  // matters.
  if (offset_ + height > static_cast<int>(lines_.size())) offset_ = static_cast<int>(lines_.size()) - height;
  if (offset_ < 0) offset_ = 0;
}

void TreeView::Draw(Screen& screen) {
  DrawBox(screen);
  Process();
  Rect in = GetInnerRect();
  Style gstyle = Style().Foreground(graphics_color_).Background(background_);
  for (int j = 0; j < in.height; ++j) {
    int i = offset_ + j;
    if (i >= static_cast<int>(lines_.size())) break;
    const TreeNodePtr& node = lines_[i];
    const std::vector<bool>& flags = continues_[i];
    int y = in.y + j;
    int x = in.x;
    int depth = node->level_ - top_level_;  // 0 for the first level shown
    int indent = node->parent_ ? node->parent_->indent_ : 2;
    if (graphics_ && depth > 0) {
      // Ancestors' vertical lines, then the node's own corner.
      for (int d = 0; d + 1 < depth; ++d) {
        if (flags[d]) screen.SetContent(x, y, U'│', gstyle);
        x += indent;
      }
      bool last = flags.back();
      screen.SetContent(x, y, last ? U'└' : U'├', gstyle);
      for (int k = 1; k < indent; ++k) screen.SetContent(x + k, y, U'─', gstyle);
      x += indent;
    } else {
      x += depth * indent;
    }
    // Deep connectors can use up the whole width, leaving no columns for the text.
    if (x >= in.x + in.width) continue;
    Style base = node == current_ ? node->selected_style_ : node->text_style_;
    // A reversed style keeps its background unset, as the default style of the current node does.
    if (base.bg.IsNone() && !(base.attrs & kReverse)) base.bg = background_;
    Print(screen, node->text_, x, y, in.x + in.width - x, kAlignLeft, base);
  }
}

void TreeView::Move(int lines) {
  int n = static_cast<int>(lines_.size());
  int index = -1;
  for (int i = 0; i < n; ++i) {
    if (lines_[i] == current_) index = i;
  }
  if (index < 0) return;
  int step = lines > 0 ? 1 : -1;
  int target = index;
  int remaining = std::abs(lines);
  // Lines that can't be selected are passed without being counted. When the list ends early, the
  // last selectable line reached is kept, so a page down near the end still moves.
  for (int i = index + step; i >= 0 && i < n && remaining > 0; i += step) {
    if (!lines_[i]->selectable_) continue;
    target = i;
    --remaining;
  }
  current_ = lines_[target];
}

bool TreeView::InputHandler(const term::Key& key, const SetFocusFn& set_focus) {
  (void)set_focus;
  if (!current_) return false;
  using term::KeyType;
  int page = std::max(1, GetInnerRect().height);
  auto first = [&] {
    for (const auto& n : lines_) {
      if (n->selectable_) {
        current_ = n;
        return;
      }
    }
  };
  auto last = [&] {
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if ((*it)->selectable_) {
        current_ = *it;
        return;
      }
    }
  };
  // The nodes may have changed since the last drawing, and the moves below need current indexes,
  // levels and parents.
  Layout();
  bool handled = true;
  switch (key.type) {
    case KeyType::kUp: Move(-1); break;
    case KeyType::kDown: Move(1); break;
    case KeyType::kPgUp: Move(-page); break;
    case KeyType::kPgDown: Move(page); break;
    case KeyType::kHome: first(); break;
    case KeyType::kEnd: last(); break;
    case KeyType::kEnter:
    case KeyType::kSpace:
      // The callback gets a reference to `current_` itself, so its argument changes if it sets
      // another current node.
      if (selected_) selected_(current_);
      break;
    case KeyType::kTab:
    case KeyType::kShiftTab:
    case KeyType::kEscape:
      if (done_) done_(key);
      break;
    case KeyType::kCtrl:
      if (key.rune == U'f') {
        Move(page);
      } else if (key.rune == U'b') {
        Move(-page);
      } else {
        handled = false;
      }
      break;
    case KeyType::kRune:
      switch (key.rune) {
        case U'k': Move(-1); break;
        case U'j': Move(1); break;
        case U'g': first(); break;
        case U'G': last(); break;
        case U'K':
          if (current_->parent_ && current_->parent_->level_ >= top_level_ && current_->parent_->selectable_) {
            // The parent is known by a plain pointer, so the owning pointer is looked up among the
            // lines. Ancestors come before their descendants there, so going forwards can't climb
            // a second step after `current_` changes.
            for (const auto& n : lines_) {
              if (n.get() == current_->parent_) current_ = n;
            }
          }
          break;
        case U'J':
          if (current_->expanded_) {
            for (const auto& c : current_->children_) {
              if (c->selectable_) {
                current_ = c;
                break;
              }
            }
          }
          break;
        default: handled = false;
      }
      break;
    default: handled = false;
  }
  // A callback may have changed the tree, and a move may have left the box, so lines, current node
  // and offset are settled again.
  Process();
  return handled;
}

}  // namespace qo::tui
