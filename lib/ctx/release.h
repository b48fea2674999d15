// Release actions that must run before the process ends, also when it ends
// early: the program's second interrupt exits at once, but what a command
// acquired outside the process (containers, networks) is released first.
//
//   ctx::ReleaseStack releases;
//   releases.Add([net] { RemoveNetwork(net); });
//   releases.Add([&] { CollectLogs(ctx::ReleaseContext()); }, ctx::ReleaseStack::kSkipOnExit);
//   ...            // the actions run in reverse order when `releases` ends
//
//   // the signal watcher, on the second interrupt:
//   ctx::RunPendingReleases();
//   exit(130);
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "lib/ctx/ctx.h"

namespace qo::ctx {

// Actions run once each, in reverse order of registration: when the stack
// is destroyed, or earlier from RunPendingReleases on another thread. The
// stack is known process-wide from construction to destruction.
class ReleaseStack {
 public:
  // Whether an action also runs when the process ends early.
  enum Mode { kRunOnExit, kSkipOnExit };

  ReleaseStack();
  ReleaseStack(const ReleaseStack&) = delete;
  ReleaseStack& operator=(const ReleaseStack&) = delete;
  // Runs the actions not run yet, then leaves the process-wide list.
  ~ReleaseStack();

  void Add(std::function<void()> action, Mode mode = kRunOnExit);

  // Runs every action not run yet, newest first (with `exiting`, those
  // added with kSkipOnExit are dropped instead). A second caller waits for
  // the first to finish.
  void RunAll(bool exiting = false);

 private:
  struct Action {
    std::function<void()> run;
    Mode mode;
  };
  std::mutex mu_;
  std::vector<Action> actions_;
};

// Runs the pending actions of every live ReleaseStack, newest stack first,
// skipping those marked kSkipOnExit, after cancelling ReleaseContext(). For
// the path that ends the process without unwinding.
void RunPendingReleases();

// A context that ends when RunPendingReleases starts: for release work that
// may be cut short when the process must end (reading logs, say).
Ctx ReleaseContext();

}  // namespace qo::ctx
