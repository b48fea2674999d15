/*
 * Exercises contexts through their public interface: how an end spreads over a tree, which error
 * and cause each node reports, and how deadlines, callbacks, wait descriptors and sleeps behave.
 * Many tests walk a table of cases and build fresh contexts for each one. Deadlines run either on
 * the real steady clock, with generous upper bounds, or on a ManualScheduler that moves only when
 * told to. Tests with a second thread use atomic wait and notify to put the steps in order instead
 * of relying on sleeps.
 */
#include "lib/ctx/ctx.h"

#include "lib/ctx/scheduler.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qo::ctx {
namespace {

using namespace std::chrono_literals;

// A default Ctx has no state, so every call here takes its null branch. WaitFor still sleeps out
// its millisecond before it returns false.
TEST(CtxTest, BackgroundNeverEnds) {
  Ctx bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Cause());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_TRUE(bg.Check());
  EXPECT_EQ(bg.WaitFd(), -1);
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_TRUE(Sleep(bg, 1ms));
}

TEST(CtxTest, ErrorTexts) {
  EXPECT_EQ(Canceled().Message(), "context canceled");
  EXPECT_EQ(DeadlineExceeded().Message(), "context deadline exceeded");
  Error wrapped = Wrap(Canceled(), "pulling image");
  EXPECT_TRUE(Is(wrapped, kCanceled));
  EXPECT_TRUE(Is(wrapped, Canceled()));
  EXPECT_FALSE(Is(wrapped, kDeadlineExceeded));
  // Equal text is not enough: Is looks for the shared value itself, not for its message.
  EXPECT_FALSE(Is(New("context canceled"), Canceled()));
}

