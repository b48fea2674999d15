/*
 * Holds registered kinds in a map sorted by group, version and kind, and meta kinds as bare names
 * in a separate set that Lookup and New do not consult. The registration templates in the header
 * fill both through Add and AddMetaKinds. Lookups return pointers into the map, which stay valid
 * as more kinds are added because std::map does not move its entries.
 */
#include "sdk/apis/runtime/scheme.h"

#include <array>

namespace qo::runtime {

void Scheme::AddMetaKinds(const meta::GroupVersion& gv) {
  static constexpr std::array<std::string_view, 8> kMetaKinds = {
      "WatchEvent",    "ListOptions",   "GetOptions",   "DeleteOptions",
      "CreateOptions", "UpdateOptions", "PatchOptions", "Status"};
  for (std::string_view k : kMetaKinds) meta_kinds_.insert(gv.WithKind(std::string(k)));
}

Status Scheme::Add(KindInfo info) {
  auto it = kinds_.find(info.gvk);
  if (it != kinds_.end()) {
    // Only the type is compared: a repeat with another resource or scope succeeds, and the first
    // entry stays.
    if (it->second.type == info.type) return Ok();
    return Fail(Errorf("double registration of different types for {}", info.gvk.String()));
  }
  kinds_.emplace(info.gvk, std::move(info));
  return Ok();
}

const KindInfo* Scheme::Lookup(const meta::GroupVersionKind& gvk) const {
  auto it = kinds_.find(gvk);
  return it == kinds_.end() ? nullptr : &it->second;
}

std::optional<meta::GroupVersionKind> Scheme::KindFor(std::type_index type) const {
  // Scans in key order, so a type registered under several kinds yields the one that sorts first.
  for (const auto& [gvk, info] : kinds_) {
    if (info.type == type) return gvk;
  }
  return std::nullopt;
}

const KindInfo* Scheme::ForResource(const meta::GroupVersion& gv, std::string_view resource) const {
  for (const auto& [gvk, info] : kinds_) {
    // List kinds are registered without a resource name and are skipped.
    if (!info.is_list && gvk.group == gv.group && gvk.version == gv.version && info.resource == resource) {
      return &info;
    }
  }
  return nullptr;
}

Result<std::unique_ptr<Object>> Scheme::New(const meta::GroupVersionKind& gvk) const {
  const KindInfo* info = Lookup(gvk);
  if (info == nullptr) {
    return Fail(Errorf("no kind \"{}\" is registered for version \"{}\" in scheme", gvk.kind,
                       meta::GroupVersion{gvk.group, gvk.version}.String()));
  }
  std::unique_ptr<Object> obj = info->make();
  // make only default-constructs the object, so its type header is filled in here.
  obj->GetObjectKind().SetGroupVersionKind(gvk);
  return obj;
}

std::vector<meta::GroupVersionKind> Scheme::AllKnownTypes() const {
  std::vector<meta::GroupVersionKind> out;
  out.reserve(kinds_.size());
  for (const auto& [gvk, info] : kinds_) out.push_back(gvk);
  return out;
}

}  // namespace qo::runtime
