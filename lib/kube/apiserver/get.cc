// get: one object.
#include "lib/kube/apiserver/handlers.h"
#include "lib/kube/apiserver/object.h"

namespace qo::apiserver {

// The lock is held until the answer is built, because objects points into the store. AtVersion and
// Shape work on a copy, so the stored object keeps its own apiVersion.
Outcome HandleGet(Store& store, const Call& call) {
  const ResourceType& type = call.type;
  std::string key = Store::Key(type, call.info.namespace_, call.info.name);
  auto lock = store.Lock();
  const Store::Objects* objects = store.FindObjectsLocked(type);
  if (objects == nullptr || !objects->contains(key)) return OutcomeOf(NotFound(type, call.info.name));
  return Outcome{200, Shape(call, AtVersion(objects->at(key), type))};
}

}  // namespace qo::apiserver
