/*
 * Lists the differences between two JSON values as a flat series of changes, each with the path
 * that leads to it. Compare starts one recursive walk, which shares a single path and a single
 * output list across all levels.
 */
#include "internal/diff/compare.h"

namespace qo::diff {

namespace {

// Each step pushes one path element and pops it again, so `path` is unchanged on return; every
// change stores its own copy.
void Walk(const json::Value& a, const json::Value& b, std::vector<std::string>& path, std::vector<Change>& out) {
  if (a.is_object() && b.is_object()) {
    // Both maps hold their keys sorted, so one merge pass visits the union
    // of keys in order.
    auto ia = a.begin(), ib = b.begin();
    while (ia != a.end() || ib != b.end()) {
      if (ib == b.end() || (ia != a.end() && ia.key() < ib.key())) {
        path.push_back(ia.key());
        out.push_back({Change::Type::kRemoved, path, ia.value(), std::nullopt});
        path.pop_back();
        ++ia;
      } else if (ia == a.end() || ib.key() < ia.key()) {
        path.push_back(ib.key());
        out.push_back({Change::Type::kAdded, path, std::nullopt, ib.value()});
        path.pop_back();
        ++ib;
      } else {
        path.push_back(ia.key());
        Walk(ia.value(), ib.value(), path, out);
        path.pop_back();
        ++ia;
        ++ib;
      }
    }
    return;
  }
  if (a.is_array() && b.is_array()) {
    // Elements are matched by index, not content: [1,2] against [1,3,4] gives a change at "1" and
    // an addition at "2".
    size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      path.push_back(std::to_string(i));
      if (i >= b.size()) {
        out.push_back({Change::Type::kRemoved, path, a[i], std::nullopt});
      } else if (i >= a.size()) {
        out.push_back({Change::Type::kAdded, path, std::nullopt, b[i]});
      } else {
        Walk(a[i], b[i], path, out);
      }
      path.pop_back();
    }
    return;
  }
  // Also takes mismatched kinds, such as a map against a list, as one change of the whole value.
  if (a != b) out.push_back({Change::Type::kChanged, path, a, b});
}

}  // namespace

std::vector<Change> Compare(const json::Value& from, const json::Value& to) {
  std::vector<Change> out;
  std::vector<std::string> path;
  Walk(from, to, path, out);
  return out;
}

}  // namespace qo::diff
