/*
 * Exercises task groups, parallel loops, worker pools and the CPU count that sizes the process's
 * pool. Tasks leave their traces in atomics or mutex-guarded locals, and most checks read these
 * once Wait or ParallelFor has returned, when no task can still touch them. Pool tests that need a
 * shortage of workers build small pools of their own; the others share the process's pool.
 */
#include "lib/ctx/task_group.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include <condition_variable>
#include <functional>
#include <set>

#include <gtest/gtest.h>

namespace qo::ctx {
namespace {

using namespace std::chrono_literals;

// Tracks how many calls run at once.
struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  void Enter() {
    int n = ++now;
    int p = peak.load();
    // A failed exchange reloads p with the current peak, so the loop ends once another thread has
    // recorded at least n. With n = 3 and p = 2, a rival storing 4 makes p = 4 and nothing is
    // written.
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
  }
  void Leave() { --now; }
};

TEST(TaskGroupTest, Outcomes) {
  // Each task sleeps `delay` then fails with its name when `fails`; tasks that
  // don't fail wait for the group's context when `waits`.
  struct Task {
    std::string name;
    std::chrono::milliseconds delay;
    bool fails;
    bool waits = false;
  };
  struct Case {
    std::string name;
    int limit;
    std::vector<Task> tasks;
    std::optional<std::string> want_error;
  };
  // The winner is the first error to finish, not the first queued: "fast" fails after 1 ms while
  // "slow" still sleeps. With a limit of 1 the tasks run one after another, so "b" fails before
  // "c" starts; "c" still runs, but its error is not kept.
  const std::vector<Case> cases = {
      {"all succeed", 0, {{"a", 1ms, false}, {"b", 2ms, false}}, std::nullopt},
      {"first error wins", 0, {{"slow", 60ms, true}, {"fast", 1ms, true}}, "fast"},
      {"error cancels waiters", 0, {{"waiter", 0ms, false, true}, {"boom", 5ms, true}}, "boom"},
      {"limited group still fails", 1, {{"a", 1ms, false}, {"b", 1ms, true}, {"c", 1ms, true}}, "b"},
      {"no tasks", 2, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGroup group(Background(), c.limit);
    std::atomic<int> finished{0};
    for (const auto& t : c.tasks) {
      group.Go([&finished, t](const Ctx& ctx) -> Status {
        std::this_thread::sleep_for(t.delay);
        if (t.waits) {
          // The bound turns a missing cancellation into a "not cancelled" failure instead of a
          // hang.
          if (!ctx.WaitFor(10s)) return Fail("not cancelled");
        }
        // Counted before the failure is returned, so that failing tasks add to the total too.
        ++finished;
        if (t.fails) return Fail(t.name);
        return Ok();
      });
    }
    Status s = group.Wait();
    EXPECT_EQ(finished.load(), static_cast<int>(c.tasks.size())) << "Wait returned early";
    EXPECT_TRUE(group.Context().Done()) << "Wait cancels the context";
    if (c.want_error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), *c.want_error);
      // The cause keeps the task's own error, while Err() reports plain cancellation. Wait's later
      // cancel, which carries no error, must not replace that cause.
      EXPECT_EQ(group.Context().Cause()->Message(), *c.want_error);
      EXPECT_TRUE(group.Context().Err()->SameAs(Canceled()));
    } else {
      EXPECT_TRUE(s) << s.error().Message();
    }
  }
}

TEST(TaskGroupTest, LimitIsRespected) {
  for (int limit : {1, 3, 8}) {
    SCOPED_TRACE(limit);
    Concurrency conc;
    std::atomic<int> ran{0};
    TaskGroup group(Background(), limit);
    for (int i = 0; i < 24; ++i) {
      group.Go([&](const Ctx&) -> Status {
        conc.Enter();
        std::this_thread::sleep_for(2ms);
        conc.Leave();
        ++ran;
        return Ok();
      });
      // A task counts against the limit from being queued until it is done, so the running ones
      // can't exceed it. With a limit of 3, the fourth Go returns only after an earlier task has
      // finished.
      EXPECT_LE(conc.now.load(), limit);
    }
    EXPECT_TRUE(group.Wait());
    EXPECT_EQ(ran.load(), 24);
    EXPECT_LE(conc.peak.load(), limit);
    // Only shows that the counter was used: how many tasks really overlap depends on the pool's
    // size and on timing.
    EXPECT_GE(conc.peak.load(), 1);
  }
}

