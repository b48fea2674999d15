/*
 * Holds the process-wide route from the Kubernetes client's log calls to the program's logger. A
 * message passes the verbosity check in KlogInfo and goes to the current sink, where KlogFilter
 * turns its klog level into V-level 0 or 1. SetKlogLogger and ResetKlog change the verbosity, the
 * sink and the klog library's output under one mutex.
 */
#include "internal/logging/klog.h"

#include <atomic>
#include <mutex>

#include "lib/kube/klog/klog.h"

namespace qo::logging {
namespace {

struct KlogState {
  std::mutex mu;
  std::shared_ptr<Sink> sink;  // null: messages go nowhere
  std::atomic<int> verbosity{0};
};

KlogState& State() {
  // Never deleted, so a log call during static destruction still finds valid state.
  static KlogState* s = new KlogState();
  return *s;
}

std::shared_ptr<Sink> CurrentSink() {
  // Returns a copy made under the lock, so the message is written outside it and the sink outlives
  // a concurrent ResetKlog.
  std::lock_guard lock(State().mu);
  return State().sink;
}

}  // namespace

int KlogToLogrLevel(int level) { return level <= 3 ? 0 : 1; }

void KlogFilter::Info(int level, std::string_view msg, const Fields& fields) {
  sink_->Info(KlogToLogrLevel(level), msg, fields);
}

std::shared_ptr<Sink> KlogFilter::WithValues(const Fields& fields) {
  return std::make_shared<KlogFilter>(sink_->WithValues(fields));
}

std::shared_ptr<Sink> KlogFilter::WithName(std::string_view name) {
  return std::make_shared<KlogFilter>(sink_->WithName(name));
}

std::shared_ptr<Sink> KlogFilter::WithCallDepth(int depth) {
  if (auto* cd = dynamic_cast<CallDepthSink*>(sink_.get())) return std::make_shared<KlogFilter>(cd->WithCallDepth(depth));
  return std::make_shared<KlogFilter>(sink_);
}

void SetKlogLogger(int debug_level, const Logger& logger) {
  auto filter = std::make_shared<KlogFilter>(logger.sink());
  filter->Init(1);
  std::lock_guard lock(State().mu);
  // A debug_level of 2 gives verbosity 5: levels 4 and 5 arrive as debug lines, and 6 is dropped.
  State().verbosity.store(debug_level + 3);
  State().sink = std::move(filter);
  klog::SetOutput(debug_level + 3, [](int level, std::string_view msg) { KlogInfo(level, msg); });
}

int KlogVerbosity() { return State().verbosity.load(); }

bool KlogEnabled(int level) { return level <= KlogVerbosity(); }

void KlogInfo(int level, std::string_view msg, const Fields& fields) {
  if (!KlogEnabled(level)) return;
  if (auto sink = CurrentSink()) sink->Info(level, msg, fields);
}

void KlogError(const qo::Error* err, std::string_view msg, const Fields& fields) {
  // Errors have no level and skip the verbosity check.
  if (auto sink = CurrentSink()) sink->Error(err, msg, fields);
}

void ResetKlog() {
  std::lock_guard lock(State().mu);
  State().verbosity.store(0);
  State().sink.reset();
  klog::SetOutput(0, nullptr);
}

}  // namespace qo::logging
