/*
 * Flattens the discovery answers into one list of entries, ordered by group, then version, then
 * resource, and answers each query by scanning it. Entries builds the list on first use and keeps
 * it in index_ under mu_; callers scan their own shared pointer without the lock. MappingFor,
 * MappingsFor and ResourceFor go through Lookup, which discovers again after a miss in an older
 * list. KindFor and ResourceForArg build on ResourceFor, while ExpandShortName reads the list
 * directly. The scans rely on the entry order to settle which match wins.
 */
#include "lib/kube/rest_mapper.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace qo::kube {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

std::string PartialString(const GroupVersionResource& r) {
  return fmt::format("{}/{}, Resource={}", r.group, r.version, r.resource);
}

Error NoKindMatch(const GroupKind& gk, const std::vector<std::string>& versions) {
  std::set<std::string> searched;
  // The set sorts the versions and drops duplicates, so asking twice for the same version still
  // gives the single-version message below.
  for (const auto& v : versions) searched.insert(GroupVersion{gk.group, v}.String());
  std::string msg;
  if (searched.empty()) {
    msg = fmt::format("no matches for kind \"{}\" in group \"{}\"", gk.kind, gk.group);
  } else if (searched.size() == 1) {
    msg = fmt::format("no matches for kind \"{}\" in version \"{}\"", gk.kind, *searched.begin());
  } else {
    std::string list;
    for (const auto& v : searched) list += (list.empty() ? "\"" : " \"") + v + "\"";
    msg = fmt::format("no matches for kind \"{}\" in versions [{}]", gk.kind, list);
  }
  return Error::Make(std::move(msg), {}, kNoKindMatch);
}

Error NoResourceMatch(const GroupVersionResource& partial) {
  return Error::Make(fmt::format("no matches for {}", PartialString(partial)), {}, kNoResourceMatch);
}

}  // namespace

bool IsNoMatchError(const Error& err) { return qo::Is(err, kNoKindMatch) || qo::Is(err, kNoResourceMatch); }

RESTMapper::RESTMapper(std::shared_ptr<CachedDiscovery> discovery) : discovery_(std::move(discovery)) {}

void RESTMapper::Reset() {
  {
    std::lock_guard lock(mu_);
    index_.reset();
  }
  // Clearing index_ alone would let Entries rebuild the list from answers discovery_ still holds.
  discovery_->Invalidate();
}

Result<RESTMapper::Index> RESTMapper::Entries(const ctx::Ctx& ctx, bool* fresh) {
  // Held throughout discovery, so threads that arrive meanwhile wait and then reuse the finished
  // index instead of each querying the server.
  std::lock_guard lock(mu_);
  *fresh = false;
  if (index_) return index_;
  auto entries = std::make_shared<std::vector<Entry>>();
  std::vector<APIGroup> groups = QO_TRY(discovery_->ServerGroups(ctx));
  for (const APIGroup& g : groups) {
    for (const auto& v : g.versions) {
      auto list = discovery_->ServerResourcesForGroupVersion(ctx, {g.name, v});
      if (!list) {
        // A version that is listed but not found is left out. Any other error ends the call before
        // index_ is set, so no partial list is kept and the next call starts over.
        if (IsNotFound(list.error())) continue;
        return Fail(list.error());
      }
      for (const APIResource& r : list->resources) {
        // A name such as "deployments/status" can carry the kind Deployment too, and would
        // otherwise compete with "deployments" when looking up by kind.
        if (r.name.find('/') != std::string::npos) continue;  // subresources
        Entry e;
        e.gvr = {g.name, v, r.name};
        e.kind = r.kind;
        // Without a singular name from the server, the kind "Pod" yields "pod".
        e.singular = r.singular_name.empty() ? Lower(r.kind) : r.singular_name;
        e.short_names = r.short_names;
        e.namespaced = r.namespaced;
        e.preferred = v == g.preferred_version;
        entries->push_back(std::move(e));
      }
    }
  }
  // The list is const from here on. A later Reset drops only this reference, so scans already
  // under way keep a valid list.
  index_ = std::move(entries);
  *fresh = true;
  return index_;
}

