// The field tree of one changed object: the changed fields' paths merged
// into a tree, so that the printer can show shared prefixes once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/diff/compare.h"

namespace qo::diff {

// A node of the tree: the path segment leading to it, the value stored
// where a path ends, and its children. Children keep the order in which
// they were first put, so a tree prints in the order of its changes.
template <typename T>
class DiffTreeNode {
 public:
  explicit DiffTreeNode(std::string key = "") : key_(std::move(key)) {}

  // Stores `value` at `path` below this node, making the missing nodes.
  void Put(std::span<const std::string> path, T value) {
    DiffTreeNode* at = this;
    for (const std::string& seg : path) {
      auto it = at->index_.find(seg);
      if (it == at->index_.end()) {
        at->children_.push_back(std::make_unique<DiffTreeNode>(seg));
        it = at->index_.emplace(seg, at->children_.size() - 1).first;
      }
      at = at->children_[it->second].get();
    }
    at->value_ = std::move(value);
  }

  const std::string& key() const { return key_; }
  const std::optional<T>& value() const { return value_; }
  size_t num_children() const { return children_.size(); }
  bool IsLeaf() const { return children_.empty(); }
  // The children in the order they were first put.
  std::vector<const DiffTreeNode*> Children() const {
    std::vector<const DiffTreeNode*> out;
    out.reserve(children_.size());
    for (const auto& c : children_) out.push_back(c.get());
    return out;
  }

 private:
  std::string key_;
  std::optional<T> value_;
  std::vector<std::unique_ptr<DiffTreeNode>> children_;
  std::map<std::string, size_t> index_;
};

// The tree of one object's changes, each put at its own path in list order.
inline DiffTreeNode<Change> BuildDiffTree(const std::vector<Change>& changes) {
  DiffTreeNode<Change> root;
  for (const auto& c : changes) root.Put(c.path, c);
  return root;
}

}  // namespace qo::diff
