/*
 * Keeps Kubernetes-style objects in memory and records each change to them as a watch event.
 * Objects are filed by group/resource and then by key, so the versions of one resource share a
 * single copy. A write checks its input, takes the next number from rv_, changes objects_ and then
 * calls EmitLocked, which wakes the callers blocked in WaitLocked. Put and Seed reach CreateLocked
 * or UpdateLocked through PutLocked, while Restore bypasses their checks. A write to a
 * CustomResourceDefinition ends in CRDChangedLocked, which rewrites the served types. One
 * non-recursive mutex guards all of this state, so code holding it must stay with the Locked
 * methods.
 */
#include "lib/kube/apiserver/store.h"

#include <fmt/format.h>

#include "lib/kube/apiserver/object.h"
#include "lib/kube/apiserver/status.h"
#include "lib/yaml/reader.h"

namespace qo::apiserver {
namespace {

// Upper bound on events_. Each event holds a full copy of its object, so raising this lets a slow
// watch resume from further back at the price of memory.
constexpr size_t kMaxEvents = 10000;

// A dash passes only with a character on both sides, so "a-b" is accepted while "-a" and "a-" are
// not. Dots and upper case letters fail, as does an empty string.
bool IsDNSLabel(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && !(c == '-' && i > 0 && i + 1 < s.size())) return false;
  }
  return true;
}

// Splits at the dots and holds each part to the label rule, including its limit of 63 characters.
// Empty parts fail: "a..b" has one in the middle, and for "a." the last substr starts at the end
// of the string and yields "".
bool IsDNSSubdomain(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  size_t pos = 0;
  for (;;) {
    size_t dot = s.find('.', pos);
    std::string part = s.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (!IsDNSLabel(part)) return false;
    if (dot == std::string::npos) return true;
    pos = dot + 1;
  }
}

// CreateLocked puts one of these two texts after the rejected value in its Invalid answer. They
// describe the two checks above, so text and check have to change together.
constexpr std::string_view kSubdomainRule =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start "
    "and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
constexpr std::string_view kLabelRule =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and end "
    "with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')";

}  // namespace

