// Changes every object of an API category ("claim", "composite",
// "managed") in a cluster, and the pause rules the migration applies with
// it.
//
//   category::APICategoryModifier m(client, discovery);
//   int n = QO_TRY(m.ModifyResources(ctx, "managed", category::Pause));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"
#include "lib/kube/discovery.h"

namespace qo::migration::category {

// Crossplane's annotation that stops reconciliation while it is "true".
inline constexpr std::string_view kPausedAnnotation = "crossplane.io/paused";
// The migration's mark on an object that was paused before the migration
// paused it.
inline constexpr std::string_view kAlreadyPausedAnnotation = "migration.morvane.io/already-paused";

// Changes one object in place.
using ModifyFunc = std::function<Status(json::Value& object)>;

// The pause of export, import and pause-toggle: an object paused already
// ("crossplane.io/paused": "true") gets the already-paused mark; any other
// (no annotation, or another value such as "false") gets "crossplane.io/paused":
// "true". Other annotations are kept.
Status Pause(json::Value& object);
// The unpause: an object with the already-paused mark (any value but
// "false") is left alone; every other loses "crossplane.io/paused". The mark
// itself stays.
Status Unpause(json::Value& object);

class APICategoryModifier {
 public:
  APICategoryModifier(kube::Client client, std::shared_ptr<kube::CachedDiscovery> discovery)
      : client_(std::move(client)), discovery_(std::move(discovery)) {}

  // For every resource (preferred version of each group) that carries the
  // category: lists its objects in all namespaces, and for each gets it
  // afresh, calls `modify` and updates it, retrying API status errors
  // (a conflict, say) with the short retry. An object deleted since the
  // listing is skipped. Returns how many objects were modified.
  //
  // Errors: "cannot get server preferred resources: CAUSE", "cannot list
  // resources PLURAL: CAUSE", "cannot modify resource KIND/NAME: CAUSE".
  // Objects changed before a failure stay changed.
  Result<int> ModifyResources(const ctx::Ctx& ctx, std::string_view category, const ModifyFunc& modify) const;

 private:
  kube::Client client_;
  std::shared_ptr<kube::CachedDiscovery> discovery_;
};

}  // namespace qo::migration::category
