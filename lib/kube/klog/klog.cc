/*
 * Keeps one process-wide output and verbosity: SetOutput replaces both, V checks the level without
 * locking, and Info delivers the message.
 */
#include "lib/kube/klog/klog.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace qo::klog {
namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<const Output> output;
  std::atomic<int> verbosity{0};
};

State& Global() {
  // Never deleted, so logging still works while static objects are destroyed.
  static State* s = new State();
  return *s;
}

}  // namespace

void SetOutput(int verbosity, Output output) {
  State& s = Global();
  std::lock_guard lock(s.mu);
  s.output = output ? std::make_shared<const Output>(std::move(output)) : nullptr;
  s.verbosity.store(s.output ? verbosity : 0);
}

bool V(int level) { return level <= Global().verbosity.load(std::memory_order_relaxed); }

void Info(int level, std::string_view msg) {
  if (!V(level)) return;
  std::shared_ptr<const Output> out;
  {
    std::lock_guard lock(Global().mu);
    out = Global().output;
  }
  // Called outside the lock, so an output may itself log or call SetOutput.
  if (out) (*out)(level, msg);
}

}  // namespace qo::klog
