/*
 * Takes the text before the tag's first comma as the level and hides what differs from it, reading
 * the children before the node.
 */
#include "internal/feature/maturity.h"

namespace qo::feature {

Maturity MaturityOf(const cli::Node& node) {
  // With no comma, find returns npos and substr keeps the whole tag; ",old" gives an empty first
  // value and so counts as stable.
  std::string first = node.maturity.substr(0, node.maturity.find(','));
  if (first.empty()) return kStable;
  return Maturity{first};
}

Status HideMaturity(cli::Node& node, const Maturity& level) {
  for (auto& child : node.children) {
    if (MaturityOf(*child) != level) child->hidden = true;
  }
  if (MaturityOf(node) != level) node.hidden = true;
  return Ok();
}

}  // namespace qo::feature
