// Pod logs and restored objects: what a replay of stored state needs beyond
// the generic store.
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "testing/fakekube/fakekube.h"

namespace qo::fakekube {

namespace {

// Follows the keys down from obj. A missing key, a parent that is not an object and a final value
// that is not a string all give an empty string, so callers test for emptiness alone. The contains
// check is needed because the const lookup may not be used on a missing key.
std::string Text(const json::Value& obj, std::initializer_list<const char*> path) {
  const json::Value* v = &obj;
  for (const char* p : path) {
    if (!v->is_object() || !v->contains(p)) return "";
    v = &(*v)[p];
  }
  return v->is_string() ? v->get<std::string>() : "";
}

// Names from one container list of the pod's spec, in the order they are written. A missing or
// malformed spec or list gives an empty result, and entries without a name are left out.
std::vector<std::string> ContainerNames(const json::Value& pod, const char* field) {
  std::vector<std::string> out;
  if (!pod.is_object() || !pod.contains("spec") || !pod["spec"].is_object()) return out;
  const json::Value& spec = pod["spec"];
  if (!spec.contains(field) || !spec[field].is_array()) return out;
  for (const auto& c : spec[field]) {
    std::string name = Text(c, {"name"});
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

}  // namespace

// Replaces any earlier text for the container. Neither the pod nor the container has to exist yet;
// PodLog looks them up when the log is asked for.
void FakeKube::SetPodLog(const std::string& ns, const std::string& pod, const std::string& container,
                         std::string text) {
  std::lock_guard lock(mu_);
  pod_logs_[ns + "/" + pod + "/" + container] = std::move(text);
}

// Answers a log request in three steps: find the pod, settle on one container, then cut the text
// as the query asks. Failures are returned as Kubernetes Status bodies, and the lock is held
// throughout.
FakeKube::Outcome FakeKube::PodLog(const RequestInfo& info) const {
  auto status = [](int code, std::string_view reason, std::string message) {
    Reply r = Reply::Status(code, reason, message);
    return Outcome{r.code, {}, r.body};
  };
  std::lock_guard lock(mu_);
  // Stores are keyed by group, slash and resource, as in Restore; for pods nothing stands before
  // the slash.
  auto store = objects_.find("/pods");
  std::string key = info.namespace_ + "/" + info.name;
  if (store == objects_.end() || !store->second.contains(key))
    return status(404, "NotFound", fmt::format("pods \"{}\" not found", info.name));
  const json::Value& pod = store->second.at(key);
  std::vector<std::string> containers = ContainerNames(pod, "containers");
  // Two lists with different uses: containers holds the candidates when the query names none,
  // while all holds every name a query may give, init and ephemeral containers included.
  std::vector<std::string> all = containers;
  for (const char* field : {"initContainers", "ephemeralContainers"})
    for (auto& c : ContainerNames(pod, field)) all.push_back(c);
  // The closing slash keeps pod "one" from also matching the logs of a pod "one-b".
  std::string prefix = key + "/";
  for (auto it = pod_logs_.lower_bound(prefix); it != pod_logs_.end() && it->first.starts_with(prefix); ++it) {
    std::string c = it->first.substr(prefix.size());
    // A log stored for a container that the spec does not mention makes that container valid, and
    // a candidate for the default too. An init container is already in all, so having a log does
    // not make it a default.
    if (std::find(all.begin(), all.end(), c) == all.end()) {
      all.push_back(c);
      if (containers.empty() || std::find(containers.begin(), containers.end(), c) == containers.end())
        containers.push_back(c);
    }
  }
  std::string container;
  for (auto [k, v] : info.query)
    if (k == "container") container = v;
  if (container.empty()) {
    // Without a name there must be exactly one candidate. Containers a and b give a 400 that lists
    // "[a b]", and a pod with no candidates is refused as well.
    if (containers.size() != 1)
      return status(400, "BadRequest",
                    fmt::format("a container name must be specified for pod {}, choose one of: [{}]", info.name,
                                fmt::join(containers, " ")));
    container = containers[0];
  } else if (std::find(all.begin(), all.end(), container) == all.end()) {
    return status(400, "BadRequest",
                  fmt::format("container {} is not valid for pod {}", container, info.name));
  }
  std::string text;
  // A valid container without a stored log answers 200 with empty text rather than an error.
  if (auto it = pod_logs_.find(prefix + container); it != pod_logs_.end()) text = it->second;
  for (auto [k, v] : info.query) {
    if (k == "tailLines") {
      long long n = std::atoll(v.c_str());
      if (n < 0) n = 0;
      size_t pos = text.size();
      // A final newline ends the last line and does not start another, so the search begins in
      // front of it.
      if (pos > 0 && text[pos - 1] == '\n') --pos;
      long long seen = 0;
      while (pos > 0 && seen < n) {
        // Walks back one newline per line. For "l1\nl2\nl3\n" and a tail of 2, pos starts at 8,
        // the newline at 5 makes one line and the one at 2 makes two, so the text is kept from 3:
        // "l2\nl3\n". Running out of newlines first keeps the whole text.
        size_t nl = text.rfind('\n', pos - 1);
        ++seen;
        if (nl == std::string::npos) {
          pos = 0;
          break;
        }
        if (seen == n) {
          pos = nl + 1;
          break;
        }
        pos = nl;
      }
      text = n == 0 ? "" : text.substr(pos);
    } else if (k == "limitBytes") {
      long long n = std::atoll(v.c_str());
      // A limit of zero or less, or one not below the size, leaves the text whole.
      if (n > 0 && static_cast<size_t>(n) < text.size()) text.resize(static_cast<size_t>(n));
    }
  }
  return Outcome{200, {}, text.empty() ? std::string() : text, "text/plain"};
}

// Stores an object as it was saved, keeping its uid, times and status; only the namespace is
// normalised and the resource version drawn anew. The namespace is not checked for existence. The
// object's kind must already be served, so a CRD has to be restored before its objects.
Result<json::Value> FakeKube::Restore(json::Value object) {
  if (!object.is_object()) return Fail("fakekube: an object must be a mapping");
  std::string api_version = Text(object, {"apiVersion"});
  std::string kind = Text(object, {"kind"});
  std::lock_guard lock(mu_);
  auto type = LookupLocked(api_version, kind);
  if (!type) return Fail(fmt::format("fakekube: no resource serves {} {}", api_version, kind));
  std::string name = Text(object, {"metadata", "name"});
  if (name.empty()) return Fail(fmt::format("fakekube: a {} without a name", kind));
  if (!object.contains("metadata") || !object["metadata"].is_object()) object["metadata"] = json::Value::object();
  json::Value& meta = object["metadata"];
  std::string ns = Text(object, {"metadata", "namespace"});
  if (type->namespaced) {
    if (ns.empty()) ns = "default";
    meta["namespace"] = ns;
  } else {
    ns.clear();
    meta.erase("namespace");
  }
  // The new version, the stored object and the watch event are made under one hold of the lock, so
  // no other holder can slip in between them.
  meta["resourceVersion"] = std::to_string(++rv_);
  auto& store = objects_[type->gvr.group + "/" + type->gvr.resource];
  store[Key(*type, ns, name)] = object;
  EmitLocked(*type, "ADDED", object);
  // A restored CRD makes its kind known to the server, so that objects of that kind can be
  // restored next.
  if (type->gvr == GVR{"apiextensions.k8s.io", "v1", "customresourcedefinitions"}) CRDChangedLocked(object, false);
  return object;
}

}  // namespace qo::fakekube
