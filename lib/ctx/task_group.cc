#include "lib/ctx/task_group.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace qo::ctx {

// The part of a group the pool's workers may reach after the group is gone.
class TaskGroup::State : public WorkerPool::Source, public std::enable_shared_from_this<TaskGroup::State> {
 public:
  State(const Ctx& parent, int limit, WorkerPool& pool) : limit(limit), pool(pool) {
    std::tie(ctx, cancel) = WithCancel(parent);
  }

  std::function<void()> Take() override {
    std::unique_lock lock(mu);
    if (queued.empty()) return {};
    Task task = std::move(queued.front());
    queued.pop_front();
    return [self = shared_from_this(), task = std::move(task)]() mutable { self->Run(std::move(task)); };
  }

  // Runs `task`, then counts it done. The task (and what it holds) is gone
  // before a waiter can see it finished.
  void Run(Task task) {
    Status status = [&] {
      Task t = std::move(task);
      return t(ctx);
    }();
    std::lock_guard lock(mu);
    if (!status && !first_error) {
      first_error = status.error();
      cancel(status.error());
    }
    --in_flight;
    cv.notify_all();
  }

  // Runs `task` on this thread as one of the group's.
  void RunHere(Task task) {
    {
      std::lock_guard lock(mu);
      ++in_flight;
    }
    Run(std::move(task));
  }

  // With `lock` held: runs one queued task on this thread, if there is one.
  bool RunQueued(std::unique_lock<std::mutex>& lock) {
    if (queued.empty()) return false;
    Task task = std::move(queued.front());
    queued.pop_front();
    lock.unlock();
    Run(std::move(task));
    lock.lock();
    return true;
  }

  // With `lock` held.
  void Queue(std::unique_lock<std::mutex>& lock, Task task) {
    ++in_flight;
    queued.push_back(std::move(task));
    lock.unlock();
    pool.Notify(shared_from_this());
    lock.lock();
  }

  bool AtLimit() const { return limit > 0 && in_flight >= limit; }

  Ctx ctx;
  CancelFunc cancel;
  const int limit;
  WorkerPool& pool;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> queued;
  int in_flight = 0;  // queued or running
  std::optional<Error> first_error;
};

TaskGroup::TaskGroup(const Ctx& parent, int limit, WorkerPool& pool)
    : state_(std::make_shared<State>(parent, limit, pool)) {}

TaskGroup::~TaskGroup() { (void)Wait(); }

const Ctx& TaskGroup::Context() const { return state_->ctx; }

void TaskGroup::Go(Task task) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  while (s.AtLimit()) {
    if (!s.RunQueued(lock)) s.cv.wait(lock);
  }
  s.Queue(lock, std::move(task));
}

bool TaskGroup::TryGo(Task task) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.AtLimit()) return false;
  s.Queue(lock, std::move(task));
  return true;
}

Status TaskGroup::Wait() {
  State& s = *state_;
  std::optional<Error> first;
  {
    std::unique_lock lock(s.mu);
    while (s.in_flight > 0) {
      if (!s.RunQueued(lock)) s.cv.wait(lock);
    }
    first = s.first_error;
  }
  s.cancel();
  if (first) return Fail(*first);
  return Ok();
}

Status ParallelFor(const Ctx& parent, size_t n, int limit, const std::function<Status(const Ctx&, size_t)>& fn,
                   WorkerPool& pool) {
  if (n == 0) return Ok();
  // Runners take the next item until none is left; the calling thread is one
  // of them, so the items get done even when no worker is free.
  size_t runners = std::min(n, static_cast<size_t>(pool.Size()) + 1);
  if (limit > 0) runners = std::min(runners, static_cast<size_t>(limit));
  TaskGroup group(parent, 0, pool);
  const Ctx& ctx = group.Context();
  std::atomic<size_t> next{0};
  std::atomic<size_t> ran{0};
  auto work = [&](const Ctx&) -> Status {
    for (;;) {
      if (ctx.Done()) return Ok();
      size_t i = next.fetch_add(1);
      if (i >= n) return Ok();
      Status status = fn(ctx, i);
      ran.fetch_add(1);
      if (!status) return status;
    }
  };
  for (size_t r = 1; r < runners; ++r) group.Go(work);
  group.state_->RunHere(work);
  Status all = group.Wait();
  if (!all) return all;
  if (ran.load() < n) {
    if (auto err = parent.Err()) return Fail(*err);
  }
  return Ok();
}

}  // namespace qo::ctx