TEST(TaskGroupTest, TryGoRefusesAtLimit) {
  TaskGroup group(Background(), 1);
  auto [gate, open] = WithCancel(Background());
  // Holds the group's only slot until open() is called.
  EXPECT_TRUE(group.TryGo([gate = gate](const Ctx&) -> Status {
    gate.Wait();
    return Ok();
  }));
  // Refused whether or not a worker has started the first task, since queued tasks count as well.
  EXPECT_FALSE(group.TryGo([](const Ctx&) -> Status { return Ok(); }));
  // Must come before Wait, which would otherwise block on the gated task, perhaps by running it on
  // this thread.
  open();
  EXPECT_TRUE(group.Wait());
  // Wait has brought the count back to zero, so the slot is free. The group's context stays
  // cancelled, which this task ignores.
  EXPECT_TRUE(group.TryGo([](const Ctx&) -> Status { return Ok(); }));
  EXPECT_TRUE(group.Wait());
}

TEST(TaskGroupTest, ParentCancelReachesTasks) {
  auto [parent, cancel] = WithCancel(Background());
  TaskGroup group(parent);
  group.Go([](const Ctx& c) -> Status {
    c.Wait();
    return Fail(*c.Err());
  });
  // May happen before a worker takes the task; a queued task still runs and then finds its context
  // ended.
  cancel(New("interrupted"));
  Status s = group.Wait();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kCanceled));
}

TEST(TaskGroupTest, DestructorWaits) {
  std::atomic<bool> done{false};
  {
    // No explicit Wait: the inner block ends the group, and the 20 ms sleep would leave `done`
    // false if the destructor didn't wait.
    TaskGroup group;
    group.Go([&](const Ctx&) -> Status {
      std::this_thread::sleep_for(20ms);
      done = true;
      return Ok();
    });
  }
  EXPECT_TRUE(done.load());
}

TEST(ParallelForTest, Outcomes) {
  struct Case {
    std::string name;
    size_t n;
    int limit;
    std::optional<size_t> fail_at;
    bool cancel_parent;
    std::optional<std::string> want_error;
  };
  const std::vector<Case> cases = {
      {"all items, limited", 50, 4, std::nullopt, false, std::nullopt},
      {"all items, one thread per item", 10, 0, std::nullopt, false, std::nullopt},
      {"limit above n", 3, 16, std::nullopt, false, std::nullopt},
      {"one worker", 7, 1, std::nullopt, false, std::nullopt},
      {"empty", 0, 4, std::nullopt, false, std::nullopt},
      {"first error stops the rest", 200, 2, 3, false, "item 3"},
      {"parent ended", 200, 2, std::nullopt, true, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancel] = WithCancel(Background());
    // Cancelled before the call, so the runners see an ended context before they take an item.
    // Nothing runs, and ParallelFor returns the parent's error because fewer than n items ran.
    if (c.cancel_parent) cancel();
    Concurrency conc;
    // One counter per item, so that an item handed to two runners shows up as 2.
    std::vector<std::atomic<int>> calls(c.n);
    Status s = ParallelFor(parent, c.n, c.limit, [&](const Ctx& ctx, size_t i) -> Status {
      conc.Enter();
      ++calls[i];
      std::this_thread::sleep_for(1ms);
      conc.Leave();
      if (c.fail_at && i == *c.fail_at) return Fail(fmt::format("item {}", i));
      // Can't displace "item 3" as the reported error: the group stores its first error before it
      // cancels the context, under the same lock.
      return ctx.Check();
    });
    size_t total = 0;
    for (auto& n : calls) {
      EXPECT_LE(n.load(), 1);
      total += n.load();
    }
    if (c.limit > 0) {
      EXPECT_LE(conc.peak.load(), c.limit);
    }
    if (c.want_error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), *c.want_error);
      // With two runners the other one may finish the item it holds, but far fewer than 200 items
      // start.
      EXPECT_LT(total, c.n) << "items kept starting after the context ended";
    } else {
      EXPECT_TRUE(s) << s.error().Message();
      EXPECT_EQ(total, c.n);
    }
  }
}