template <typename T, typename F>
Result<T> RESTMapper::Lookup(const ctx::Ctx& ctx, F find) {
  bool fresh = false;
  Index index = QO_TRY(Entries(ctx, &fresh));
  Result<T> r = find(*index);
  // A miss in a list built by this very call is final, since discovering again at once would only
  // repeat the work. Errors other than a miss are also returned as they are.
  if (r || fresh || !IsNoMatchError(r.error())) return r;
  // Older answers may miss what was added since (a new definition).
  Reset();
  index = QO_TRY(Entries(ctx, &fresh));
  return find(*index);
}

Result<std::vector<RESTMapping>> RESTMapper::MappingsFor(const ctx::Ctx& ctx, const GroupKind& gk) {
  return Lookup<std::vector<RESTMapping>>(ctx, [&](const std::vector<Entry>& entries) -> Result<std::vector<RESTMapping>> {
    std::vector<RESTMapping> preferred, others;
    for (const Entry& e : entries) {
      if (e.gvr.group != gk.group || e.kind != gk.kind) continue;
      RESTMapping m{{e.gvr.group, e.gvr.version, e.kind}, e.gvr, e.namespaced};
      (e.preferred ? preferred : others).push_back(std::move(m));
    }
    if (preferred.empty() && others.empty()) return Fail(NoKindMatch(gk, {}));
    // Both parts keep discovery order: with versions v1beta1, v1 and v2 listed in that order and
    // v1 preferred, the result is v1, v1beta1, v2.
    preferred.insert(preferred.end(), others.begin(), others.end());
    return preferred;
  });
}

Result<RESTMapping> RESTMapper::MappingFor(const ctx::Ctx& ctx, const GroupKind& gk,
                                           const std::vector<std::string>& versions) {
  return Lookup<RESTMapping>(ctx, [&](const std::vector<Entry>& entries) -> Result<RESTMapping> {
    auto mapping = [](const Entry& e) { return RESTMapping{{e.gvr.group, e.gvr.version, e.kind}, e.gvr, e.namespaced}; };
    // The caller's order decides here, not the server's preference: {"v1beta1", "v1"} gives
    // v1beta1 whenever it serves the kind, even if v1 is preferred.
    for (const auto& v : versions) {
      if (v.empty()) continue;
      for (const Entry& e : entries) {
        if (e.gvr.group == gk.group && e.gvr.version == v && e.kind == gk.kind) return mapping(e);
      }
    }
    // True for an empty list as well, so {} and {""} both accept any version. With {"", "v1"} a
    // miss on v1 fails instead of falling back to another version.
    bool any_version = std::all_of(versions.begin(), versions.end(), [](const auto& v) { return v.empty(); });
    if (!any_version) return Fail(NoKindMatch(gk, versions));
    const Entry* first = nullptr;
    for (const Entry& e : entries) {
      if (e.gvr.group != gk.group || e.kind != gk.kind) continue;
      if (e.preferred) return mapping(e);
      // Kept in case the kind is not served in a preferred version; the scan goes on because a
      // preferred entry may still follow.
      if (!first) first = &e;
    }
    if (first) return mapping(*first);
    return Fail(NoKindMatch(gk, {}));
  });
}

