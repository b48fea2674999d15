// Kinds and resource names to the resources that serve them, from discovery.
//
//   kube::RESTMapper mapper(std::make_shared<kube::CachedDiscovery>(client));
//   kube::RESTMapping m = QO_TRY(mapper.MappingFor(ctx, {"apps", "Deployment"}));
//   // m.gvr = apps/v1 deployments, m.namespaced = true
//   kube::GroupVersionResource r = QO_TRY(mapper.ResourceForArg(ctx, "po"));   // v1 pods
//
// Preference follows kubectl: groups in the server's order (the core group
// first), within a group the preferred version first. A lookup that finds
// nothing in answers discovered earlier discovers again once before failing.
// Safe for use by several threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"
#include "lib/kube/discovery.h"

namespace qo::kube {

// No resource serves the kind: "no matches for kind \"X\" in group \"g\""
// (or "in version \"g/v\"" when versions were asked for).
inline constexpr ErrorKind kNoKindMatch{"*meta.NoKindMatchError"};
// No resource has the name: "no matches for g/v, Resource=r".
inline constexpr ErrorKind kNoResourceMatch{"*meta.NoResourceMatchError"};
// True for either.
bool IsNoMatchError(const Error& err);

struct GroupKind {
  std::string group;
  std::string kind;
  bool operator==(const GroupKind&) const = default;
};

struct RESTMapping {
  GroupVersionKind gvk;
  GroupVersionResource gvr;
  bool namespaced = false;
};

class RESTMapper {
 public:
  explicit RESTMapper(std::shared_ptr<CachedDiscovery> discovery);

  // The resource of a kind: in the first of `versions` that serves it, or
  // with none given in the group's preferred version (else the first that
  // serves the kind).
  Result<RESTMapping> MappingFor(const ctx::Ctx& ctx, const GroupKind& gk,
                                 const std::vector<std::string>& versions = {});
  // The kind in every version that serves it, preferred first.
  Result<std::vector<RESTMapping>> MappingsFor(const ctx::Ctx& ctx, const GroupKind& gk);

  // The full resource for a partial one: `resource` is a plural, singular
  // or short name (any case); an empty group or version matches any.
  Result<GroupVersionResource> ResourceFor(const ctx::Ctx& ctx, const GroupVersionResource& partial);
  // The kind served by a (partial) resource.
  Result<GroupVersionKind> KindFor(const ctx::Ctx& ctx, const GroupVersionResource& partial);
  // The resource named on a command line: "pods", "pod", "po",
  // "deployments.apps", "deployments.v1.apps", "widgets.example.org".
  // Fails with "the server doesn't have a resource type \"x\"".
  Result<GroupVersionResource> ResourceForArg(const ctx::Ctx& ctx, std::string_view arg);
  // A short name's resource ("po" -> "pods", "cm" -> "configmaps", CRD short
  // names), or `resource` as given when it is no short name. `group` limits
  // the short names to one group when not empty.
  Result<std::string> ExpandShortName(const ctx::Ctx& ctx, std::string_view resource, std::string_view group = "");

  // Forgets what was discovered.
  void Reset();

 private:
  struct Entry {
    GroupVersionResource gvr;
    std::string kind;
    std::string singular;
    std::vector<std::string> short_names;
    bool namespaced = false;
    bool preferred = false;  // the group's preferred version
  };
  using Index = std::shared_ptr<const std::vector<Entry>>;

  // The entries in order of preference; `fresh` tells whether they were
  // discovered by this call.
  Result<Index> Entries(const ctx::Ctx& ctx, bool* fresh);
  // Runs `find` over the entries, discovering again once when it finds
  // nothing in older answers.
  template <typename T, typename F>
  Result<T> Lookup(const ctx::Ctx& ctx, F find);

  std::shared_ptr<CachedDiscovery> discovery_;
  std::mutex mu_;
  Index index_;
};

}  // namespace qo::kube
