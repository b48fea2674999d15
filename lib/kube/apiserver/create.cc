// create: a new object of a resource (generateName, dryRun).
#include <fmt/format.h>

#include "lib/kube/apiserver/handlers.h"
#include "lib/kube/apiserver/object.h"

namespace qo::apiserver {

Outcome HandleCreate(Store& store, const Call& call) {
  const RequestInfo& info = call.info;
  const ResourceType& type = call.type;
  const std::string& ns = info.namespace_;
  bool dry_run = call.dry_run;
  auto body = ParseBody(info.content_type, info.body);
  if (!body) return OutcomeOf(body.error());
  // With a status subresource, a create ignores the status it is sent.
  if (type.status_subresource && body->is_object()) body->erase("status");
  auto lock = store.Lock();
  auto r = store.CreateLocked(type, ns, std::move(*body), dry_run);
  if (!r) return OutcomeOf(r.error());
  return Outcome{201, Shape(call, *r)};
}

}  // namespace qo::apiserver
