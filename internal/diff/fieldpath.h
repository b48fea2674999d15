// Field paths into decoded JSON objects, in the notation Crossplane uses for
// them: fields joined by ".", list positions and map keys in brackets, and
// "*" standing for every element.
//
//   auto path = QO_TRY(diff::ParseFieldPath("metadata.annotations['a.b/c']"));
//   QO_TRY(diff::DeleteField(obj, path));
//   auto paths = QO_TRY(diff::ExpandWildcards(obj, QO_TRY(diff::ParseFieldPath("status.conditions[*].reason"))));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::diff {

// One step of a field path: a map key, or a list position. A wildcard is a
// field step whose `wildcard` is set.
struct PathSegment {
  enum class Type { kField, kIndex };
  Type type = Type::kField;
  std::string field;
  size_t index = 0;
  bool wildcard = false;

  static PathSegment Field(std::string f) { return {Type::kField, std::move(f), 0, false}; }
  static PathSegment Index(size_t i) { return {Type::kIndex, {}, i, false}; }
  bool operator==(const PathSegment&) const = default;
};

using FieldPath = std::vector<PathSegment>;

// Reads "a.b[0].c", "a['x.y/z']", "a[x]", "a[*].b", "a.*". Errors name the
// path: "cannot parse path \"a[\": unterminated [ ...".
Result<FieldPath> ParseFieldPath(std::string_view text);
// The path written back in the same notation (keys that are no plain
// identifiers in brackets and quotes).
std::string FormatFieldPath(const FieldPath& path);

// One concrete path per element the wildcards of `path` reach in `obj`
// (lists by position, maps by key in key order), in document order; the
// steps after the last wildcard are kept whether or not they exist. A
// wildcard below a missing field expands to nothing; a wildcard over a
// value that is neither a list nor a map is an error. A path without
// wildcards is returned as it is.
Result<std::vector<FieldPath>> ExpandWildcards(const json::Value& obj, const FieldPath& path);

// Removes the field `path` names from `obj`. A missing field, or one below a
// missing parent, is no error and changes nothing; removing a list element
// closes the gap. A path running through a value of the wrong kind (a key
// into a list, a position into a map or a scalar) is an error.
Status DeleteField(json::Value& obj, const FieldPath& path);

}  // namespace qo::diff
