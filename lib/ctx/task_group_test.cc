#include "lib/ctx/task_group.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
          if (!ctx.WaitFor(10s)) return Fail("not cancelled");
        }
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
      EXPECT_LE(conc.now.load(), limit);
    }
    EXPECT_TRUE(group.Wait());
    EXPECT_EQ(ran.load(), 24);
    EXPECT_LE(conc.peak.load(), limit);
    EXPECT_GE(conc.peak.load(), 1);
  }
}

TEST(TaskGroupTest, TryGoRefusesAtLimit) {
  TaskGroup group(Background(), 1);
  auto [gate, open] = WithCancel(Background());
  EXPECT_TRUE(group.TryGo([gate = gate](const Ctx&) -> Status {
    gate.Wait();
    return Ok();
  }));
  EXPECT_FALSE(group.TryGo([](const Ctx&) -> Status { return Ok(); }));
  open();
  EXPECT_TRUE(group.Wait());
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
  cancel(New("interrupted"));
  Status s = group.Wait();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kCanceled));
}

TEST(TaskGroupTest, DestructorWaits) {
  std::atomic<bool> done{false};
  {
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
    if (c.cancel_parent) cancel();
    Concurrency conc;
    std::vector<std::atomic<int>> calls(c.n);
    Status s = ParallelFor(parent, c.n, c.limit, [&](const Ctx& ctx, size_t i) -> Status {
      conc.Enter();
      ++calls[i];
      std::this_thread::sleep_for(1ms);
      conc.Leave();
      if (c.fail_at && i == *c.fail_at) return Fail(fmt::format("item {}", i));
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
  EXPECT_EQ(sum.load(), 21);
}

}  // namespace
}  // namespace qo::ctx
