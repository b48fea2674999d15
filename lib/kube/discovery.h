// Discovery answers kept in memory.
//
//   auto discovery = std::make_shared<kube::CachedDiscovery>(client);
//   auto groups = QO_TRY(discovery->ServerGroups(ctx));        // asks the server once
//   auto list = QO_TRY(discovery->ServerResourcesForGroupVersion(ctx, {"apps", "v1"}));
//   discovery->Invalidate();                                  // the next call asks again
//
// Safe for use by several threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"

namespace qo::kube {

class CachedDiscovery {
 public:
  explicit CachedDiscovery(Client client);

  const Client& client() const { return client_; }

  // The API groups, the core group ("") first, each with its versions
  // (preferred first).
  Result<std::vector<APIGroup>> ServerGroups(const ctx::Ctx& ctx);
  // The resources of one group-version (subresources included, named
  // "resource/sub"). A group-version the server does not serve fails with a
  // NotFound status error, which is not kept.
  Result<APIResourceList> ServerResourcesForGroupVersion(const ctx::Ctx& ctx, const GroupVersion& gv);
  // The resources of every served group-version, in ServerGroups order.
  Result<std::vector<APIResourceList>> ServerGroupsAndResources(const ctx::Ctx& ctx);

  // Forgets every answer.
  void Invalidate();

  // Requests made to the server so far (for tests and logs).
  int requests() const;

 private:
  Client client_;
  mutable std::mutex mu_;
  std::optional<std::vector<APIGroup>> groups_;
  std::map<GroupVersion, APIResourceList> resources_;
  int requests_ = 0;
};

}  // namespace qo::kube
