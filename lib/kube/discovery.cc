/*
 * Answers discovery questions from memory and asks the server only for what is not there yet. One
 * mutex guards the answers and the counter, and it stays held during a request, so threads asking
 * at once wait and then share the first successful answer. Failures are counted but not stored.
 */
#include "lib/kube/discovery.h"

namespace qo::kube {

CachedDiscovery::CachedDiscovery(Client client) : client_(std::move(client)) {}

Result<std::vector<APIGroup>> CachedDiscovery::ServerGroups(const ctx::Ctx& ctx) {
  std::lock_guard lock(mu_);
  if (groups_) return *groups_;
  ++requests_;
  groups_ = QO_TRY(client_.ServerGroups(ctx));
  return *groups_;
}

Result<APIResourceList> CachedDiscovery::ServerResourcesForGroupVersion(const ctx::Ctx& ctx, const GroupVersion& gv) {
  std::lock_guard lock(mu_);
  if (auto it = resources_.find(gv); it != resources_.end()) return it->second;
  ++requests_;
  APIResourceList list = QO_TRY(client_.ServerResourcesForGroupVersion(ctx, gv));
  resources_[gv] = list;
  return list;
}

Result<std::vector<APIResourceList>> CachedDiscovery::ServerGroupsAndResources(const ctx::Ctx& ctx) {
  std::vector<APIResourceList> out;
  // Takes no lock here, since both calls below lock the non-recursive mutex themselves. With two
  // group-versions, a first run makes three requests and a repeat none.
  for (const APIGroup& g : QO_TRY(ServerGroups(ctx))) {
    for (const auto& v : g.versions) {
      auto list = ServerResourcesForGroupVersion(ctx, {g.name, v});
      if (!list) {
        // A group-version that went away since the groups were listed.
        if (IsNotFound(list.error())) continue;
        return Fail(list.error());
      }
      out.push_back(std::move(*list));
    }
  }
  return out;
}

void CachedDiscovery::Invalidate() {
  std::lock_guard lock(mu_);
  groups_.reset();
  resources_.clear();
}

int CachedDiscovery::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace qo::kube
