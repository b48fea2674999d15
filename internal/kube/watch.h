// A watch that waits for a condition on objects of one resource, and a
// cached lookup from group, version and kind to the API resource.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"

namespace qo::kube_helpers {

// The single outcome of a DynamicWatch: Wait blocks until it is there.
// Dropping the last copy stops the watch and waits for its task to end: the
// condition is never called after that.
class WatchResult {
 public:
  struct State;
  struct Owner;
  WatchResult(std::shared_ptr<State> state, std::shared_ptr<Owner> owner)
      : state_(std::move(state)), owner_(std::move(owner)) {}
  // Nothing once the condition held, else the error that ended the watch.
  Status Wait() const;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Owner> owner_;
};

using Condition = std::function<Result<bool>(const kube::Object&)>;

// Starts a watch (with `timeout_seconds` when given) and a task that calls
// `condition` on each added, modified or deleted object until it holds, it
// fails, the server ends the stream ("stopped watching before condition
// met") or `ctx` ends (its error). The watch is stopped on every exit path,
// the task never blocks on a reader that went away, and a reader that drops
// the result ends the watch and its task before the drop returns.
Result<WatchResult> DynamicWatch(const ctx::Ctx& ctx, const kube::Client& client,
                                 const kube::GroupVersionResource& gvr, std::string_view ns,
                                 std::optional<int64_t> timeout_seconds, Condition condition);

// A cache of API resources by group, version and kind, filled one
// group-version at a time from discovery. Not safe for concurrent use.
class DiscoveryResourceLookup {
 public:
  explicit DiscoveryResourceLookup(const kube::Client& client) : client_(client) {}
  Result<kube::APIResource> Get(const ctx::Ctx& ctx, const kube::GroupVersionKind& gvk);

 private:
  const kube::Client& client_;
  std::map<kube::GroupVersionKind, kube::APIResource> gvk_to_resources_;
};

}  // namespace qo::kube_helpers
