/*
 * Lets a thread that ends the process early run the release actions other threads still hold.
 * Stacks enter a process-wide list when constructed and leave it when destroyed.
 * RunPendingReleases cancels the release context, then walks that list from its end under the
 * registry's lock.
 */
#include "lib/ctx/release.h"

#include <algorithm>
#include <utility>

namespace qo::ctx {

namespace {

// Recursive: an action run by RunPendingReleases may itself make and end a
// stack.
struct Registry {
  std::recursive_mutex mu;
  std::vector<ReleaseStack*> stacks;
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: used at exit
  return *r;
}

std::pair<Ctx, CancelFunc>& ExitContext() {
  static auto* c = new std::pair<Ctx, CancelFunc>(WithCancel(Background()));
  return *c;
}

}  // namespace

ReleaseStack::ReleaseStack() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.stacks.push_back(this);
}

ReleaseStack::~ReleaseStack() {
  RunAll();
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.stacks.erase(std::remove(r.stacks.begin(), r.stacks.end(), this), r.stacks.end());
}

void ReleaseStack::Add(std::function<void()> action, Mode mode) {
  std::lock_guard lock(mu_);
  actions_.push_back({std::move(action), mode});
}

void ReleaseStack::RunAll(bool exiting) {
  // Held while an action runs, so an action must not call Add or RunAll on its own stack.
  std::lock_guard lock(mu_);
  while (!actions_.empty()) {
    Action a = std::move(actions_.back());
    actions_.pop_back();
    if (exiting && a.mode == kSkipOnExit) continue;
    if (a.run) a.run();
  }
}

void RunPendingReleases() {
  ExitContext().second();
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  // Indices, not iterators: an action may add or end a stack and change the vector.
  for (size_t i = r.stacks.size(); i-- > 0;) {
    if (i < r.stacks.size()) r.stacks[i]->RunAll(true);
  }
}

Ctx ReleaseContext() { return ExitContext().first; }

}  // namespace qo::ctx