// A tree: root <- mid <- leaf, plus sibling <- root. Each case cancels one
// node (optionally with a cause) and says which nodes end and with what cause.
TEST(CtxTest, CancelPropagation) {
  struct Case {
    std::string name;
    std::string cancel;  // root, mid, leaf, sibling
    bool with_cause;
    // Names of the nodes that must end; the loop below checks that the others are still live.
    std::vector<std::string> done;
  };
  const std::vector<Case> cases = {
      {"root ends everything", "root", false, {"root", "mid", "leaf", "sibling"}},
      {"root cause reaches leaves", "root", true, {"root", "mid", "leaf", "sibling"}},
      {"mid ends its subtree only", "mid", true, {"mid", "leaf"}},
      {"leaf ends itself only", "leaf", false, {"leaf"}},
      {"sibling leaves the rest", "sibling", true, {"sibling"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [root, cancel_root] = WithCancel(Background());
    auto [mid, cancel_mid] = WithCancel(root);
    auto [leaf, cancel_leaf] = WithCancel(mid);
    auto [sibling, cancel_sibling] = WithCancel(root);
    // Lets a case pick its node by name. The copies share state with the originals, so cancelling
    // through the map reaches the whole tree.
    std::map<std::string, std::pair<Ctx, CancelFunc>> nodes = {{"root", {root, cancel_root}},
                                                              {"mid", {mid, cancel_mid}},
                                                              {"leaf", {leaf, cancel_leaf}},
                                                              {"sibling", {sibling, cancel_sibling}}};
    Error cause = New("lost the lease");
    if (c.with_cause) {
      nodes[c.cancel].second(cause);
    } else {
      nodes[c.cancel].second();
    }
    for (auto& [name, node] : nodes) {
      SCOPED_TRACE(name);
      bool should = std::find(c.done.begin(), c.done.end(), name) != c.done.end();
      const Ctx& x = node.first;
      ASSERT_EQ(x.Done(), should);
      if (!should) {
        EXPECT_FALSE(x.Err());
        EXPECT_FALSE(x.Cause());
        continue;
      }
      ASSERT_TRUE(x.Err());
      // Err() stays Canceled() even when a cause was given; only Cause() tells the two cases
      // apart, and it is the same for descendants as for the cancelled node.
      EXPECT_TRUE(x.Err()->SameAs(Canceled()));
      ASSERT_TRUE(x.Cause());
      EXPECT_TRUE(x.Cause()->SameAs(c.with_cause ? cause : Canceled())) << x.Cause()->Message();
      EXPECT_FALSE(x.Check());
    }
  }
}

// The later calls return as soon as they find the context done, so neither the second cause nor
// the plain cancel replaces the first.
TEST(CtxTest, FirstCancelWins) {
  auto [c, cancel] = WithCancel(Background());
  Error first = New("first");
  cancel(first);
  cancel(New("second"));
  cancel();
  EXPECT_TRUE(c.Cause()->SameAs(first));
}

TEST(CtxTest, ChildOfEndedParentEndsAtOnce) {
  auto [parent, cancel] = WithCancel(Background());
  Error cause = New("shutting down");
  cancel(cause);
  auto [child, _] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Cause()->SameAs(cause));
  // The new child is already done when WithDeadline looks at it, so no one-hour timer is queued
  // and the error is the parent's, not a deadline error.
  auto [timed, _2] = WithTimeout(parent, 1h);
  EXPECT_TRUE(timed.Err()->SameAs(Canceled()));
}

TEST(CtxTest, ChildKeepsParentAlive) {
  Ctx child;
  CancelFunc cancel_parent;
  {
    auto [parent, cancel] = WithCancel(Background());
    cancel_parent = cancel;
    // Keeps only the Ctx. The child's CancelFunc is dropped here, which does not cancel it.
    child = WithCancel(parent).first;
  }
  // The copied CancelFunc still reaches the parent's state after the parent's Ctx is gone, and the
  // child's registration is still in place there.
  cancel_parent();
  EXPECT_TRUE(child.Done());
}

TEST(CtxTest, Deadlines) {
  struct Case {
    std::string name;
    std::optional<Clock::duration> parent_timeout;  // none: parent is a plain cancel context
    Clock::duration child_timeout;
    bool expect_child_deadline_is_parents;
  };
  // Each case ends after 150 ms, whether that deadline belongs to the child or to its parent.
  const std::vector<Case> cases = {
      {"own deadline", std::nullopt, 150ms, false},
      {"earlier parent deadline wins", 150ms, 1h, true},
      {"earlier own deadline wins", 1h, 150ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    auto [parent, cancel_parent] = c.parent_timeout ? WithTimeout(Background(), *c.parent_timeout)
                                                    : WithCancel(Background());
    auto [child, cancel_child] = WithTimeout(parent, c.child_timeout);
    ASSERT_TRUE(child.Deadline());
    if (c.expect_child_deadline_is_parents) {
      EXPECT_EQ(child.Deadline(), parent.Deadline());
    } else {
      // The timeout is added to a clock reading taken after `start`, so the distance is at least
      // the timeout; the extra 100 ms allows for a slow machine.
      EXPECT_GE(*child.Deadline() - start, c.child_timeout);
      EXPECT_LT(*child.Deadline() - start, c.child_timeout + 100ms);
    }
    EXPECT_FALSE(child.Done());
    // The 5 s only limit how long a failing run can hang.
    EXPECT_TRUE(child.WaitFor(5s));
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 149ms);
    EXPECT_LT(elapsed, 2s);
    EXPECT_TRUE(child.Err()->SameAs(DeadlineExceeded()));
    EXPECT_TRUE(child.Cause()->SameAs(DeadlineExceeded()));
    EXPECT_TRUE(Is(*child.Err(), kDeadlineExceeded));
  }
}

// A deadline that has passed is handled inside WithDeadline, so Done() holds at once with no wait
// for the timer thread.
TEST(CtxTest, PastDeadlineEndsAtOnce) {
  auto [c, cancel] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(c.Done());
  EXPECT_TRUE(c.Err()->SameAs(DeadlineExceeded()));
}

TEST(CtxTest, CancelBeforeDeadlineIsCanceled) {
  ManualScheduler clock;
  auto [c, cancel] = WithTimeout(Background(), 20ms, clock);
  cancel();
  EXPECT_EQ(clock.Pending(), 0u) << "the cancel drops the deadline's timer";
  // Moves past the 20 ms mark. With the timer gone nothing runs, and the error remains that of the
  // cancel.
  clock.Advance(40ms);
  EXPECT_TRUE(c.Err()->SameAs(Canceled()));
}

TEST(CtxTest, ManyDeadlinesFireInOrder) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  // Deadlines 5 ms apart, armed latest first so the timer has to sort them.
  auto base = Clock::now() + 100ms;
  std::vector<std::pair<Ctx, CancelFunc>> ctxs(10);
  // Each new deadline is earlier than those already queued, so it has to go to the front of the
  // timer's queue.
  for (int i = 9; i >= 0; --i) ctxs[i] = WithDeadline(Background(), base + std::chrono::milliseconds(5 * i));
  // Callbacks are added earliest first. However late this runs, the order
  // holds when the timer keeps it: a callback added after its context ended
  // runs at once, and every earlier deadline has then fired already (and
  // its callback run, or been added and run before this one).
  std::vector<CallbackHandle> handles;
  for (int i = 0; i < 10; ++i) {
    // `i` is captured by value because the callback outlives its loop iteration.
    handles.push_back(ctxs[i].first.OnCancel([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      cv.notify_all();
    }));
  }
  for (auto& [c, _] : ctxs) {
    c.Wait();
    auto err = c.Err();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->SameAs(DeadlineExceeded()));
  }
  // A context reads as ended before its callbacks have run.
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return order.size() == 10; });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Each case receives a new context and counter. Handles made inside `run` are destroyed when it
// returns, before the count is checked.
TEST(CtxTest, Callbacks) {
  struct Case {
    std::string name;
    std::function<void(Ctx&, CancelFunc&, std::atomic<int>&)> run;
    int expect_calls;
  };
  const std::vector<Case> cases = {
      {"runs once on cancel",
       [](Ctx& c, CancelFunc& cancel, std::atomic<int>& n) {
         auto h = c.OnCancel([&] { ++n; });
         cancel();
         cancel();
       },
       1},
      {"runs at once when already ended",
       [](Ctx& c, CancelFunc& cancel, std::atomic<int>& n) {
         cancel();
         auto h = c.OnCancel([&] { ++n; });
         EXPECT_EQ(n.load(), 1);
         // A callback that ran at once leaves an empty handle, so there is nothing to stop.
         EXPECT_FALSE(h.Stop());
       },
       1},
      {"stopped before cancel never runs",
       [](Ctx& c, CancelFunc& cancel, std::atomic<int>& n) {
         auto h = c.OnCancel([&] { ++n; });
         EXPECT_TRUE(h.Stop());
         // The first Stop cleared the handle, so the second has nothing to unregister.
         EXPECT_FALSE(h.Stop());
         cancel();
       },
       0},
      {"dropped handle unregisters",
       [](Ctx& c, CancelFunc& cancel, std::atomic<int>& n) {
         { auto h = c.OnCancel([&] { ++n; }); }
         cancel();
       },
       0},
      {"released handle keeps the callback",
       [](Ctx& c, CancelFunc& cancel, std::atomic<int>& n) {
         // Without Release the temporary handle would unregister the callback at the end of this
         // statement.
         c.OnCancel([&] { ++n; }).Release();
         cancel();
       },
       1},
      {"stop after running reports false",
       [](Ctx& c, CancelFunc& cancel, std::atomic<int>& n) {
         auto h = c.OnCancel([&] { ++n; });
         cancel();
         EXPECT_FALSE(h.Stop());
       },
       1},
      {"parent cancel runs child callbacks",
       [](Ctx& c, CancelFunc& cancel, std::atomic<int>& n) {
         auto [child, _] = WithCancel(c);
         auto [grandchild, _2] = WithCancel(child);
         auto h1 = child.OnCancel([&] { ++n; });
         auto h2 = grandchild.OnCancel([&] { ++n; });
         // The whole chain runs inside this call. The child's link to the grandchild was
         // registered before h1, so h2's callback runs first.
         cancel();
       },
       2},
      {"moved handle owns the registration",
       [](Ctx& c, CancelFunc& cancel, std::atomic<int>& n) {
         CallbackHandle outer;
         {
           auto h = c.OnCancel([&] { ++n; });
           // The move leaves `h` empty, so its destructor at the end of the block does not touch
           // the registration.
           outer = std::move(h);
         }
         cancel();
       },
       1},
      {"callback may stop its own handle",
       [](Ctx& c, CancelFunc& cancel, std::atomic<int>& n) {
         CallbackHandle h;
         // The handle is declared beforehand so that the callback can refer to it. Stop runs on
         // the thread that is running the callback, and would deadlock if it waited for that
         // callback.
         h = c.OnCancel([&] {
           ++n;
           h.Stop();
         });
         cancel();
       },
       1},
      {"callback may register another",
       [](Ctx& c, CancelFunc& cancel, std::atomic<int>& n) {
         CallbackHandle inner;
         auto h = c.OnCancel([&] {
           ++n;
           // The context is already done at this point, so the second callback runs nested inside
           // the first, giving a count of 2.
           inner = c.OnCancel([&] { ++n; });
         });
         cancel();
       },
       2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [c, cancel] = WithCancel(Background());
    std::atomic<int> n{0};
    tc.run(c, cancel, n);
    EXPECT_EQ(n.load(), tc.expect_calls);
  }
}

TEST(CtxTest, StopWaitsForRunningCallback) {
  auto [c, cancel] = WithCancel(Background());
  std::atomic<bool> entered{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};
  // The callback is still running when Stop is called: it ends only once
  // the stopping thread has got that far.
  auto h = c.OnCancel([&] {
    entered = true;
    entered.notify_all();
    // Blocks for as long as the value is still false, and so keeps the callback running until the
    // main thread is about to call Stop.
    stopping.wait(false);
    finished = true;
  });
  std::jthread canceller([&, cancel = cancel] { cancel(); });
  entered.wait(false);
  stopping = true;
  stopping.notify_all();
  // Whether the callback is still running or has just returned, Stop reports false, and by then
  // `finished` must be set.
  EXPECT_FALSE(h.Stop());
  EXPECT_TRUE(finished.load());
}

TEST(CtxTest, DeadlineCallbackFiresOnTime) {
  ManualScheduler clock;
  auto start = clock.Now();
  auto [c, cancel] = WithTimeout(Background(), 50ms, clock);
  std::atomic<int64_t> fired_at{0};
  // Reads the clock from within Advance, which works because Advance releases its mutex around
  // each call.
  auto h = c.OnCancel([&] { fired_at = (clock.Now() - start).count(); });
  // One millisecond short of the deadline, so nothing may fire yet.
  clock.Advance(49ms);
  EXPECT_FALSE(c.Done());
  EXPECT_EQ(fired_at.load(), 0);
  // The deadline's call runs on the advancing thread, callbacks included.
  clock.Advance(1ms);
  EXPECT_TRUE(c.Done());
  EXPECT_TRUE(c.Err()->SameAs(DeadlineExceeded()));
  c.Wait();
  auto fired = Clock::duration(fired_at.load());
  EXPECT_GE(fired, 50ms);
  EXPECT_LT(fired, 1s);
}

TEST(CtxTest, WaitFdBecomesReadable) {
  struct Case {
    std::string name;
    // Covers both ways the descriptor gets its signal: written by the cancel when it already
    // exists, or written on creation when the context has ended before.
    bool fd_before_cancel;
  };
  for (const auto& tc : std::vector<Case>{{"fd taken before cancel", true}, {"fd taken after", false}}) {
    SCOPED_TRACE(tc.name);
    auto [c, cancel] = WithCancel(Background());
    int fd = -1;
    if (tc.fd_before_cancel) {
      fd = c.WaitFd();
      ASSERT_GE(fd, 0);
      pollfd p{fd, POLLIN, 0};
      // A zero timeout makes this a plain check that the descriptor is not readable while the
      // context is live.
      EXPECT_EQ(::poll(&p, 1, 0), 0);
    }
    std::atomic<bool> polling{false};
    std::jthread t([&polling, tc, cancel = cancel] {
      if (tc.fd_before_cancel) polling.wait(false);
      cancel();
    });
    if (!tc.fd_before_cancel) {
      // Joins the thread so that the cancel has finished before the descriptor is first requested.
      t.join();
      fd = c.WaitFd();
    }
    pollfd p{fd, POLLIN, 0};
    // Releases the cancelling thread just before the poll. The cancel may land before or during
    // it; the descriptor is readable either way.
    polling = true;
    polling.notify_all();
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(c.WaitFd(), fd);
  }
}

TEST(CtxTest, WaitAndSleep) {
  auto [c, cancel] = WithCancel(Background());
  EXPECT_FALSE(c.WaitFor(5ms));
  EXPECT_TRUE(Sleep(c, 1ms));
  std::atomic<bool> sleeping{false};
  std::jthread t([&sleeping, cancel = cancel] {
    // Holds the cancel back until the main thread is about to sleep. If it still comes first,
    // Sleep returns the error at once.
    sleeping.wait(false);
    cancel(New("stop"));
  });
  auto start = Clock::now();
  sleeping = true;
  sleeping.notify_all();
  Status s = Sleep(c, 10s);
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(s);
  // Sleep reports Err(), so the cause "stop" does not show up here.
  EXPECT_TRUE(s.error().SameAs(Canceled()));
  c.Wait();
  // The time has already come, yet the result is true because the context is done.
  EXPECT_TRUE(c.WaitUntil(Clock::now()));
}

// Many threads making, cancelling and dropping children of one parent while
// the parent is cancelled: nothing may hang, crash or miss a cancellation.
TEST(CtxTest, ConcurrentUse) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = WithCancel(Background());
    std::atomic<int> ended{0};
    std::atomic<int> started{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, root = root] {
        ++started;
        for (int i = 0; i < 50; ++i) {
          // Timeouts cycle through 0, 50, 100, 150 and 200 microseconds, so some children end
          // inside WithTimeout and others race the timer thread, the cancel below and the root.
          auto [child, cancel] = WithTimeout(root, std::chrono::microseconds(50 * (i % 5)));
          // The handle is destroyed at the end of each round, possibly while its callback runs on
          // another thread, in which case the destructor waits for it.
          auto h = child.OnCancel([&] { ++ended; });
          if (i % 3 == 0) cancel();
          // Returns for children that were not cancelled too, since their timeout or the root ends
          // them.
          if (i % 2 == 0) child.Wait();
        }
      });
    }
    // The root ends while every thread is at work.
    while (started < 8) std::this_thread::yield();
    cancel_root();
    // Destroying the jthreads joins them, so a lost wakeup in any worker would show as a hang
    // here.
    threads.clear();
    EXPECT_TRUE(root.Done());
  }
}

}  // namespace
}  // namespace qo::ctx
