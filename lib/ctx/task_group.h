// Groups of concurrent tasks that share a context and report the first error
// (Go's errgroup), and a bounded "run N items, K at a time" helper.
//
//   qo::ctx::TaskGroup group(ctx, /*limit=*/4);
//   for (auto& ref : refs)
//     group.Go([&, ref](const qo::ctx::Ctx& c) { return Push(c, ref); });
//   QO_TRY(group.Wait());
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <ranges>
#include <thread>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::ctx {

class TaskGroup {
 public:
  using Task = std::function<Status(const Ctx&)>;

  // A group whose context is a child of `parent`. `limit` > 0 caps the number
  // of tasks running at once; 0 means no cap.
  explicit TaskGroup(const Ctx& parent = Background(), int limit = 0);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for all tasks.
  ~TaskGroup();

  // The group's context: cancelled (with the error as its cause) when a task
  // fails, when the parent ends, and when Wait() returns.
  const Ctx& Context() const { return ctx_; }

  // Runs `task` on a new thread with the group's context. Blocks while
  // `limit` tasks are running. Tasks should return promptly once the context
  // is done; a task started after that still runs.
  void Go(Task task);

  // Like Go but never blocks: returns false (not starting the task) when the
  // limit is reached.
  bool TryGo(Task task);

  // Waits for every task started so far, then cancels the group's context.
  // Returns the first error a task returned, or success.
  Status Wait();

 private:
  void Start(Task task);
  void ReapFinished();

  Ctx ctx_;
  CancelFunc cancel_;
  int limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::jthread> threads_;
  std::vector<uint64_t> finished_;
  std::optional<Error> first_error_;
};

// Calls fn(ctx, i) for every i in [0, n), at most `limit` at a time (limit <= 0
// means one thread per item), on worker threads. The first error cancels the
// context the remaining calls see, no new items start after it, and it is
// returned once every started call has returned. When `parent` ends before all
// items ran, its error is returned (items are never skipped silently).
Status ParallelFor(const Ctx& parent, size_t n, int limit,
                   const std::function<Status(const Ctx&, size_t)>& fn);

// ParallelFor over the elements of a random-access range.
template <std::ranges::random_access_range R, typename F>
Status ForEachLimited(const Ctx& parent, R&& items, int limit, F&& fn) {
  auto first = std::ranges::begin(items);
  size_t n = static_cast<size_t>(std::ranges::distance(items));
  return ParallelFor(parent, n, limit,
                     [&](const Ctx& c, size_t i) -> Status { return fn(c, first[i]); });
}

}  // namespace qo::ctx
