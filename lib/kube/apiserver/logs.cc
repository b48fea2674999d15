// Pod logs: GET .../pods/NAME/log with container, tailLines and limitBytes.
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/kube/apiserver/handlers.h"
#include "lib/kube/apiserver/object.h"

namespace qo::apiserver {

namespace {

// The container names under one field of the pod's spec, in their order there. A missing or
// wrongly typed spec or field gives an empty list, and entries without a name are skipped.
std::vector<std::string> ContainerNames(const json::Value& pod, const char* field) {
  std::vector<std::string> out;
  if (!pod.is_object() || !pod.contains("spec") || !pod["spec"].is_object()) return out;
  const json::Value& spec = pod["spec"];
  if (!spec.contains(field) || !spec[field].is_array()) return out;
  for (const auto& c : spec[field]) {
    std::string name = json::FindString(c, {"name"});
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

}  // namespace

// Finds the pod, settles which container is meant, then cuts that container's text by the query's
// options. The lock stays held because pod and pod_logs refer into the store.
Outcome HandlePodLog(const Store& store, const RequestInfo& info) {
  auto status = [](int code, std::string_view reason, std::string message) {
    Reply r = Reply::Status(code, reason, message);
    return OutcomeOf(r);
  };
  auto lock = store.Lock();
  ResourceType pods;
  pods.gvr = {"", "v1", "pods"};
  const Store::Objects* objects = store.FindObjectsLocked(pods);
  std::string key = info.namespace_ + "/" + info.name;
  if (objects == nullptr || !objects->contains(key))
    return status(404, "NotFound", fmt::format("pods \"{}\" not found", info.name));
  const json::Value& pod = objects->at(key);
  const std::map<std::string, std::string>& pod_logs = store.PodLogsLocked();
  // Two lists are kept: containers holds the candidates when the request names none, and all holds
  // every name a request may give. A pod with one container and one init container can thus be
  // read without naming either, and the init container's log by name.
  std::vector<std::string> containers = ContainerNames(pod, "containers");
  std::vector<std::string> all = containers;
  for (const char* field : {"initContainers", "ephemeralContainers"})
    for (auto& c : ContainerNames(pod, field)) all.push_back(c);
  // Log keys are namespace/pod/container. The final slash keeps pod web from picking up the logs
  // of web2.
  std::string prefix = key + "/";
  for (auto it = pod_logs.lower_bound(prefix); it != pod_logs.end() && it->first.starts_with(prefix); ++it) {
    std::string c = it->first.substr(prefix.size());
    // A container that has a log but is not in the pod's spec can be asked for too, and counts as
    // a candidate.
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
    // No candidate is refused like several: the default needs exactly one.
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
  // A valid container without a stored log is answered with 200 and empty text.
  if (auto it = pod_logs.find(prefix + container); it != pod_logs.end()) text = it->second;
  for (auto [k, v] : info.query) {
    if (k == "tailLines") {
      long long n = std::atoll(v.c_str());
      if (n < 0) n = 0;
      size_t pos = text.size();
      // The final newline ends the last line and does not begin another, so it is stepped over
      // before counting.
      if (pos > 0 && text[pos - 1] == '\n') --pos;
      long long seen = 0;
      // Walks back one newline per line. For "a\nb\nc\n" and 2 lines, pos starts at 5, the newline
      // at 3 ends the first step, the one at 1 the second, and the text from 2 on is "b\nc\n".
      while (pos > 0 && seen < n) {
        size_t nl = text.rfind('\n', pos - 1);
        ++seen;
        // Fewer lines than asked for: the whole text is kept.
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
      // Keeps the first n bytes; zero, a negative number or text that is not a number leaves the
      // log uncut.
      if (n > 0 && static_cast<size_t>(n) < text.size()) text.resize(static_cast<size_t>(n));
    }
  }
  return Outcome{200, {}, text.empty() ? std::string() : text, "text/plain"};
}

}  // namespace qo::apiserver
