/*
 * Turns chart values into the set of feature flags from which prerequisites::New picks extra
 * charts. EnableFeatures only inserts, so flags already in the set stay.
 */
#include "cmd/qo/space/features/features.h"

#include <initializer_list>

namespace qo::cmd::space::features {
namespace {

// Gives null as soon as a key is missing or a step on the way is not an object. The pointer points
// into `values`.
const nlohmann::json* At(const nlohmann::json& values, std::initializer_list<const char*> path) {
  const nlohmann::json* cur = &values;
  for (const char* key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

bool True(const nlohmann::json& values, std::initializer_list<const char*> path) {
  const nlohmann::json* v = At(values, path);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace

void EnableFeatures(Flags& flags, const nlohmann::json& values) {
  if (True(values, {"features", "alpha", "observability", "enabled"}) || True(values, {"observability", "enabled"})) {
    flags.insert(std::string(kEnableSharedTelemetry));
  }
  if (!True(values, {"features", "alpha", "tessel", "enabled"})) return;
  const nlohmann::json* create = At(values, {"features", "alpha", "tessel", "storage", "postgres", "create"});
  bool needs_postgres = false;
  // The second path matters only when `create` is a boolean false; if it is absent or another
  // type, the flag stays off.
  if (create != nullptr && create->is_boolean()) {
    needs_postgres = create->get<bool>() || True(values, {"tessel", "tessel", "storage", "postgres", "create"});
  }
  if (needs_postgres) flags.insert(std::string(kEnableQueryAPI));
}

}  // namespace qo::cmd::space::features
