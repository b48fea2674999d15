// update: an object, or its status, replaced whole.
#include "lib/kube/apiserver/handlers.h"

namespace qo::apiserver {

Outcome HandleUpdate(Store& store, const Call& call) {
  return WriteBody(store, call, 200, [&](json::Value body) {
    return store.UpdateLocked(call.type, call.info.namespace_, call.info.name, std::move(body), call.info.subresource,
                              call.dry_run, false);
  });
}

}  // namespace qo::apiserver
