// The worker threads of the process: a fixed number of threads (the CPUs the
// process may use) that run the tasks of every TaskGroup and ParallelFor, so
// that a fan-out costs a queue entry instead of a new thread (and a new malloc
// arena) per task.
//
//   // Usually reached through TaskGroup and ParallelFor; a private pool of
//   // its own size, for tests and benchmarks:
//   qo::ctx::WorkerPool pool(2);
//   qo::ctx::TaskGroup group(ctx, /*limit=*/0, pool);
//   group.Go(task);
//   QO_TRY(group.Wait());  // runs queued tasks of the group itself
//
// Nested fan-outs cannot starve the pool: whoever waits for a group (Wait,
// a Go blocked at the group's limit, a ParallelFor's caller) runs that
// group's queued tasks on its own thread, so every group can finish even
// when all workers are busy or waiting themselves.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace qo::ctx {

class WorkerPool {
 public:
  // Where a worker finds the task it was told about: a group's own queue.
  class Source {
   public:
    virtual ~Source() = default;
    // The next queued task, or an empty function when the group's waiter
    // already ran it (or the group is gone).
    virtual std::function<void()> Take() = 0;
  };

  // A pool of at most `workers` threads (at least one), started as tasks
  // arrive and kept until the pool is destroyed.
  explicit WorkerPool(int workers);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Lets the workers finish what is queued, then joins them.
  ~WorkerPool();

  // The process's pool, of UsableCpus() workers. It is never destroyed: its
  // idle workers end with the process. No thread starts before the first task.
  static WorkerPool& Process();

  // The largest number of worker threads.
  int Size() const { return size_; }
  // Threads started so far (never more than Size()).
  int Started() const;

  // Tells the pool that `source` has one more queued task: a worker takes it
  // (calling source->Take()) as soon as one is free.
  void Notify(std::shared_ptr<Source> source);

 private:
  void Loop();

  const int size_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Source>> ready_;
  int idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The number of CPUs this process may run on: the CPUs of its affinity mask,
// lowered to the cgroup's CPU quota (rounded up) when one is set; at least 1.
int UsableCpus();

// The CPU limit a cgroup v2 "cpu.max" text ("max 100000", "150000 100000")
// sets: quota / period rounded up; nothing when there is no limit or the text
// is not understood.
std::optional<int> CpuLimitFromCpuMax(std::string_view cpu_max);

// The CPU limit of cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us texts
// ("-1" is no limit).
std::optional<int> CpuLimitFromCfs(std::string_view quota_us, std::string_view period_us);

}  // namespace qo::ctx
