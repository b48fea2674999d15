/*
 * Walks the resource types the API server reports, picks those that carry a category, and runs a
 * caller's function on their objects in a get, modify and update cycle. Pause and Unpause have the
 * shape that cycle accepts and work on one JSON object in memory, without contacting the cluster.
 * They cooperate through two annotations: Pause records in the second that the first was already
 * "true", and Unpause reads that record before it removes the first.
 */
#include "pkg/migration/category/category.h"

#include <algorithm>

#include "lib/gofmt/sprintf.h"
#include "lib/kube/errors.h"
#include "pkg/migration/spinner.h"

namespace qo::migration::category {

namespace {

// For writing only: metadata or annotations that are absent or not an object are replaced by an
// empty object, so that callers can assign through the result. The reference points into `object`
// and dies when the annotations are erased.
json::Value& Annotations(json::Value& object) {
  json::Value& meta = object["metadata"];
  if (!meta.is_object()) meta = json::Value::object();
  json::Value& ann = meta["annotations"];
  if (!ann.is_object()) ann = json::Value::object();
  return ann;
}

// Read-only counterpart of Annotations(): it creates nothing. A value that is not a string comes
// back as an empty string, so it still counts as present.
std::optional<std::string> Annotation(const json::Value& object, std::string_view key) {
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) return std::nullopt;
  auto ann = meta->find("annotations");
  if (ann == meta->end() || !ann->is_object()) return std::nullopt;
  auto it = ann->find(key);
  if (it == ann->end()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Status Pause(json::Value& object) {
  if (!object.is_object()) return Fail("object is not a map");
  if (Annotation(object, kPausedAnnotation) == "true") {
    Annotations(object)[std::string(kAlreadyPausedAnnotation)] = "true";
  } else {
    Annotations(object)[std::string(kPausedAnnotation)] = "true";
  }
  return Ok();
}

Status Unpause(json::Value& object) {
  if (!object.is_object()) return Fail("object is not a map");
  auto mark = Annotation(object, kAlreadyPausedAnnotation);
  if (mark && *mark != "false") return Ok();
  // Returning here also keeps Annotations() below from adding an empty map to an object that has
  // none.
  if (!Annotation(object, kPausedAnnotation)) return Ok();
  json::Value& ann = Annotations(object);
  ann.erase(std::string(kPausedAnnotation));
  // An object that had no annotations before it was paused gets none back.
  if (ann.empty()) object["metadata"].erase("annotations");
  return Ok();
}

Result<int> APICategoryModifier::ModifyResources(const ctx::Ctx& ctx, std::string_view category,
                                                 const ModifyFunc& modify) const {
  auto groups = discovery_->ServerGroups(ctx);
  if (!groups) return Fail(Wrap(groups.error(), "cannot get server preferred resources"));
  int count = 0;
  for (const kube::APIGroup& g : *groups) {
    if (g.preferred_version.empty()) continue;
    auto list = discovery_->ServerResourcesForGroupVersion(ctx, {g.name, g.preferred_version});
    if (!list) return Fail(Wrap(list.error(), "cannot get server preferred resources"));
    for (const kube::APIResource& r : list->resources) {
      // Names with a slash, such as "buckets/status", are subresources and have no objects of
      // their own to list.
      if (r.name.find('/') != std::string::npos) continue;
      if (std::find(r.categories.begin(), r.categories.end(), category) == r.categories.end()) continue;
      kube::GroupVersionResource gvr{g.name, g.preferred_version, r.name};
      auto objects = client_.List(ctx, gvr, "");
      if (!objects) return Fail(Wrap(objects.error(), gofmt::Sprintf("cannot list resources %s", r.name)));
      auto items = objects->find("items");
      if (items == objects->end() || !items->is_array()) continue;
      for (const json::Value& listed : *items) {
        std::string ns = kube::NestedString(listed, {"metadata", "namespace"});
        std::string name = kube::NestedString(listed, {"metadata", "name"});
        bool gone = false;
        Status st = ShortRetry(
            ctx, [](const Error& e) { return kube::StatusOf(e) != nullptr; },
            [&]() -> Status {
              // Each attempt must start from a fresh copy. Pause run twice on one copy would find
              // its own "true" and wrongly add the already-paused mark.
              auto current = client_.Get(ctx, gvr, ns, name);
              if (!current && kube::IsNotFound(current.error())) {
                // If the object vanishes between Get and Update instead, the status error from
                // Update causes another attempt, whose Get ends here.
                gone = true;
                return Ok();
              }
              if (!current) return Fail(current.error());
              QO_TRY(modify(*current));
              QO_TRY(client_.Update(ctx, gvr, ns, *current));
              return Ok();
            });
        if (!st) return Fail(Wrap(st.error(), gofmt::Sprintf("cannot modify resource %s/%s", r.kind, name)));
        if (!gone) ++count;
      }
    }
  }
  return count;
}

}  // namespace qo::migration::category
