// Reading generic values along a path of object members without throwing: a
// missing member, or a step that is not an object, reads as absent.
//
//   std::string ns = json::FindString(obj, {"metadata", "namespace"});
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/json/write.h"

namespace qo::json {

// The value along `path` ("spec", "template"); null when a member is missing
// or a value on the way is not an object. An empty path is `v` itself.
const Value* Find(const Value& v, std::initializer_list<std::string_view> path);

// The string along `path`; "" when it is missing or not a string.
std::string FindString(const Value& v, std::initializer_list<std::string_view> path);

}  // namespace qo::json
