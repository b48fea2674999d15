// create: a new object of a resource (generateName, dryRun).
#include "lib/kube/apiserver/handlers.h"
#include "lib/kube/apiserver/object.h"

namespace qo::apiserver {

Outcome WriteBody(Store& store, const Call& call, int status,
                  const std::function<Result<json::Value>(json::Value body)>& write) {
  auto body = ParseBody(call.info.content_type, call.info.body);
  if (!body) return OutcomeOf(body.error());
  auto lock = store.Lock();
  auto r = write(std::move(*body));
  if (!r) return OutcomeOf(r.error());
  return Outcome{status, Shape(call, *r)};
}

Outcome HandleCreate(Store& store, const Call& call) {
  return WriteBody(store, call, 201, [&](json::Value body) {
    // With a status subresource, a create ignores the status it is sent.
    if (call.type.status_subresource && body.is_object()) body.erase("status");
    return store.CreateLocked(call.type, call.info.namespace_, std::move(body), call.dry_run);
  });
}

}  // namespace qo::apiserver
