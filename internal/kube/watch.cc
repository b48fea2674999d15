/*
 * Runs a Kubernetes watch on a background task until its outcome is settled, and resolves kinds to
 * API resources through a cache. The task and the callers share one State, which the task fills
 * and Wait reads. The callers' copies also share an Owner, whose destruction stops the stream and
 * joins the task. The task captures the State but not the Owner, as it could otherwise end up
 * joining itself.
 */
#include "internal/kube/watch.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/gofmt/quote.h"

namespace qo::kube_helpers {

struct WatchResult::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Status result;
  // The first outcome sticks: a later call returns without touching it, so repeated Waits agree.
  void Set(Status s) {
    std::lock_guard lock(mu);
    if (done) return;
    result = std::move(s);
    done = true;
    cv.notify_all();
  }
};

// Held by the callers' copies of the result only: the last one going away
// stops the watch and joins the task, so the caller's condition never runs
// after its result is gone. The task alone owns the watcher, so the stream
// closes as soon as the outcome is known.
struct WatchResult::Owner {
  std::weak_ptr<kube::Watcher> watcher;
  std::jthread task;
  ~Owner() {
    // The weak pointer is empty once the task has let go of the watcher. Stop must precede the
    // join, or a task blocked in Next would keep the join waiting.
    if (auto w = watcher.lock()) w->Stop();
    if (task.joinable()) task.join();
  }
};

Status WatchResult::Wait() const {
  std::unique_lock lock(state_->mu);
  // The predicate covers an outcome set before the wait began as well as spurious wakeups.
  state_->cv.wait(lock, [&] { return state_->done; });
  return state_->result;
}

Result<WatchResult> DynamicWatch(const ctx::Ctx& ctx, const kube::Client& client,
                                 const kube::GroupVersionResource& gvr, std::string_view ns,
                                 std::optional<int64_t> timeout_seconds, Condition condition) {
  kube::ListOptions opts;
  opts.timeout_seconds = timeout_seconds;
  // Opened on the caller's thread, so a rejected request is returned here and no task starts.
  std::shared_ptr<kube::Watcher> watcher = QO_TRY(client.Watch(ctx, gvr, ns, opts));
  auto state = std::make_shared<WatchResult::State>();
  auto owner = std::make_shared<WatchResult::Owner>();
  owner->watcher = watcher;
  owner->task = std::jthread([ctx, watcher = std::move(watcher), state, condition = std::move(condition)] {
    // Ending the context stops the watch, which wakes a blocked Next.
    auto stop = ctx.OnCancel([watcher] { watcher->Stop(); });
    while (true) {
      auto ev = watcher->Next();
      // Checked before the event itself: cancelling stops the watcher, and the result would
      // otherwise read as an ordinary end of stream.
      if (auto err = ctx.Err()) {
        state->Set(Fail(*err));
        break;
      }
      if (!ev) {
        state->Set(Fail(ev.error()));
        break;
      }
      if (!*ev) {
        state->Set(Fail("stopped watching before condition met"));
        break;
      }
      const kube::WatchEvent& e = **ev;
      if (e.type != "ADDED" && e.type != "MODIFIED" && e.type != "DELETED") continue;
      if (!e.object.is_object() || kube::NestedString(e.object, {"kind"}) == "Status") continue;
      auto held = condition(e.object);
      if (!held) {
        state->Set(Fail(held.error()));
        break;
      }
      if (*held) {
        state->Set(Ok());
        break;
      }
    }
    stop.Stop();
    watcher->Stop();
  });
  return WatchResult(state, std::move(owner));
}

Result<kube::APIResource> DiscoveryResourceLookup::Get(const ctx::Ctx& ctx,
                                                       const kube::GroupVersionKind& gvk) {
  if (auto it = gvk_to_resources_.find(gvk); it != gvk_to_resources_.end()) return it->second;
  std::string quoted = gofmt::Quote(gvk.String());
  auto list = client_.ServerResourcesForGroupVersion(ctx, gvk.GV());
  if (!list) return Fail(Wrapf(list.error(), "unable to find resources for gvk {}", quoted));
  for (auto r : list->resources) {
    // Subresources such as "deployments/scale" would otherwise be cached under their own kind.
    if (r.name.find('/') != std::string::npos) continue;
    r.group = gvk.group;
    r.version = gvk.version;
    gvk_to_resources_[{gvk.group, gvk.version, r.kind}] = r;
  }
  // A kind still absent is not remembered, so asking again queries the server again.
  if (auto it = gvk_to_resources_.find(gvk); it != gvk_to_resources_.end()) return it->second;
  return Fail(Errorf("gvk {} did not map to a resource in the cluster", quoted));
}

}  // namespace qo::kube_helpers
