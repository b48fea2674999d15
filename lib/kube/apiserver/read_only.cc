// Read-only mode: a replay of stored objects answers get, list and watch,
// and refuses every change with 405 MethodNotAllowed.
#include "lib/kube/apiserver/handlers.h"

namespace qo::apiserver {

const std::vector<std::string>& ReadOnlyVerbs() {
  static const std::vector<std::string> verbs = {"get", "list", "watch"};
  return verbs;
}

bool ReadOnlyAllows(const std::string& verb) { return verb == "get" || verb == "list" || verb == "watch"; }

}  // namespace qo::apiserver
