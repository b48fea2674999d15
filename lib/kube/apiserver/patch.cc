// patch: merge, strategic merge (read as merge) and JSON patches of one
// object or its status; server-side apply is handed to HandleApply.
#include <fmt/format.h>

#include "lib/kube/apiserver/handlers.h"
#include "lib/kube/apiserver/jsonpatch.h"
#include "lib/kube/apiserver/object.h"

namespace qo::apiserver {

// Checks the media type, decodes the body and changes one stored object, with each failed check
// ending in its own reply. Server-side apply leaves for HandleApply before the lock is taken here.
// The other kinds patch a copy of the object and hand the whole result to UpdateLocked, so a patch
// that fails leaves the stored object as it was. One lock spans lookup, patch and update, which
// keeps the patch from being computed on an object that has changed by the time it is written.
Outcome HandlePatch(Store& store, const Call& call) {
  const RequestInfo& info = call.info;
  const ResourceType& type = call.type;
  std::string mt = MediaType(info.content_type);
  bool apply = mt == "application/apply-patch+yaml";
  if (!apply && mt != "application/merge-patch+json" && mt != "application/strategic-merge-patch+json" &&
      mt != "application/json-patch+json")
    return OutcomeOf(StatusError(415, "UnsupportedMediaType",
                                 fmt::format("the body of the request was in an unknown format - accepted media types "
                                             "include: application/json-patch+json, application/merge-patch+json, "
                                             "application/apply-patch+yaml{}",
                                             type.builtin ? ", application/strategic-merge-patch+json" : ""),
                                 json::Value::object()));
  if (mt == "application/strategic-merge-patch+json" && !type.builtin)
    return OutcomeOf(StatusError(415, "UnsupportedMediaType",
                                 "the body of the request was in an unknown format - accepted media types include: "
                                 "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml",
                                 json::Value::object()));
  if (apply && QueryValue(info.query, "fieldManager").empty())
    return OutcomeOf(BadRequest("PATCH request for apply must have a fieldManager"));
  auto patch = ParseBody(info.content_type, info.body);
  if (!patch) return OutcomeOf(patch.error());
  if (apply || mt != "application/json-patch+json") {
    // Under JSON merge patch rules a patch that is not an object would replace the whole target.
    // JSON patches are arrays of operations, so they pass by this check.
    if (!patch->is_object()) return OutcomeOf(BadRequest("the patch is not a JSON object"));
  }
  if (apply) return HandleApply(store, call, std::move(*patch));
  auto lock = store.Lock();
  auto& objects = store.ObjectsLocked(type);
  auto it = objects.find(Store::Key(type, info.namespace_, info.name));
  if (it == objects.end()) return OutcomeOf(NotFound(type, info.name));
  // The patch must see the apiVersion of the request path, since a JSON patch can test or copy
  // that field.
  json::Value current = AtVersion(it->second, type);
  json::Value next;
  if (mt == "application/json-patch+json") {
    auto r = JSONPatch(current, *patch);
    if (!r) return OutcomeOf(StatusError(422, "Invalid", r.error().Message(), json::Value::object()));
    next = std::move(*r);
  } else {
    // Strategic merge patches come here too, so a list in the patch replaces the stored list
    // instead of being merged by key.
    next = MergePatch(current, *patch);
  }
  // The object to update is named by the request path, not by the patched metadata.
  auto r = store.UpdateLocked(type, info.namespace_, info.name, std::move(next), info.subresource, call.dry_run, false);
  if (!r) return OutcomeOf(r.error());
  return Outcome{200, Shape(call, *r)};
}

}  // namespace qo::apiserver
