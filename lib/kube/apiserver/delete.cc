// delete: one object, with preconditions on its uid and resourceVersion.
#include <fmt/format.h>

#include "lib/kube/apiserver/handlers.h"
#include "lib/kube/apiserver/object.h"

namespace qo::apiserver {

// The lookup, the preconditions and the delete run under one lock, so the object checked is the
// object deleted. The body is parsed before that, and one that does not parse deletes nothing.
Outcome HandleDelete(Store& store, const Call& call) {
  const RequestInfo& info = call.info;
  const ResourceType& type = call.type;
  const std::string& ns = info.namespace_;
  bool dry_run = call.dry_run;
  json::Value opts;
  if (!info.body.empty()) {
    auto b = ParseBody(info.content_type, info.body);
    if (!b) return OutcomeOf(b.error());
    opts = std::move(*b);
  }
  auto lock = store.Lock();
  auto& objects = store.ObjectsLocked(type);
  auto it = objects.find(Store::Key(type, ns, info.name));
  if (it == objects.end()) return OutcomeOf(NotFound(type, info.name));
  // An empty body leaves opts null and skips this block. A precondition counts only when it is a
  // string, and uid is compared first, so a request that fails both is told about the uid.
  if (opts.is_object() && opts.contains("preconditions") && opts["preconditions"].is_object()) {
    const json::Value& pre = opts["preconditions"];
    std::string uid = json::FindString(it->second, {"metadata", "uid"}), rv = json::FindString(it->second, {"metadata", "resourceVersion"});
    if (pre.contains("uid") && pre["uid"].is_string() && pre["uid"] != uid)
      return OutcomeOf(Conflict(type, info.name,
                           fmt::format("Precondition failed: UID in precondition: {}, UID in object meta: {}",
                                       pre["uid"].get<std::string>(), uid)));
    if (pre.contains("resourceVersion") && pre["resourceVersion"].is_string() && pre["resourceVersion"] != rv)
      return OutcomeOf(Conflict(
          type, info.name,
          fmt::format("Precondition failed: ResourceVersion in precondition: {}, ResourceVersion in object meta: {}",
                      pre["resourceVersion"].get<std::string>(), rv)));
  }
  bool gone = false;
  auto r = store.DeleteLocked(type, ns, info.name, dry_run, &gone);
  if (!r) return OutcomeOf(r.error());
  // An object that is still there after the call, such as one held by finalizers, is answered
  // itself instead of a Status.
  if (!gone) return Outcome{200, AtVersion(*r, type)};
  // The ordered value keeps its keys in the order they are set here, so it is dumped to text and
  // not passed on as a json::Value.
  json::OrderedValue s;
  s["kind"] = "Status";
  s["apiVersion"] = "v1";
  s["metadata"] = json::OrderedValue::object();
  s["status"] = "Success";
  json::OrderedValue d;
  d["name"] = info.name;
  if (!type.gvr.group.empty()) d["group"] = type.gvr.group;
  // The kind in the details is the resource name, such as pods, not Pod.
  d["kind"] = type.gvr.resource;
  d["uid"] = json::FindString(*r, {"metadata", "uid"});
  s["details"] = d;
  return Outcome{200, {}, DumpOrdered(s)};
}

}  // namespace qo::apiserver
