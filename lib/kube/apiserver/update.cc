// update: an object, or its status, replaced whole.
#include <fmt/format.h>

#include "lib/kube/apiserver/handlers.h"
#include "lib/kube/apiserver/object.h"

namespace qo::apiserver {

Outcome HandleUpdate(Store& store, const Call& call) {
  const RequestInfo& info = call.info;
  const ResourceType& type = call.type;
  const std::string& ns = info.namespace_;
  bool dry_run = call.dry_run;
  auto body = ParseBody(info.content_type, info.body);
  if (!body) return OutcomeOf(body.error());
  auto lock = store.Lock();
  auto r = store.UpdateLocked(type, ns, info.name, std::move(*body), info.subresource, dry_run, false);
  if (!r) return OutcomeOf(r.error());
  return Outcome{200, Shape(call, *r)};
}

}  // namespace qo::apiserver
