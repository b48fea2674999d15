#include "internal/ctp/cleanup.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include <fmt/format.h>

namespace qo::ctp {

namespace {

// A discovered kind with the resource that serves it.
struct Kind {
  kube::GroupVersionKind gvk;
  kube::GroupVersionResource gvr;
};

struct Found {
  GenericResource resource;
  kube::GroupVersionResource gvr;
};

using FoundSet = std::map<std::string, Found>;

std::string Key(const kube::GroupVersionKind& gvk, std::string_view ns, std::string_view name) {
  return fmt::format("{}/{}/{}/{}/{}", gvk.group, gvk.version, gvk.kind, ns, name);
}

bool EqualFoldTrue(std::string_view v) {
  return v.size() == 4 && std::equal(v.begin(), v.end(), "true",
                                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool Has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The claim, composite and managed kinds that can be listed and deleted, in
// the server's order, each group at its preferred version.
Result<std::vector<Kind>> GetXPAPIResources(const ctx::Ctx& ctx, const kube::Client& client) {
  auto groups = client.ServerGroups(ctx);
  if (!groups) return Fail(Wrap(Wrap(groups.error(), "failed to get api resources"), "failed to get API resources"));
  std::vector<Kind> kinds;
  for (const auto& g : *groups) {
    std::string version = g.preferred_version.empty() && !g.versions.empty() ? g.versions.front() : g.preferred_version;
    if (version.empty()) continue;
    kube::GroupVersion gv{g.name, version};
    auto list = client.ServerResourcesForGroupVersion(ctx, gv);
    if (!list) continue;  // a partial answer is used as far as it goes
    for (const auto& r : list->resources) {
      if (r.name.find('/') != std::string::npos) continue;
      if (!Has(r.verbs, "list") || !Has(r.verbs, "delete")) continue;
      if (!Has(r.categories, "claim") && !Has(r.categories, "composite") && !Has(r.categories, "managed")) continue;
      kinds.push_back({{gv.group, gv.version, r.kind}, {gv.group, gv.version, r.name}});
    }
  }
  return kinds;
}

GenericResource ResourceOf(const kube::GroupVersionKind& gvk, const kube::Object& obj) {
  return {.GVK = gvk, .Name = kube::NestedString(obj, {"metadata", "name"}),
          .Namespace = kube::NestedString(obj, {"metadata", "namespace"})};
}

bool Deleting(const kube::Object& obj) { return !kube::NestedString(obj, {"metadata", "deletionTimestamp"}).empty(); }

// Lists every object of `kind`; a failed list stops the search only when the
// time is up.
Result<std::vector<kube::Object>> ListAll(const ctx::Ctx& ctx, const kube::Client& client, const Kind& kind) {
  auto list = client.List(ctx, kind.gvr, "");
  if (!list) {
    if (ctx.Done()) return Fail(*ctx.Err());
    return std::vector<kube::Object>{};
  }
  std::vector<kube::Object> items;
  if (const json::Value* it = kube::NestedField(*list, {}); it && it->contains("items") && (*it)["items"].is_array()) {
    for (const auto& item : (*it)["items"]) {
      if (item.is_object()) items.push_back(item);
    }
  }
  return items;
}

// Resolves a reference's kind through the discovered kinds; references to
// kinds the server did not list are looked up by their group and version.
kube::GroupVersionResource ResourceFor(const std::vector<Kind>& kinds, const kube::GroupVersionKind& gvk) {
  for (const auto& k : kinds) {
    if (k.gvk == gvk) return k.gvr;
  }
  std::string plural = gvk.kind;
  std::transform(plural.begin(), plural.end(), plural.begin(), [](unsigned char c) { return std::tolower(c); });
  return {gvk.group, gvk.version, plural + "s"};
}

void AddReferences(const std::vector<Kind>& kinds, const kube::Object& obj, FoundSet& found) {
  std::string ns = kube::NestedString(obj, {"metadata", "namespace"});
  for (auto path : {std::initializer_list<std::string_view>{"spec", "resourceRefs"},
                    std::initializer_list<std::string_view>{"spec", "crossplane", "resourceRefs"}}) {
    const json::Value* refs = kube::NestedField(obj, path);
    if (refs == nullptr || !refs->is_array()) continue;
    for (const auto& ref : *refs) {
      if (!ref.is_object()) continue;
      std::string api_version = kube::NestedString(ref, {"apiVersion"}), kind = kube::NestedString(ref, {"kind"}),
                  name = kube::NestedString(ref, {"name"});
      if (api_version.empty() || kind.empty() || name.empty()) continue;
      auto gv = kube::GroupVersion::Parse(api_version);
      kube::GroupVersionKind gvk{gv.group, gv.version, kind};
      std::string key = Key(gvk, ns, name);
      if (found.count(key)) continue;
      found[key] = {.resource = {.GVK = gvk, .Name = name, .Namespace = ns}, .gvr = ResourceFor(kinds, gvk)};
    }
  }
}

Status FindTestResources(const ctx::Ctx& ctx, const kube::Client& client, const CleanupConfig& cfg, FoundSet& found) {
  auto kinds = QO_TRY(GetXPAPIResources(ctx, client));
  for (const auto& kind : kinds) {
    auto items = QO_TRY(ListAll(ctx, client, kind));
    for (const auto& obj : items) {
      const json::Value* annotations = kube::NestedField(obj, {"metadata", "annotations"});
      if (annotations == nullptr || !annotations->is_object()) continue;
      auto it = annotations->find(cfg.annotation);
      if (it == annotations->end() || !it->is_string() || !EqualFoldTrue(it->get_ref<const std::string&>())) continue;
      GenericResource r = ResourceOf(kind.gvk, obj);
      found[Key(r.GVK, r.Namespace, r.Name)] = {.resource = r, .gvr = kind.gvr};
      AddReferences(kinds, obj, found);
    }
  }
  for (const auto& kind : kinds) {
    auto items = QO_TRY(ListAll(ctx, client, kind));
    for (const auto& obj : items) {
      if (!Deleting(obj)) continue;
      GenericResource r = ResourceOf(kind.gvk, obj);
      std::string key = Key(r.GVK, r.Namespace, r.Name);
      if (!found.count(key)) found[key] = {.resource = r, .gvr = kind.gvr};
    }
  }
  if (ctx.Done()) return Fail(*ctx.Err());
  return Ok();
}

std::vector<GenericResource> Resources(const FoundSet& found) {
  std::vector<GenericResource> out;
  for (const auto& [key, f] : found) out.push_back(f.resource);
  return out;
}

// The message of the object's "Synced" condition, or `fallback`.
std::string SyncedMessage(const kube::Object& obj, std::string_view fallback) {
  const json::Value* conditions = kube::NestedField(obj, {"status", "conditions"});
  if (conditions != nullptr && conditions->is_array()) {
    for (const auto& c : *conditions) {
      if (c.is_object() && kube::NestedString(c, {"type"}) == "Synced") {
        std::string m = kube::NestedString(c, {"message"});
        if (!m.empty()) return m;
      }
    }
  }
  return std::string(fallback);
}

std::shared_ptr<CleanupResult> TimeoutResult(const kube::Client& client, const CleanupConfig& cfg,
                                             const FoundSet& found, const FoundSet& remaining,
                                             const std::map<std::string, Error>& errors, int attempts,
                                             std::string_view title) {
  auto [look, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(10));
  auto result = std::make_shared<CleanupResult>();
  for (const auto& [key, f] : found) {
    GenericResource r = f.resource;
    if (!remaining.count(key)) {
      r.Status = kStatusDeleted;
      r.Message = "successfully deleted";
      ++result->DeletedCount;
    } else {
      auto obj = client.Get(look, f.gvr, r.Namespace, r.Name);
      if (!obj && kube::IsNotFound(obj.error())) {
        r.Status = kStatusDeleted;
        r.Message = "successfully deleted";
        ++result->DeletedCount;
      } else if (!obj) {
        r.Status = kStatusFailed;
        r.Message = fmt::format("cannot determine state: {}", obj.error().Message());
      } else {
        r.ExternalName = kube::NestedString(*obj, {"metadata", "annotations", "crossplane.io/external-name"});
        if (Deleting(*obj)) {
          r.Status = kStatusPending;
          r.Message = SyncedMessage(*obj, "pending deletion");
        } else {
          r.Status = kStatusFailed;
          r.Message = SyncedMessage(*obj, "still exists");
        }
      }
      if (r.Status != kStatusDeleted) {
        if (auto e = errors.find(key); e != errors.end()) {
          r.Status = kStatusFailed;
          r.Message = fmt::format("delete request failed: {}", e->second.Message());
        }
      }
    }
    result->Resources.push_back(std::move(r));
  }
  cancel();
  result->RemainingCount = static_cast<int>(remaining.size());
  result->Attempts = attempts;
  async::SendEvent(cfg.event_channel, title,
                   result->RemainingCount > 0 ? async::EventStatusFailure : async::EventStatusSuccess);
  return result;
}

std::shared_ptr<CleanupResult> RunTargetedDeletionLoop(const ctx::Ctx& ctx, const kube::Client& client,
                                                       const CleanupConfig& cfg, const FoundSet& found,
                                                       std::string_view title) {
  FoundSet remaining = found;
  std::map<std::string, Error> errors;
  int attempts = 0;
  auto next = ctx::Clock::now() + cfg.tick;
  while (true) {
    if (ctx.WaitUntil(next)) break;  // the time limit or the caller ended the wait
    next += cfg.tick;
    for (auto it = remaining.begin(); it != remaining.end();) {
      const auto& r = it->second.resource;
      auto deleted = client.Delete(ctx, it->second.gvr, r.Namespace, r.Name);
      if (deleted || kube::IsNotFound(deleted.error())) {
        errors.erase(it->first);
        if (!deleted) {
          it = remaining.erase(it);
          continue;
        }
      } else if (ctx.Done()) {
        // The time ran out in the middle of the request: that says nothing
        // about the resource, whose state the look after the time-out reads.
        break;
      } else {
        errors.insert_or_assign(it->first, deleted.error());
      }
      ++it;
    }
    if (ctx.Done()) break;
    ++attempts;
    if (remaining.empty()) {
      auto result = std::make_shared<CleanupResult>();
      for (const auto& [key, f] : found) {
        GenericResource r = f.resource;
        r.Status = kStatusDeleted;
        r.Message = "successfully deleted";
        result->Resources.push_back(std::move(r));
      }
      result->DeletedCount = static_cast<int>(found.size());
      result->Attempts = attempts;
      async::SendEvent(cfg.event_channel, title, async::EventStatusSuccess);
      return result;
    }
  }
  return TimeoutResult(client, cfg, found, remaining, errors, attempts, title);
}

}  // namespace

CleanupOption WithCleanupTimeout(std::chrono::milliseconds timeout) {
  return [timeout](CleanupConfig& c) { c.timeout = timeout; };
}
CleanupOption WithCleanupAnnotation(std::string annotation) {
  return [annotation = std::move(annotation)](CleanupConfig& c) { c.annotation = annotation; };
}
CleanupOption WithCleanupEventChannel(async::EventChannel* channel) {
  return [channel](CleanupConfig& c) { c.event_channel = channel; };
}
CleanupOption WithPreCleanupFunc(std::function<void(const std::vector<GenericResource>&)> fn) {
  return [fn = std::move(fn)](CleanupConfig& c) { c.pre_cleanup_fn = fn; };
}
CleanupOption WithCleanupTick(std::chrono::milliseconds tick) {
  return [tick](CleanupConfig& c) { c.tick = tick; };
}

Result<std::shared_ptr<CleanupResult>> CleanupHelper(const ctx::Ctx& parent, const kube::Client& client,
                                                     const std::vector<CleanupOption>& options) {
  CleanupConfig cfg;
  for (const auto& o : options) o(cfg);
  auto [ctx, cancel] = ctx::WithTimeout(parent, cfg.timeout);

  async::SendEvent(cfg.event_channel, kFindingTitle, async::EventStatusStarted);
  FoundSet found;
  if (auto ok = FindTestResources(ctx, client, cfg, found); !ok) {
    async::SendEvent(cfg.event_channel, kFindingTitle, async::EventStatusFailure);
    Error err = Wrap(ok.error(), "failed to find test resources");
    auto result = std::make_shared<CleanupResult>();
    result->Resources = Resources(found);
    result->RemainingCount = static_cast<int>(found.size());
    result->Errors.push_back(err);
    if (cfg.pre_cleanup_fn) cfg.pre_cleanup_fn(result->Resources);
    cancel();
    // The result travels with the error as its payload.
    return Fail(err.WithPayload(std::make_shared<CleanupFailure>(result)));
  }
  async::SendEvent(cfg.event_channel, kFindingTitle, async::EventStatusSuccess);
  if (found.empty()) {
    cancel();
    return std::make_shared<CleanupResult>();
  }
  std::string title = fmt::format("Cleanup {} test resources", found.size());
  async::SendEvent(cfg.event_channel, title, async::EventStatusStarted);
  if (cfg.pre_cleanup_fn) cfg.pre_cleanup_fn(Resources(found));
  auto result = RunTargetedDeletionLoop(ctx, client, cfg, found, title);
  cancel();
  return result;
}

}  // namespace qo::ctp
