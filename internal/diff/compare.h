// Structural comparison of two decoded JSON values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/json/json.h"

namespace qo::diff {

// One field that differs between two values.
struct Change {
  enum class Type { kAdded, kChanged, kRemoved };
  Type type = Type::kChanged;
  // Map keys, and list positions as decimal text.
  std::vector<std::string> path;
  // Absent for an added field.
  std::optional<json::Value> from;
  // Absent for a removed field.
  std::optional<json::Value> to;
  bool operator==(const Change&) const = default;
};

// The changes that turn `from` into `to`. Maps are compared key by key (in
// key order), lists position by position (elements past the shorter list's
// end are added or removed); values of different kinds, or different
// scalars, are one change. A removed or added map or list is one change
// holding the whole value. Numbers compare by value (2 equals 2.0).
std::vector<Change> Compare(const json::Value& from, const json::Value& to);

}  // namespace qo::diff
