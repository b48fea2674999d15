// A tree of nodes shown one node per line, with connecting lines.
//
// The visible lines are the nodes in depth-first pre-order, descending only
// into expanded nodes, from the top level on (top level 1 hides the root).
// The view lays its lines out at every drawing and after every movement;
// when a layout does not find the current node among the lines, the first
// selectable line becomes current (no line at all: no current node).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/tui/primitive.h"

namespace qo::tui {

class TreeNode;
using TreeNodePtr = std::shared_ptr<TreeNode>;

class TreeNode {
 public:
  explicit TreeNode(std::string text = "") : text_(std::move(text)) {}

  TreeNode& SetText(std::string text) {
    text_ = std::move(text);
    return *this;
  }
  const std::string& GetText() const { return text_; }
  // What the node stands for; the tree never looks at it.
  TreeNode& SetReference(std::shared_ptr<void> ref) {
    reference_ = std::move(ref);
    return *this;
  }
  const std::shared_ptr<void>& GetReference() const { return reference_; }
  TreeNode& SetExpanded(bool on) {
    expanded_ = on;
    return *this;
  }
  bool IsExpanded() const { return expanded_; }
  TreeNode& SetSelectable(bool on) {
    selectable_ = on;
    return *this;
  }
  bool IsSelectable() const { return selectable_; }
  // Columns by which the node's children are indented.
  TreeNode& SetIndent(int indent) {
    indent_ = indent;
    return *this;
  }
  TreeNode& SetTextStyle(Style s) {
    text_style_ = s;
    return *this;
  }
  TreeNode& SetSelectedTextStyle(Style s) {
    selected_style_ = s;
    return *this;
  }
  const Style& GetTextStyle() const { return text_style_; }
  const Style& GetSelectedTextStyle() const { return selected_style_; }

  std::vector<TreeNodePtr>& Children() { return children_; }
  const std::vector<TreeNodePtr>& Children() const { return children_; }
  TreeNode& AddChild(TreeNodePtr child) {
    children_.push_back(std::move(child));
    return *this;
  }
  // Level as laid out by the last layout (0 for the root).
  int GetLevel() const { return level_; }
  // Parent as laid out by the last layout; null for the root.
  TreeNode* GetParent() const { return parent_; }

 private:
  friend class TreeView;
  std::string text_;
  std::shared_ptr<void> reference_;
  bool expanded_ = true;
  bool selectable_ = true;
  int indent_ = 2;
  Style text_style_;
  Style selected_style_ = Style().Reverse();
  std::vector<TreeNodePtr> children_;
  int level_ = 0;
  TreeNode* parent_ = nullptr;
};

class TreeView : public Box {
 public:
  TreeView& SetRoot(TreeNodePtr root) {
    root_ = std::move(root);
    return *this;
  }
  const TreeNodePtr& GetRoot() const { return root_; }
  TreeView& SetCurrentNode(TreeNodePtr node) {
    current_ = std::move(node);
    return *this;
  }
  const TreeNodePtr& GetCurrentNode() const { return current_; }
  TreeView& SetTopLevel(int level) {
    top_level_ = level;
    return *this;
  }
  TreeView& SetGraphics(bool on) {
    graphics_ = on;
    return *this;
  }
  TreeView& SetGraphicsColor(Color c) {
    graphics_color_ = c;
    return *this;
  }
  // Enter or space on a node.
  TreeView& SetSelectedFunc(std::function<void(const TreeNodePtr&)> fn) {
    selected_ = std::move(fn);
    return *this;
  }
  // Tab, Back-tab or Esc.
  TreeView& SetDoneFunc(std::function<void(const term::Key&)> fn) {
    done_ = std::move(fn);
    return *this;
  }
  int GetScrollOffset() const { return offset_; }
  // The visible lines of the last layout.
  const std::vector<TreeNodePtr>& Lines() const { return lines_; }
  int GetRowCount() const { return static_cast<int>(lines_.size()); }

  // Lays the lines out, chooses the current node again when it is not
  // among them and keeps it inside the box.
  void Process();
  void Draw(Screen& screen) override;
  // Up/k, Down/j, PgUp/Ctrl-B, PgDn/Ctrl-F, Home/g, End/G, K (to the
  // parent), J (to the first child), Enter/space (selected callback),
  // Tab/Back-tab/Esc (done callback). Ignored without a current node.
  bool InputHandler(const term::Key& key, const SetFocusFn& set_focus) override;

 private:
  void Layout();
  void Move(int lines);

  TreeNodePtr root_;
  TreeNodePtr current_;
  int top_level_ = 0;
  bool graphics_ = true;
  Color graphics_color_;
  int offset_ = 0;
  std::vector<TreeNodePtr> lines_;
  // Per line: for each level above the node's, whether a later sibling
  // continues there (a vertical line), then whether the node is its
  // parent's last child.
  std::vector<std::vector<bool>> continues_;
  std::function<void(const TreeNodePtr&)> selected_;
  std::function<void(const term::Key&)> done_;
};

}  // namespace qo::tui
