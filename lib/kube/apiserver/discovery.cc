// Discovery: the API groups, versions and resources the store serves.
#include <algorithm>
#include <map>
#include <tuple>

#include "lib/kube/apiserver/handlers.h"
#include "lib/kube/apiserver/object.h"

namespace qo::apiserver {
namespace {

// Kubernetes version order: GA before beta before alpha, higher numbers
// first, other names last in alphabetical order.
bool VersionBefore(const std::string& a, const std::string& b) {
  // Splits a name into numbers that compare directly: v1 gives {3, 1, 0} and v2beta1 gives {2, 2,
  // 1}. The last field is false for a name of any other form, such as v1beta (no minor), v1beta1x
  // (text left over) or 2v.
  auto parse = [](const std::string& v) -> std::tuple<int, int, int, bool> {
    // (kind: 3 GA, 2 beta, 1 alpha, 0 other; major; minor)
    if (v.size() < 2 || v[0] != 'v' || !std::isdigit(static_cast<unsigned char>(v[1]))) return {0, 0, 0, false};
    size_t i = 1;
    int major = 0;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) major = major * 10 + (v[i++] - '0');
    if (i == v.size()) return {3, major, 0, true};
    int kind = 0;
    if (v.compare(i, 4, "beta") == 0) kind = 2, i += 4;
    else if (v.compare(i, 5, "alpha") == 0) kind = 1, i += 5;
    else return {0, 0, 0, false};
    if (i == v.size() || !std::isdigit(static_cast<unsigned char>(v[i]))) return {0, 0, 0, false};
    int minor = 0;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) minor = minor * 10 + (v[i++] - '0');
    if (i != v.size()) return {0, 0, 0, false};
    return {kind, major, minor, true};
  };
  auto [ka, ma, na, oka] = parse(a);
  auto [kb, mb, nb, okb] = parse(b);
  // A name that parsed goes before one that did not, and two that did not compare as plain text.
  if (!oka || !okb) {
    if (oka != okb) return oka;
    return a < b;
  }
  // Stability outweighs the numbers: v1 goes before v2beta1 (3 over 2), v2beta1 before v1beta2
  // (major 2 over 1), and v1beta2 before v1beta1. Equal names give false, as std::sort requires of
  // its comparison.
  if (ka != kb) return ka > kb;
  if (ma != mb) return ma > mb;
  return na > nb;
}

// One entry of a resource list. Subresources such as pods/log pass full as false: they get an
// empty singularName and neither short names nor categories, which belong to the main resource.
json::Value ResourceEntry(const ResourceType& t, const std::string& name, std::vector<std::string> verbs,
                          bool full) {
  json::OrderedValue e;
  json::Value v;
  v["name"] = name;
  v["singularName"] = full ? t.singular : "";
  v["namespaced"] = t.namespaced;
  v["kind"] = t.kind;
  v["verbs"] = verbs;
  if (full && !t.short_names.empty()) v["shortNames"] = t.short_names;
  if (full && !t.categories.empty()) v["categories"] = t.categories;
  return v;
}

}  // namespace

