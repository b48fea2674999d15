// Groups of concurrent tasks that share a context and report the first error
// (Go's errgroup), and a bounded "run N items, K at a time" helper. Both run
// their tasks on the process's worker pool (lib/ctx/worker_pool.h).
//
//   qo::ctx::TaskGroup group(ctx, /*limit=*/4);
//   for (auto& ref : refs)
//     group.Go([&, ref](const qo::ctx::Ctx& c) { return Push(c, ref); });
//   QO_TRY(group.Wait());
//
//   QO_TRY(qo::ctx::ParallelFor(ctx, files.size(), 0, [&](const qo::ctx::Ctx& c, size_t i) {
//     return Check(c, files[i]);
//   }));
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <thread>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/ctx/worker_pool.h"
#include "lib/errors/errors.h"

namespace qo::ctx {

class TaskGroup {
 public:
  using Task = std::function<Status(const Ctx&)>;

  // A group whose context is a child of `parent`. `limit` > 0 caps the number
  // of tasks queued or running at once; 0 means no cap (the pool's size
  // bounds what runs at once). Tasks run on `pool`.
  explicit TaskGroup(const Ctx& parent = Background(), int limit = 0, WorkerPool& pool = WorkerPool::Process());
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for all tasks.
  ~TaskGroup();

  // The group's context: cancelled (with the error as its cause) when a task
  // fails, when the parent ends, and when Wait() returns.
  const Ctx& Context() const;

  // Queues `task` for a worker, to run with the group's context. While
  // `limit` tasks are queued or running it blocks, running queued tasks of
  // the group on the calling thread meanwhile. Tasks should return promptly
  // once the context is done; a task queued before that still runs. A task
  // may wait on a group of its own (nested fan-outs share the pool).
  void Go(Task task);

  // Like Go but never blocks: returns false (not queuing the task) when the
  // limit is reached.
  bool TryGo(Task task);

  // Waits for every task queued so far, running those no worker has taken
  // yet on the calling thread, then cancels the group's context. Returns the
  // first error a task returned, or success. The group takes new tasks after
  // it (with the same, cancelled, context).
  Status Wait();

 private:
  class State;
  friend Status ParallelFor(const Ctx&, size_t, int, const std::function<Status(const Ctx&, size_t)>&, WorkerPool&);
  std::shared_ptr<State> state_;
};

// Calls fn(ctx, i) for every i in [0, n), at most `limit` at a time (limit <= 0
// means no cap beyond the pool's size), on the worker pool and the calling
// thread. The first error cancels the context the remaining calls see, no new
// items start after it, and it is returned once every started call has
// returned. When `parent` ends before all items ran, its error is returned
// (items are never skipped silently). The calling thread takes items too, so
// nested calls never wait for a free worker.
Status ParallelFor(const Ctx& parent, size_t n, int limit, const std::function<Status(const Ctx&, size_t)>& fn,
                   WorkerPool& pool = WorkerPool::Process());

// ParallelFor over the elements of a random-access range.
template <std::ranges::random_access_range R, typename F>
Status ForEachLimited(const Ctx& parent, R&& items, int limit, F&& fn) {
  auto first = std::ranges::begin(items);
  size_t n = static_cast<size_t>(std::ranges::distance(items));
  return ParallelFor(parent, n, limit,
                     [&](const Ctx& c, size_t i) -> Status { return fn(c, first[i]); });
}

// The number of tasks the process's pool runs at once.
inline int Workers() { return WorkerPool::Process().Size(); }

}  // namespace qo::ctx