Result<GroupVersionResource> RESTMapper::ResourceFor(const ctx::Ctx& ctx, const GroupVersionResource& partial) {
  return Lookup<GroupVersionResource>(ctx, [&](const std::vector<Entry>& entries) -> Result<GroupVersionResource> {
    auto group_ok = [&](const Entry& e) { return partial.group.empty() || e.gvr.group == partial.group; };
    auto version_ok = [&](const Entry& e) { return partial.version.empty() || e.gvr.version == partial.version; };
    // Plural and singular names first, then short names; within each the
    // first group in the server's order, its preferred version first.
    for (int pass = 0; pass < 2; ++pass) {
      const Entry* first = nullptr;
      for (const Entry& e : entries) {
        if (!group_ok(e) || !version_ok(e)) continue;
        bool hit = pass == 0 ? EqualFold(e.gvr.resource, partial.resource) || EqualFold(e.singular, partial.resource)
                             : std::any_of(e.short_names.begin(), e.short_names.end(),
                                           [&](const auto& s) { return EqualFold(s, partial.resource); });
        if (!hit) continue;
        // A match in another group ends the scan, so a later group's preferred version cannot
        // displace an earlier group's match. This works because the entries of a group lie
        // together.
        if (first && first->gvr.group != e.gvr.group) break;
        // When the caller named a version, preference has no say and the first match is taken.
        if (e.preferred || !partial.version.empty()) return e.gvr;
        if (!first) first = &e;
      }
      // Returning inside the loop keeps short names from being tried once a plural or singular
      // name has matched.
      if (first) return first->gvr;
    }
    return Fail(NoResourceMatch(partial));
  });
}

Result<GroupVersionKind> RESTMapper::KindFor(const ctx::Ctx& ctx, const GroupVersionResource& partial) {
  GroupVersionResource gvr = QO_TRY(ResourceFor(ctx, partial));
  bool fresh = false;
  // The index may have been replaced since ResourceFor returned. If the resource is gone from the
  // new one, the loop finds nothing and the call ends in the no-match error.
  Index index = QO_TRY(Entries(ctx, &fresh));
  for (const Entry& e : *index) {
    if (e.gvr == gvr) return GroupVersionKind{gvr.group, gvr.version, e.kind};
  }
  return Fail(NoResourceMatch(partial));
}

Result<GroupVersionResource> RESTMapper::ResourceForArg(const ctx::Ctx& ctx, std::string_view arg) {
  std::string lower = Lower(arg);
  if (lower.empty()) return Fail("the server doesn't have a resource type \"\"");
  // "resource.version.group" when the second part is a version.
  size_t dot = lower.find('.');
  if (dot != std::string::npos) {
    size_t dot2 = lower.find('.', dot + 1);
    if (dot2 != std::string::npos) {
      // For "deployments.v1.apps" dot is 11 and dot2 is 14, which gives the resource
      // "deployments", the version "v1" (two characters from 12) and the group "apps".
      GroupVersionResource full{lower.substr(dot2 + 1), lower.substr(dot + 1, dot2 - dot - 1), lower.substr(0, dot)};
      if (auto r = ResourceFor(ctx, full)) return r;
      else if (!IsNoMatchError(r.error())) return Fail(r.error());
    }
  }
  GroupVersionResource partial{dot == std::string::npos ? "" : lower.substr(dot + 1), "",
                               dot == std::string::npos ? lower : lower.substr(0, dot)};
  auto r = ResourceFor(ctx, partial);
  if (r) return r;
  if (!IsNoMatchError(r.error())) return Fail(r.error());
  // The new error keeps the kNoResourceMatch kind, so IsNoMatchError still recognises it, and it
  // quotes the argument in the caller's own spelling.
  return Fail(Error::Make(fmt::format("the server doesn't have a resource type \"{}\"", arg), {r.error()},
                          kNoResourceMatch));
}

Result<std::string> RESTMapper::ExpandShortName(const ctx::Ctx& ctx, std::string_view resource,
                                                std::string_view group) {
  bool fresh = false;
  // Reads the index without Lookup, so an unknown name does not cause another discovery.
  Index index = QO_TRY(Entries(ctx, &fresh));
  std::string lower = Lower(resource);
  // Plural names are checked across all entries before any short name, so a full resource name is
  // never taken for another resource's short name. Singular names are not compared: "pod" comes
  // back unchanged unless it is also a short name.
  for (const Entry& e : *index) {
    if (!group.empty() && e.gvr.group != group) continue;
    if (EqualFold(e.gvr.resource, lower)) return e.gvr.resource;
  }
  for (const Entry& e : *index) {
    if (!group.empty() && e.gvr.group != group) continue;
    for (const auto& s : e.short_names) {
      if (EqualFold(s, lower)) return e.gvr.resource;
    }
  }
  return std::string(resource);
}

}  // namespace qo::kube
