// list and deletecollection: the objects of a resource matching the
// selectors, in pages of `limit` with continue tokens.
#include <algorithm>

#include "lib/json/base64.h"
#include "lib/kube/apiserver/handlers.h"
#include "lib/json/parse.h"
#include "lib/kube/apiserver/object.h"
#include "lib/kube/apiserver/table.h"

namespace qo::apiserver {
namespace {

// A continue token: where the next page starts.
std::string ContinueToken(uint64_t rv, const std::string& after_key) {
  // The last key with a zero byte added is the smallest string after that key, so lower_bound
  // finds the next object even if the last one has been deleted since.
  json::Value t{{"v", "meta.k8s.io/v1"}, {"rv", rv}, {"start", after_key + std::string(1, '\0')}};
  std::string text = Dump(t), out;
  json::AppendBase64(out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return out;
}

// Takes the start key back out of a token. Bad base64, bad JSON and a start that is missing or not
// a string all give the same BadRequest.
Result<std::string> ContinueStart(const std::string& token) {
  auto decoded = json::DecodeBase64(token);
  auto bad = [] { return BadRequest("continue key is not valid: incorrect encoded start resourceVersion (version meta.k8s.io/v1)"); };
  if (decoded.bad_at) return std::unexpected(bad());
  auto v = json::Parse(std::string_view(reinterpret_cast<const char*>(decoded.bytes.data()), decoded.bytes.size()));
  if (!v || !v->is_object() || !(*v)["start"].is_string()) return std::unexpected(bad());
  return (*v)["start"].get<std::string>();
}

}  // namespace

// One walk over the sorted objects picks the matches; they are then copied or deleted under the
// lock, and shaped as a Table, a metadata list or a plain list after it is released.
Outcome HandleList(Store& store, const Call& call, const LabelSelector& labels, const FieldSelector& fields) {
  const ResourceType& type = call.type;
  const std::string& ns = call.info.namespace_;
  bool dry_run = call.dry_run;
  auto lock = store.Lock();
  std::string start;
  if (std::string cont = QueryValue(call.info.query, "continue"); !cont.empty()) {
    auto s = ContinueStart(cont);
    if (!s) return OutcomeOf(s.error());
    start = *s;
  }
  size_t limit = 0;
  // Zero means no limit, and so do negative numbers and text that is not a number. A
  // deletecollection does not read the limit and takes all matches.
  if (std::string l = QueryValue(call.info.query, "limit"); !l.empty() && call.info.verb == "list") {
    limit = static_cast<size_t>(std::max(0LL, std::atoll(l.c_str())));
  }
  // The page's objects are copied once, into the answer; past the limit
  // the matches are only counted.
  std::vector<std::map<std::string, json::Value>::const_iterator> matched;
  size_t remaining = 0;
  auto& objects = store.ObjectsLocked(type);
  // The slash keeps namespace dev from matching the keys of dev2. Without a namespace the empty
  // prefix matches every key.
  const std::string prefix = ns.empty() ? "" : ns + "/";
  for (auto it = start.empty() ? objects.begin() : objects.lower_bound(start); it != objects.end(); ++it) {
    const auto& [key, obj] = *it;
    if (!key.starts_with(prefix)) continue;
    std::string name = json::FindString(obj, {"metadata", "name"}), obj_ns = json::FindString(obj, {"metadata", "namespace"});
    if (!labels.Matches(Labels(obj)) || !fields.Matches(name, obj_ns)) continue;
    // With a limit of 2 and 5 matches, two are kept and remaining ends at 3.
    if (limit > 0 && matched.size() == limit) ++remaining;
    else matched.push_back(it);
  }
  json::Value meta{{"resourceVersion", std::to_string(store.VersionLocked())}};
  // Matches are left over only when the page is full, so matched.back() exists here.
  if (remaining > 0) {
    meta["continue"] = ContinueToken(store.VersionLocked(), matched.back()->first);
    meta["remainingItemCount"] = remaining;
  }
  std::vector<json::Value> items;
  if (call.info.verb == "deletecollection") {
    // Names are copied out before the first delete, because deleting can erase the map entries
    // that the iterators in matched point to.
    std::vector<std::pair<std::string, std::string>> doomed;
    for (auto it : matched)
      doomed.emplace_back(json::FindString(it->second, {"metadata", "namespace"}), json::FindString(it->second, {"metadata", "name"}));
    for (const auto& [obj_ns, name] : doomed) {
      bool gone = false;
      auto r = store.DeleteLocked(type, obj_ns, name, dry_run, &gone);
      // The answer lists just the objects whose delete succeeded; a failed one does not stop the
      // rest.
      if (r) items.push_back(AtVersion(*r, type));
    }
    // Read again, since the deletes may have moved the store's version on.
    meta["resourceVersion"] = std::to_string(store.VersionLocked());
  } else {
    items.reserve(matched.size());
    for (auto it : matched) items.push_back(AtVersion(it->second, type));
  }
  // The items are copies by now, so other requests need not wait while the answer is shaped.
  lock.unlock();
  if (call.as == "Table") return Outcome{200, TableOf(std::move(items), std::move(meta), call.include)};
  json::Value list;
  if (call.as == "PartialObjectMetadataList" || call.as == "PartialObjectMetadata") {
    list["kind"] = "PartialObjectMetadataList";
    list["apiVersion"] = "meta.k8s.io/v1";
    for (auto& i : items) i = PartialMetadata(i);
  } else {
    list["kind"] = type.kind + "List";
    list["apiVersion"] = type.gvr.GroupVersion();
    // Items of built-in lists leave out apiVersion and kind, as Kubernetes does, because the
    // list's own kind implies them.
    if (type.builtin)
      for (auto& i : items) {
        i.erase("apiVersion");
        i.erase("kind");
      }
  }
  list["metadata"] = meta;
  list["items"] = items.empty() ? json::Value::array() : json::Value(items);
  return Outcome{200, list};
}

}  // namespace qo::apiserver