// Runs without the lock because no other thread can know the store yet. The types must be loaded
// before the loop, since PutLocked looks up the Namespace kind in them. Each namespace takes a
// version, so with rv_ starting at 1 "default" gets 2 and "kube-node-lease" gets 5.
Store::Store(Options options) : options_(options) {
  types_ = BuiltinTypes();
  for (const char* ns : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
    auto r = PutLocked(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
    (void)r;
  }
}

// A replaced type keeps its position in types_, and objects already stored under its
// group/resource stay. Two versions of one resource are separate entries, because the whole gvr is
// compared.
void Store::Register(ResourceType type) {
  std::lock_guard lock(mu_);
  if (type.singular.empty()) type.singular = Lower(type.kind);
  for (auto& t : types_) {
    if (t.gvr == type.gvr) {
      t = std::move(type);
      return;
    }
  }
  types_.push_back(std::move(type));
}

// Returns a copy, not a pointer into types_: Register and CRDChangedLocked can move or erase
// entries while a caller still uses the result.
std::optional<ResourceType> Store::FindLocked(const GVR& gvr) const {
  for (const auto& t : types_)
    if (t.gvr == gvr) return t;
  return std::nullopt;
}

// The first match in registration order wins. Kind is compared exactly, including case.
std::optional<ResourceType> Store::LookupLocked(const std::string& api_version, const std::string& kind) const {
  for (const auto& t : types_)
    if (t.gvr.GroupVersion() == api_version && t.kind == kind) return t;
  return std::nullopt;
}

std::vector<ResourceType> Store::Types() const {
  std::lock_guard<std::mutex> lock(mu_);
  return types_;
}

std::optional<ResourceType> Store::Lookup(const std::string& api_version, const std::string& kind) const {
  std::lock_guard lock(mu_);
  return LookupLocked(api_version, kind);
}

// Cluster-scoped types ignore `ns`, so a namespace "x" has the key "/x" whatever the caller
// passes, while a config map "x" in "default" has "default/x".
std::string Store::Key(const ResourceType& type, const std::string& ns, const std::string& name) {
  return (type.namespaced ? ns : "") + "/" + name;
}

// `obj` must already carry its new resourceVersion: the number is parsed from it, and std::stoull
// throws when there is none. Callers raise rv_ just before each call, which keeps events_ in
// ascending order; WaitLocked depends on that when it looks only at the last event.
void Store::EmitLocked(const ResourceType& type, std::string event_type, const json::Value& obj) {
  uint64_t rv = std::stoull(json::FindString(obj, {"metadata", "resourceVersion"}));
  events_.push_back(Event{rv, std::move(event_type), type.gvr.group + "/" + type.gvr.resource, obj});
  // Dropping an event moves oldest_rv_ to the first one kept, so a reader can tell that its
  // starting version is no longer covered.
  while (events_.size() > kMaxEvents) {
    events_.pop_front();
    oldest_rv_ = events_.front().rv;
  }
  changed_.notify_all();
}

// Validates first and fills in server-owned fields afterwards, so a rejected object leaves no
// version, cluster IP or event behind. `ns` is the namespace of the request and decides where the
// object goes. Returns the object as stored, or as it would be stored for a dry run.
Result<json::Value> Store::CreateLocked(const ResourceType& type, const std::string& ns, json::Value obj,
                                           bool dry_run) {
  if (!obj.is_object()) return std::unexpected(BadRequest("the body of the request is not a JSON object"));
  if (!obj.contains("kind") || !obj["kind"].is_string() || obj["kind"].get<std::string>().empty())
    return std::unexpected(BadRequest(fmt::format("Object 'Kind' is missing in '{}'", Dump(obj))));
  if (!obj.contains("apiVersion") || !obj["apiVersion"].is_string())
    return std::unexpected(BadRequest(fmt::format("Object 'apiVersion' is missing in '{}'", Dump(obj))));
  if (obj["apiVersion"] != type.gvr.GroupVersion())
    return std::unexpected(BadRequest(fmt::format(
        "the API version in the data ({}) does not match the expected API version ({})",
        obj["apiVersion"].get<std::string>(), type.gvr.GroupVersion())));
  if (obj["kind"] != type.kind)
    return std::unexpected(BadRequest(fmt::format("the kind in the data ({}) does not match the expected kind ({})",
                                                  obj["kind"].get<std::string>(), type.kind)));
  json::Value& meta = obj["metadata"];
  if (!meta.is_object()) meta = json::Value::object();
  std::string obj_ns = json::FindString(obj, {"metadata", "namespace"});
  // The body may leave its namespace out but may not contradict the request. For a cluster-scoped
  // type a namespace in the body is dropped without an error.
  if (type.namespaced) {
    if (!obj_ns.empty() && obj_ns != ns)
      return std::unexpected(
          BadRequest("the namespace of the provided object does not match the namespace sent on the request"));
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  std::string name = json::FindString(obj, {"metadata", "name"});
  std::string generate = json::FindString(obj, {"metadata", "generateName"});
  if (name.empty() && generate.empty())
    return std::unexpected(Invalid(type, "", "metadata.name", "FieldValueRequired",
                                   "Required value: name or generateName is required"));
  if (!json::FindString(obj, {"metadata", "resourceVersion"}).empty())
    return std::unexpected(StatusError(
        500, "InternalError", "Internal error occurred: resourceVersion should not be set on objects to be created",
        json::Value{{"causes", json::Value::array(
                                   {json::Value{{"message", "resourceVersion should not be set on objects to be "
                                                            "created"}}})}}));
  if (name.empty()) {
    // Tries up to eight suffixes until one is free. If all are taken the last one stays, and the
    // existence check further down answers AlreadyExists. The generated name still goes through
    // the name rules below, so a bad generateName prefix is caught there.
    for (int attempt = 0; attempt < 8; ++attempt) {
      name = generate + RandomSuffix();
      if (!objects_[type.gvr.group + "/" + type.gvr.resource].contains(Key(type, ns, name))) break;
    }
    meta["name"] = name;
  }
  // Namespaces and services of the core group take a single label, so "a.b" is refused for them
  // but accepted for a config map.
  bool label_only = type.gvr.group.empty() && (type.gvr.resource == "namespaces" || type.gvr.resource == "services");
  // RBAC objects are named by path segments ("system:controller:x").
  bool path_segment = type.gvr.group == "rbac.authorization.k8s.io";
  if (path_segment) {
    if (name == "." || name == ".." || name.find_first_of("/%") != std::string::npos)
      return std::unexpected(Invalid(type, name, "metadata.name", "FieldValueInvalid",
                                     fmt::format("Invalid value: \"{}\": may not contain '/' or '%' and may not be "
                                                 "'.' or '..'", name)));
  } else if (label_only ? !IsDNSLabel(name) : !IsDNSSubdomain(name))
    return std::unexpected(Invalid(type, name, "metadata.name", "FieldValueInvalid",
                                   fmt::format("Invalid value: \"{}\": {}", name, label_only ? kLabelRule : kSubdomainRule)));
  // Namespaces are themselves objects of this store, filed under "/namespaces" with an empty
  // namespace part, hence the key "/" + ns. The answer names the missing namespace, not the object
  // being created.
  if (type.namespaced && options_.check_namespaces) {
    const auto& nss = objects_["/namespaces"];
    if (!nss.contains("/" + ns)) {
      ResourceType ns_type = *FindLocked({"", "v1", "namespaces"});
      return std::unexpected(NotFound(ns_type, ns));
    }
  }
  // Plural "widgets" in group "example.com" requires the name "widgets.example.com". This ties one
  // definition to one group/resource, the pair CRDChangedLocked works on.
  if (IsCRD(type.gvr)) {
    std::string want = json::FindString(obj, {"spec", "names", "plural"}) + "." + json::FindString(obj, {"spec", "group"});
    if (name != want)
      return std::unexpected(Invalid(type, name, "metadata.name", "FieldValueInvalid",
                                     fmt::format("Invalid value: \"{}\": must be spec.names.plural+\".\"+spec.group",
                                                 name)));
  }
  auto& store = objects_[type.gvr.group + "/" + type.gvr.resource];
  std::string key = Key(type, ns, name);
  if (store.contains(key)) return std::unexpected(AlreadyExists(type, name));

  // A new object must not start out as one being deleted: UpdateLocked removes an object that has
  // a deletionTimestamp and no finalizers at its next change.
  meta.erase("deletionTimestamp");
  meta.erase("deletionGracePeriodSeconds");
  meta["uid"] = NewUID();
  meta["creationTimestamp"] = Now();
  if (type.generation) meta["generation"] = 1;
  else meta.erase("generation");
  // Only an empty clusterIP is filled, so an address the caller chose stays, as does "None" of a
  // headless Service. A missing spec is created by the assignment below; a spec that is not an
  // object is left alone.
  if (IsServices(type.gvr) && (!obj.contains("spec") || obj["spec"].is_object()) &&
      Str(obj, {"spec", "type"}) != "ExternalName" && Str(obj, {"spec", "clusterIP"}).empty()) {
    // 10.96.0.1 onwards, as a cluster's service range hands them out.
    uint32_t n = dry_run ? service_ips_ + 1 : ++service_ips_;
    obj["spec"]["clusterIP"] = fmt::format("10.{}.{}.{}", 96 + ((n >> 16) & 0x0f), (n >> 8) & 0xff, n & 0xff);
    obj["spec"]["clusterIPs"] = json::Value::array({obj["spec"]["clusterIP"]});
  }
  // Overwrites whatever spec and status the body had. A status given to Put or Seed comes back
  // through PutLocked's second write.
  if (IsNamespaces(type.gvr)) {
    obj["spec"] = json::Value{{"finalizers", json::Value::array({"kubernetes"})}};
    obj["status"] = json::Value{{"phase", "Active"}};
  }
  // Fills in the status that a cluster's own controllers would write, so a client waiting for
  // Established can go on at once. storedVersions lists the names of the versions whose `storage`
  // is true.
  if (IsCRD(type.gvr)) {
    json::Value status;
    const json::Value* names = json::Find(obj, {"spec", "names"});
    status["acceptedNames"] = names != nullptr && names->is_object() ? *names : json::Value::object();
    json::Value stored = json::Value::array();
    const json::Value* versions = json::Find(obj, {"spec", "versions"});
    if (versions != nullptr && versions->is_array()) {
      for (const auto& v : *versions) {
        const json::Value* storage = json::Find(v, {"storage"});
        if (storage != nullptr && storage->is_boolean() && storage->get<bool>()) stored.push_back(json::FindString(v, {"name"}));
      }
    }
    status["storedVersions"] = stored;
    std::string now = Now();
    status["conditions"] = json::Value::array(
        {json::Value{{"type", "NamesAccepted"},
                     {"status", "True"},
                     {"lastTransitionTime", now},
                     {"reason", "NoConflicts"},
                     {"message", "no conflicts found"}},
         json::Value{{"type", "Established"},
                     {"status", "True"},
                     {"lastTransitionTime", now},
                     {"reason", "InitialNamesAccepted"},
                     {"message", "the initial names have been accepted"}}});
    obj["status"] = std::move(status);
  }
  // Placed after every check and default, so a dry run fails in the same cases as a real create.
  // It reports the current version because none was taken.
  if (dry_run) {
    meta["resourceVersion"] = std::to_string(rv_);
    return obj;
  }
  // The version has to be in the object before it is stored and emitted, so that the stored copy,
  // the event and the answer agree.
  meta["resourceVersion"] = std::to_string(++rv_);
  store[key] = obj;
  EmitLocked(type, "ADDED", obj);
  if (IsCRD(type.gvr))
    CRDChangedLocked(obj, false);
  return obj;
}

// Builds the new object in `next` and leaves the stored one untouched until every check has
// passed. An update that changes nothing returns the stored object with no new version and no
// event.
Result<json::Value> Store::UpdateLocked(const ResourceType& type, const std::string& ns, const std::string& name,
                                           json::Value obj, const std::string& subresource, bool dry_run,
                                           bool create_missing) {
  if (!obj.is_object()) return std::unexpected(BadRequest("the body of the request is not a JSON object"));
  std::string body_name = json::FindString(obj, {"metadata", "name"});
  if (body_name != name)
    return std::unexpected(BadRequest(
        fmt::format("the name of the object ({}) does not match the name on the URL ({})", body_name, name)));
  std::string obj_ns = json::FindString(obj, {"metadata", "namespace"});
  if (type.namespaced && !obj_ns.empty() && obj_ns != ns)
    return std::unexpected(
        BadRequest("the namespace of the provided object does not match the namespace sent on the request"));
  // A missing apiVersion is accepted and filled in later. The kind is not compared at all; it is
  // overwritten with the type's own.
  if (obj.contains("apiVersion") && obj["apiVersion"] != type.gvr.GroupVersion())
    return std::unexpected(BadRequest(fmt::format(
        "the API version in the data ({}) does not match the expected API version ({})",
        obj["apiVersion"].is_string() ? obj["apiVersion"].get<std::string>() : Dump(obj["apiVersion"]),
        type.gvr.GroupVersion())));
  auto& store = objects_[type.gvr.group + "/" + type.gvr.resource];
  std::string key = Key(type, ns, name);
  auto it = store.find(key);
  if (it == store.end()) {
    // The version is removed because CreateLocked refuses an object that carries one. A write to a
    // subresource never creates its object.
    if (create_missing && subresource.empty()) {
      obj["metadata"].erase("resourceVersion");
      return CreateLocked(type, ns, std::move(obj), dry_run);
    }
    return std::unexpected(NotFound(type, name));
  }
  const json::Value& old = it->second;
  std::string want_rv = json::FindString(obj, {"metadata", "resourceVersion"});
  std::string have_rv = json::FindString(old, {"metadata", "resourceVersion"});
  // Optimistic locking: a writer that read version 7 gets a Conflict once the object stands at 8.
  // A body without a version skips the check and overwrites whatever is stored.
  if (!want_rv.empty() && want_rv != have_rv)
    return std::unexpected(Conflict(
        type, name, "the object has been modified; please apply your changes to the latest version and try again"));
  json::Value next;
  // A status write takes nothing but the status from the body; changes to spec, labels or
  // finalizers in it are ignored. A body without a status removes the stored one.
  if (subresource == "status") {
    next = old;
    if (obj.contains("status")) next["status"] = obj["status"];
    else next.erase("status");
  } else {
    next = std::move(obj);
    next["apiVersion"] = type.gvr.GroupVersion();
    next["kind"] = type.kind;
    // The counterpart of the branch above: where status has its own subresource, a plain update
    // keeps the stored status whatever the body says.
    if (type.status_subresource) {
      if (old.contains("status")) next["status"] = old["status"];
      else next.erase("status");
    }
    json::Value& meta = next["metadata"];
    // These fields belong to the server. Each is copied from the stored object, or removed if that
    // has none, so an update can neither change a uid nor start or cancel a deletion.
    for (const char* k : {"uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds", "generation"}) {
      if (old["metadata"].contains(k)) meta[k] = old["metadata"][k];
      else meta.erase(k);
    }
    if (type.namespaced) meta["namespace"] = ns;
    else meta.erase("namespace");
    // A Service's cluster IP is the server's to give and stays.
    if (IsServices(type.gvr) && (!next.contains("spec") || next["spec"].is_object()) &&
        Str(next, {"spec", "clusterIP"}).empty() && !Str(old, {"spec", "clusterIP"}).empty()) {
      next["spec"]["clusterIP"] = old["spec"]["clusterIP"];
      if (old["spec"].contains("clusterIPs")) next["spec"]["clusterIPs"] = old["spec"]["clusterIPs"];
    }
    // Compared after status and metadata have been settled. A changed spec takes generation 1 to
    // 2, while a change to labels alone leaves it. An object stored without a generation counts as
    // 0 and gets 1.
    if (type.generation &&
        SpecPart(old, type.status_subresource) != SpecPart(next, type.status_subresource))
      meta["generation"] = old["metadata"].value("generation", 0) + 1;
  }
  // The body may have come without a version, so `next` takes the stored one for the comparison
  // below and for a dry run's answer. A real change replaces it further down.
  next["metadata"]["resourceVersion"] = have_rv;
  if (Comparable(next) == Comparable(old)) return old;
  if (dry_run) return next;
  // An object being deleted goes once its last finalizer is removed.
  bool deleting = next["metadata"].contains("deletionTimestamp");
  auto fin = next["metadata"].find("finalizers");
  if (deleting && (fin == next["metadata"].end() || !fin->is_array() || fin->empty())) {
    // The DELETED event carries a version of its own, newer than the object's last MODIFIED, so a
    // watch resuming from that version still sees the removal.
    next["metadata"]["resourceVersion"] = std::to_string(++rv_);
    store.erase(it);
    EmitLocked(type, "DELETED", next);
    if (IsCRD(type.gvr))
      CRDChangedLocked(next, true);
    return next;
  }
  next["metadata"]["resourceVersion"] = std::to_string(++rv_);
  it->second = next;
  EmitLocked(type, "MODIFIED", next);
  if (IsCRD(type.gvr))
    CRDChangedLocked(next, false);
  return next;
}

// Works on a copy, so the object can still be emitted and returned after its entry is erased.
// `gone` must not be null; it is set on each path that finds the object and left untouched on
// NotFound.
Result<json::Value> Store::DeleteLocked(const ResourceType& type, const std::string& ns, const std::string& name,
                                           bool dry_run, bool* gone) {
  auto& store = objects_[type.gvr.group + "/" + type.gvr.resource];
  auto it = store.find(Key(type, ns, name));
  if (it == store.end()) return std::unexpected(NotFound(type, name));
  json::Value obj = it->second;
  auto fin = obj["metadata"].find("finalizers");
  if (fin != obj["metadata"].end() && fin->is_array() && !fin->empty()) {
    *gone = false;
    // A repeated delete of an object already marked returns it as it is, with its first
    // deletionTimestamp, no new version and no event. The first delete only marks it; the entry
    // goes when UpdateLocked sees the finalizers emptied.
    if (obj["metadata"].contains("deletionTimestamp") || dry_run) return obj;
    obj["metadata"]["deletionTimestamp"] = Now();
    obj["metadata"]["deletionGracePeriodSeconds"] = 0;
    obj["metadata"]["resourceVersion"] = std::to_string(++rv_);
    it->second = obj;
    EmitLocked(type, "MODIFIED", obj);
    return obj;
  }
  *gone = true;
  if (dry_run) return obj;
  store.erase(it);
  obj["metadata"]["resourceVersion"] = std::to_string(++rv_);
  EmitLocked(type, "DELETED", obj);
  if (IsNamespaces(type.gvr)) {
    // Everything in the namespace goes with it.
    for (const auto& t : types_) {
      // Two versions of one resource share a map, so the second one finds nothing left and no
      // object is reported twice.
      if (!t.namespaced) continue;
      auto& objs = objects_[t.gvr.group + "/" + t.gvr.resource];
      // Keys with the same prefix lie next to each other in the ordered map, so the walk begins at
      // the first and stops at the first mismatch. The slash keeps namespace "web" from matching
      // "web-2/x". Finalizers of these objects are not consulted; each is copied, erased and
      // reported with its own version.
      for (auto o = objs.lower_bound(name + "/"); o != objs.end() && o->first.starts_with(name + "/");) {
        json::Value dead = o->second;
        o = objs.erase(o);
        dead["metadata"]["resourceVersion"] = std::to_string(++rv_);
        EmitLocked(t, "DELETED", dead);
      }
    }
  }
  if (IsCRD(type.gvr))
    CRDChangedLocked(obj, true);
  return obj;
}

// Brings types_ in line with a definition that was just stored or removed. Call it after the
// definition's own event, so that watches see the definition go before its objects. It erases
// entries of types_, so a ResourceType reference into that vector does not survive the call.
void Store::CRDChangedLocked(const json::Value& crd, bool deleted) {
  std::string group = json::FindString(crd, {"spec", "group"});
  std::string plural = json::FindString(crd, {"spec", "names", "plural"});
  std::string gr = group + "/" + plural;
  // Drop what the definition served before.
  std::erase_if(types_, [&](const ResourceType& t) { return t.gvr.group == group && t.gvr.resource == plural; });
  if (deleted) {
    auto& objs = objects_[gr];
    for (auto& [key, obj] : objs) {
      json::Value dead = obj;
      dead["metadata"]["resourceVersion"] = std::to_string(++rv_);
      // The version stays empty because the definition may have served several and an event is
      // filed by group and resource only.
      ResourceType t;
      t.gvr = {group, "", plural};
      EmitLocked(t, "DELETED", dead);
    }
    objects_.erase(gr);
    return;
  }
  // All versions were dropped above and are added anew, so one no longer served disappears. Stored
  // objects are untouched, being filed without a version. The re-added types move to the end of
  // the registration order.
  for (ResourceType& t : TypesOfCRD(crd)) types_.push_back(std::move(t));
}

// Chooses between create and update by whether the key exists. An object with only a generateName
// is always created.
Result<json::Value> Store::PutLocked(json::Value object) {
  if (!object.is_object()) return Fail(options_.name + "an object must be a mapping");
  std::string api_version = json::FindString(object, {"apiVersion"});
  std::string kind = json::FindString(object, {"kind"});
  auto type = LookupLocked(api_version, kind);
  if (!type) return Fail(options_.name + fmt::format("no resource serves {} {}", api_version, kind));
  std::string ns = json::FindString(object, {"metadata", "namespace"});
  if (type->namespaced && ns.empty()) ns = "default";
  std::string name = json::FindString(object, {"metadata", "name"});
  // Saved before the write, because an update keeps the old status for types with a status
  // subresource and a create of a definition writes its own.
  json::Value status = object.value("status", json::Value());
  Result<json::Value> stored;
  if (!name.empty() && objects_[type->gvr.group + "/" + type->gvr.resource].contains(Key(*type, ns, name))) {
    // Without a version the update cannot conflict, so the object given here replaces the stored
    // one.
    object["metadata"].erase("resourceVersion");
    stored = UpdateLocked(*type, ns, name, object, "", false, false);
  } else {
    stored = CreateLocked(*type, ns, object, false);
  }
  if (!stored) return std::unexpected(stored.error());
  // Seeds keep the status they bring.
  if (type->status_subresource && !status.is_null() && stored->value("status", json::Value()) != status) {
    // A second write through the status path, so one Put can cause an ADDED and then a MODIFIED
    // event. The copy carries the version just stored and passes the conflict check. The name is
    // read back because the create may have generated it.
    json::Value with_status = *stored;
    with_status["status"] = status;
    name = json::FindString(*stored, {"metadata", "name"});
    return UpdateLocked(*type, ns, name, with_status, "status", false, false);
  }
  return stored;
}

Result<json::Value> Store::Put(json::Value object) {
  std::lock_guard lock(mu_);
  return PutLocked(std::move(object));
}

// The whole stream is parsed before the lock is taken, so a syntax error stores nothing. A failure
// at a later object stops there and leaves the earlier ones stored. The lock is held throughout,
// so other threads see either none of the objects or the finished result.
Status Store::Seed(std::string_view yaml) {
  auto docs = yaml::YAMLStreamToJSON(yaml);
  if (!docs) return std::unexpected(docs.error());
  std::lock_guard lock(mu_);
  for (auto& doc : *docs) {
    if (doc.is_null()) continue;
    std::vector<json::Value> objs;
    std::string kind = json::FindString(doc, {"kind"});
    // A plain List is always unpacked, and yields nothing without items. Another kind ending in
    // "List" is unpacked only if it has items; otherwise it is stored as an ordinary object.
    if (kind == "List" || (kind.ends_with("List") && doc.contains("items"))) {
      for (auto& item : doc["items"]) objs.push_back(item);
    } else {
      objs.push_back(std::move(doc));
    }
    for (auto& obj : objs) {
      auto r = PutLocked(std::move(obj));
      if (!r) return std::unexpected(r.error());
    }
  }
  return Ok();
}

// The stored copy may have been written under another version of the resource, so it passes
// through AtVersion with the requested type. An unserved type and a missing object both give
// nullopt.
std::optional<json::Value> Store::Get(const GVR& gvr, const std::string& ns, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto type = FindLocked(gvr);
  if (!type) return std::nullopt;
  auto store = objects_.find(gvr.group + "/" + gvr.resource);
  if (store == objects_.end()) return std::nullopt;
  auto it = store->second.find(Key(*type, ns, name));
  if (it == store->second.end()) return std::nullopt;
  return AtVersion(it->second, *type);
}

// The prefix test includes the slash, so "a" does not match keys of "ab". For cluster-scoped types
// `ns` is ignored. An unserved type gives an empty list.
std::vector<json::Value> Store::List(const GVR& gvr, const std::string& ns) const {
  std::lock_guard lock(mu_);
  std::vector<json::Value> out;
  auto type = FindLocked(gvr);
  auto store = objects_.find(gvr.group + "/" + gvr.resource);
  if (!type || store == objects_.end()) return out;
  for (const auto& [key, obj] : store->second)
    if (ns.empty() || !type->namespaced || key.starts_with(ns + "/")) out.push_back(AtVersion(obj, *type));
  return out;
}

void Store::Scan(const GVR& gvr, const std::string& after,
                    const std::function<bool(const std::string& key, const json::Value&)>& fn) const {
  std::lock_guard lock(mu_);
  auto store = objects_.find(gvr.group + "/" + gvr.resource);
  if (!FindLocked(gvr) || store == objects_.end()) return;
  // upper_bound finds the first key greater than `after`, so a scan resumes correctly even if that
  // object has been deleted in the meantime.
  auto it = after.empty() ? store->second.begin() : store->second.upper_bound(after);
  for (; it != store->second.end(); ++it) {
    if (!fn(it->first, it->second)) return;
  }
}

// Success means the delete was accepted: an object with finalizers is only marked and can still be
// read afterwards.
Status Store::Remove(const GVR& gvr, const std::string& ns, const std::string& name) {
  std::lock_guard lock(mu_);
  auto type = FindLocked(gvr);
  if (!type) return Fail(options_.name + fmt::format("no resource {}", gvr.GroupVersion() + "/" + gvr.resource));
  bool gone = false;
  auto r = DeleteLocked(*type, ns, name, false, &gone);
  if (!r) return std::unexpected(r.error());
  return Ok();
}

// Writes straight into the map with none of CreateLocked's name, namespace or existence checks,
// replacing an object under the same key. Only the namespace and the resourceVersion are adjusted.
Result<json::Value> Store::Restore(json::Value object) {
  if (!object.is_object()) return Fail(options_.name + "an object must be a mapping");
  std::string api_version = json::FindString(object, {"apiVersion"});
  std::string kind = json::FindString(object, {"kind"});
  std::lock_guard lock(mu_);
  auto type = LookupLocked(api_version, kind);
  if (!type) return Fail(options_.name + fmt::format("no resource serves {} {}", api_version, kind));
  std::string name = json::FindString(object, {"metadata", "name"});
  if (name.empty()) return Fail(options_.name + fmt::format("a {} without a name", kind));
  if (!object.contains("metadata") || !object["metadata"].is_object()) object["metadata"] = json::Value::object();
  json::Value& meta = object["metadata"];
  std::string ns = json::FindString(object, {"metadata", "namespace"});
  if (type->namespaced) {
    if (ns.empty()) ns = "default";
    meta["namespace"] = ns;
  } else {
    ns.clear();
    meta.erase("namespace");
  }
  meta["resourceVersion"] = std::to_string(++rv_);
  auto& store = objects_[type->gvr.group + "/" + type->gvr.resource];
  store[Key(*type, ns, name)] = object;
  EmitLocked(*type, "ADDED", object);
  if (type->gvr == GVR{"apiextensions.k8s.io", "v1", "customresourcedefinitions"}) CRDChangedLocked(object, false);
  return object;
}

// Replaces any earlier text. Neither the pod nor its container has to exist, and since no event is
// recorded, waiting watches are not woken.
void Store::SetPodLog(const std::string& ns, const std::string& pod, const std::string& container,
                      std::string text) {
  std::lock_guard lock(mu_);
  pod_logs_[ns + "/" + pod + "/" + container] = std::move(text);
}

std::optional<ResourceType> Store::Find(const GVR& gvr) const {
  std::lock_guard lock(mu_);
  return FindLocked(gvr);
}

// Unlike ObjectsLocked this adds no empty entry for a resource without objects; it returns null.
// The pointer is good only under the lock, as deleting a definition erases the whole map behind
// it.
const Store::Objects* Store::FindObjectsLocked(const ResourceType& type) const {
  auto it = objects_.find(GroupResource(type));
  return it == objects_.end() ? nullptr : &it->second;
}

// The flag is set under the lock so that a waiter cannot test it, miss the change and then sleep
// through the notification. It is never reset, so later waits return at once.
void Store::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

// `lock` must hold mu_. The wait releases it meanwhile, so references into events_ or objects_
// taken earlier may be stale on return. The caller is not told why the wait ended and has to look
// at the events and ClosedLocked itself.
void Store::WaitLocked(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until,
                       uint64_t after) const {
  changed_.wait_until(lock, until, [&] { return closed_ || (!events_.empty() && events_.back().rv > after); });
}

}  // namespace qo::apiserver