// Collects the groups and their versions from the served types, then picks the document by the
// first segment and the number of segments. segs must not be empty, since segs[0] is read
// unchecked. The lock is held throughout because types refers into the store.
Outcome HandleDiscovery(const Store& store, const std::vector<std::string>& segs, bool read_only,
                        const std::string& address) {
  auto lock = store.Lock();
  const std::vector<ResourceType>& types = store.TypesLocked();
  // group -> versions, in order of priority
  std::vector<std::string> group_order;
  std::map<std::string, std::vector<std::string>> versions;
  for (const auto& t : types) {
    auto& vs = versions[t.gvr.group];
    // An empty version list means the group is new, so each group is recorded once, in the order
    // the types first mention it. The core group has an empty name and is left out, as it is
    // served under /api and not /apis.
    if (vs.empty() && t.gvr.group != "") group_order.push_back(t.gvr.group);
    if (std::find(vs.begin(), vs.end(), t.gvr.version) == vs.end()) vs.push_back(t.gvr.version);
  }
  // Sorting puts the preferred version of each group first, where group_json reads it.
  for (auto& [g, vs] : versions) std::sort(vs.begin(), vs.end(), VersionBefore);
  auto group_json = [&](const std::string& g) {
    json::Value vs = json::Value::array();
    for (const auto& v : versions[g]) vs.push_back(json::Value{{"groupVersion", g + "/" + v}, {"version", v}});
    return json::Value{{"name", g},
                       {"versions", vs},
                       {"preferredVersion", vs.empty() ? json::Value::object() : vs[0]}};
  };
  // The resources of one group and version, used for both /api/v1 and /apis/{g}/{v}. With an empty
  // group the groupVersion is the bare version, v1, and otherwise a pair such as apps/v1. A pair
  // that no type has is answered with NoResource, not an empty list.
  auto resource_list = [&](const std::string& g, const std::string& v) -> Outcome {
    std::vector<const ResourceType*> ts;
    for (const auto& t : types)
      if (t.gvr.group == g && t.gvr.version == v) ts.push_back(&t);
    if (ts.empty()) return OutcomeOf(NoResource());
    json::Value resources = json::Value::array();
    std::vector<std::pair<std::string, json::Value>> entries;
    for (const auto* t : ts) {
      std::vector<std::string> verbs = {"create", "delete", "deletecollection", "get", "list", "patch", "update",
                                        "watch"};
      if (read_only) verbs = ReadOnlyVerbs();
      entries.emplace_back(t->gvr.resource, ResourceEntry(*t, t->gvr.resource, verbs, true));
      // Logs can only be read, so this entry stays on a read-only server, while the status entries
      // below are dropped there.
      if (t->gvr == GVR{"", "v1", "pods"})
        entries.emplace_back("pods/log", ResourceEntry(*t, "pods/log", {"get"}, false));
      if (t->status_subresource && !read_only)
        entries.emplace_back(t->gvr.resource + "/status",
                             ResourceEntry(*t, t->gvr.resource + "/status", {"get", "patch", "update"}, false));
    }
    // Sorting by name makes the answer independent of the order of the store's types: pods,
    // pods/log and pods/status come out in that order.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [n, e] : entries) resources.push_back(std::move(e));
    json::Value out{{"kind", "APIResourceList"},
                    {"apiVersion", "v1"},
                    {"groupVersion", g.empty() ? v : g + "/" + v},
                    {"resources", resources}};
    return Outcome{200, out};
  };
  if (segs[0] == "api") {
    if (segs.size() == 1)
      return Outcome{200, json::Value{{"kind", "APIVersions"},
                                      {"versions", versions[""]},
                                      {"serverAddressByClientCIDRs",
                                       json::Value::array({json::Value{{"clientCIDR", "0.0.0.0/0"},
                                                                       {"serverAddress",
                                                                        address}}})}}};
    if (segs.size() == 2) return resource_list("", segs[1]);
  } else {
    if (segs.size() == 1) {
      json::Value groups = json::Value::array();
      for (const auto& g : group_order) groups.push_back(group_json(g));
      return Outcome{200, json::Value{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}}};
    }
    if (segs.size() == 2) {
      // This check has to come before group_json, whose versions[g] would add an unknown group
      // with no versions. The empty name is the core group, which has no document here.
      if (!versions.contains(segs[1]) || segs[1].empty()) return OutcomeOf(NoResource());
      json::Value g = group_json(segs[1]);
      g["kind"] = "APIGroup";
      g["apiVersion"] = "v1";
      return Outcome{200, g};
    }
    if (segs.size() == 3) return resource_list(segs[1], segs[2]);
  }
  // Paths with more segments than the branches above handle end up here.
  return OutcomeOf(NoResource());
}

}  // namespace qo::apiserver
