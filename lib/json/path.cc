/*
 * Walks down nested JSON objects by key; FindString copies out the string that Find reaches.
 */
#include "lib/json/path.h"

namespace qo::json {

const Value* Find(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* cur = &v;
  for (std::string_view key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    // Points into `v`, so the returned pointer is valid only while `v` is.
    cur = &*it;
  }
  return cur;
}

std::string FindString(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* found = Find(v, path);
  return found != nullptr && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace qo::json