TEST(ParallelForTest, ForEachLimitedOverRange) {
  std::vector<int> items = {1, 2, 3, 4, 5, 6};
  std::atomic<int> sum{0};
  EXPECT_TRUE(ForEachLimited(Background(), items, 2, [&](const Ctx&, int v) -> Status {
    sum += v;
    return Ok();
  }));
  // 1 + 2 + ... + 6 = 21; skipping or repeating one element would change the sum.
  EXPECT_EQ(sum.load(), 21);
}

// Fan-outs nested deeper than the pool has workers finish: every level waits
// on a group of its own while all workers are taken by the levels above.
TEST(WorkerPoolTest, NestedFanOutDeeperThanThePool) {
  enum class Kind { kGroup, kLimitedGroup, kParallelFor };
  struct Case {
    std::string name;
    int workers;
    Kind kind;
    int depth;
    int width;
  };
  const std::vector<Case> cases = {
      {"groups, one worker", 1, Kind::kGroup, 6, 3},
      {"groups, two workers", 2, Kind::kGroup, 7, 3},
      {"groups at their limit", 2, Kind::kLimitedGroup, 6, 4},
      {"parallel for, one worker", 1, Kind::kParallelFor, 6, 3},
      {"parallel for, three workers", 3, Kind::kParallelFor, 8, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pool for each case, so Started() counts this case's threads only. It is declared before
    // the groups that use it and so outlives them.
    WorkerPool pool(c.workers);
    std::atomic<int> leaves{0};
    std::mutex mu;
    std::set<std::thread::id> threads;
    std::function<Status(const Ctx&, int)> level = [&](const Ctx& ctx, int d) -> Status {
      {
        // Released before going deeper: a waiting thread runs queued tasks itself and so may enter
        // `level` again, which would deadlock on this mutex.
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      if (d == c.depth) {
        ++leaves;
        return Ok();
      }
      if (c.kind == Kind::kParallelFor) {
        return ParallelFor(ctx, c.width, 0, [&](const Ctx& cc, size_t) { return level(cc, d + 1); }, pool);
      }
      // With a limit of 2 and a width of 4, Go itself reaches the limit and has to run queued
      // tasks or wait, not just Wait.
      TaskGroup group(ctx, c.kind == Kind::kLimitedGroup ? 2 : 0, pool);
      for (int i = 0; i < c.width; ++i) group.Go([&, d](const Ctx& cc) { return level(cc, d + 1); });
      return group.Wait();
    };
    ASSERT_TRUE(level(Background(), 0));
    // The tree has width^depth leaves: 3^6 = 729 for the first case, 2^8 = 256 for the last.
    int want = 1;
    for (int i = 0; i < c.depth; ++i) want *= c.width;
    EXPECT_EQ(leaves.load(), want);
    EXPECT_LE(pool.Started(), c.workers);
    // The extra one is the test's own thread, which starts level 0 and runs tasks while it waits.
    EXPECT_LE(threads.size(), static_cast<size_t>(c.workers) + 1) << "tasks ran outside the pool and the caller";
  }
}

// Tasks of one group that need each other at the same time meet even on a
// pool of one worker: the waiting caller runs the task no worker is free for.
TEST(WorkerPoolTest, WaiterRunsWhatNoWorkerCanTake) {
  WorkerPool pool(1);
  for (bool parallel_for : {false, true}) {
    SCOPED_TRACE(parallel_for ? "parallel for" : "group");
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    auto meet = [&](const Ctx&) -> Status {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // Neither task can return before both have started, so running them one after the other
      // would hang here.
      cv.wait(lock, [&] { return arrived >= 2; });
      return Ok();
    };
    if (parallel_for) {
      // Two items on a pool of one give min(2, 1 + 1) = 2 runners: one is queued for the worker
      // and the other runs on this thread.
      EXPECT_TRUE(ParallelFor(Background(), 2, 0, [&](const Ctx& c, size_t) { return meet(c); }, pool));
    } else {
      TaskGroup group(Background(), 0, pool);
      group.Go(meet);
      group.Go(meet);
      EXPECT_TRUE(group.Wait());
    }
    EXPECT_EQ(arrived, 2);
  }
}

TEST(WorkerPoolTest, ProcessPoolIsBounded) {
  WorkerPool& pool = WorkerPool::Process();
  // The size is fixed when the process's pool is first used, so this expects the usable CPUs not
  // to have changed since.
  EXPECT_EQ(pool.Size(), UsableCpus());
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int round = 0; round < 20; ++round) {
    TaskGroup group;
    for (int i = 0; i < 64; ++i) {
      group.Go([&](const Ctx&) -> Status {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
        return Ok();
      });
    }
    ASSERT_TRUE(group.Wait());
  }
  // Earlier tests may have started some of these threads already, so only the upper bound is
  // checked.
  EXPECT_LE(pool.Started(), pool.Size());
  EXPECT_LE(threads.size(), static_cast<size_t>(pool.Size()) + 1);
}

TEST(UsableCpusTest, CgroupQuotas) {
  struct Case {
    std::string text;
    std::optional<int> want;
  };
  // Quotas round up to whole CPUs: for "150000 100000", (150000 + 99999) / 100000 = 2. A lone
  // quota uses a period of 100000, and text that doesn't parse gives no limit.
  const std::vector<Case> cpu_max = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2}, {"150000 100000", 2}, {"50000 100000", 1},
      {"100000", 1},                  {"", std::nullopt},     {"x 100000", std::nullopt},
  };
  for (const auto& c : cpu_max) EXPECT_EQ(CpuLimitFromCpuMax(c.text), c.want) << c.text;
  struct CfsCase {
    std::string quota, period;
    std::optional<int> want;
  };
  // A quota of -1 isn't positive and so means no limit; 250000 over 100000 is 2.5 CPUs and rounds
  // up to 3.
  const std::vector<CfsCase> cfs = {
      {"-1\n", "100000\n", std::nullopt}, {"400000\n", "100000\n", 4}, {"250000", "100000", 3}, {"", "", std::nullopt}};
  for (const auto& c : cfs) EXPECT_EQ(CpuLimitFromCfs(c.quota, c.period), c.want) << c.quota;
}

// The affinity mask bounds the count (sched_getaffinity reads the calling
// thread's mask, so a thread of its own pinned to one CPU sees 1).
TEST(UsableCpusTest, FollowsAffinity) {
  int all = UsableCpus();
  EXPECT_GE(all, 1);
  EXPECT_LE(all, static_cast<int>(std::thread::hardware_concurrency()));
  int pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    cpu_set_t have;
    CPU_ZERO(&have);
    // A failed ASSERT leaves only this lambda; `pinned` then stays 0 and the check after the join
    // fails too.
    ASSERT_EQ(sched_getaffinity(0, sizeof(have), &have), 0);
    // Picks the first CPU this thread may already use, since CPU 0 can be outside the allowed set
    // and pinning to it would fail.
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &have)) {
        CPU_SET(i, &one);
        break;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    // One CPU in the mask gives exactly 1: a cgroup quota can only lower the count, and the result
    // is never below 1.
    pinned = UsableCpus();
  }).join();
  EXPECT_EQ(pinned, 1);
}

}  // namespace
}  // namespace qo::ctx
