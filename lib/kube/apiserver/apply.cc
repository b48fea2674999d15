// Server-side apply, read as a merge patch of the applied configuration that
// creates the object when it is missing. Field ownership is not kept.
#include <fmt/format.h>

#include "lib/kube/apiserver/handlers.h"
#include "lib/kube/apiserver/jsonpatch.h"
#include "lib/kube/apiserver/object.h"

namespace qo::apiserver {

// The patch is checked before the lock is taken, and the lock is then held from the lookup to the
// write, so no other holder of it can create or delete the object in between. A missing object is
// created with 201, an existing one is merged and updated with 200.
Outcome HandleApply(Store& store, const Call& call, json::Value patch) {
  const RequestInfo& info = call.info;
  const ResourceType& type = call.type;
  const std::string& ns = info.namespace_;
  if (json::FindString(patch, {"apiVersion"}).empty() || json::FindString(patch, {"kind"}).empty())
    return OutcomeOf(BadRequest("apiVersion and kind must be set in an applied configuration"));
  // The body must name the version and kind of the URL: an apps/v1 Deployment sent to the path of
  // another version is refused, not converted.
  if (json::FindString(patch, {"apiVersion"}) != type.gvr.GroupVersion() || json::FindString(patch, {"kind"}) != type.kind)
    return OutcomeOf(BadRequest(fmt::format("the applied configuration is a {} {}, not a {} {}",
                                            json::FindString(patch, {"apiVersion"}), json::FindString(patch, {"kind"}),
                                            type.gvr.GroupVersion(), type.kind)));
  auto lock = store.Lock();
  auto& objects = store.ObjectsLocked(type);
  auto it = objects.find(Store::Key(type, ns, info.name));
  if (it == objects.end()) {
    // A subresource needs its object, so applying to the status of a missing one creates nothing.
    if (!info.subresource.empty()) return OutcomeOf(NotFound(type, info.name));
    if (json::FindString(patch, {"metadata", "name"}) != info.name)
      return OutcomeOf(BadRequest(fmt::format("the name of the object ({}) does not match the name on the URL ({})",
                                              json::FindString(patch, {"metadata", "name"}), info.name)));
    if (type.status_subresource) patch.erase("status");
    auto r = store.CreateLocked(type, ns, std::move(patch), call.dry_run);
    if (!r) return OutcomeOf(r.error());
    return Outcome{201, Shape(call, *r)};
  }
  // AtVersion restates a copy of the stored object at the called version, and the merge changes
  // only that copy. A null in the patch removes its key.
  json::Value next = MergePatch(AtVersion(it->second, type), patch);
  auto r = store.UpdateLocked(type, ns, info.name, std::move(next), info.subresource, call.dry_run, false);
  if (!r) return OutcomeOf(r.error());
  return Outcome{200, Shape(call, *r)};
}

}  // namespace qo::apiserver
