// Timers on a chosen clock.
//
// A `Scheduler` runs calls at points in time. The program uses the steady
// clock's scheduler (one lazily started thread that also ends contexts at
// their deadlines); tests use a `ManualScheduler`, whose time moves only
// when the test advances it, so that what a timer does can be checked
// without waiting for it:
//
//   ctx::ManualScheduler clock;
//   auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 50ms, clock);
//   clock.Advance(49ms);  // c is live
//   clock.Advance(1ms);   // c has ended with DeadlineExceeded()
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "lib/ctx/ctx.h"

namespace qo::ctx {

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // The scheduler's present time.
  virtual Clock::time_point Now() = 0;
  // Runs `fn` once at `at` or soon after, on the scheduler's own thread (the
  // steady clock's) or on the thread that advances the time (a manual
  // clock's); `fn` must be short. Returns an id for Cancel (never 0).
  virtual uint64_t At(Clock::time_point at, std::function<void()> fn) = 0;
  // Drops a call that has not started; true when it was dropped.
  virtual bool Cancel(uint64_t id) = 0;

  uint64_t After(Clock::duration d, std::function<void()> fn) { return At(Now() + d, std::move(fn)); }
};

// The steady clock's scheduler, shared by the whole process.
Scheduler& SteadyScheduler();

// A clock that stands still until Advance. Thread-safe.
class ManualScheduler : public Scheduler {
 public:
  Clock::time_point Now() override;
  uint64_t At(Clock::time_point at, std::function<void()> fn) override;
  bool Cancel(uint64_t id) override;

  // Moves the time forward by `d` and runs every call that has come due, in
  // time order, on the calling thread (a call scheduled by one of them for a
  // time already reached runs too).
  void Advance(Clock::duration d);
  // The number of calls waiting.
  size_t Pending();
  // Blocks until at least `n` calls are waiting: a task that schedules its
  // next step can be followed without sleeping.
  void WaitPending(size_t n);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  Clock::time_point now_{};
  uint64_t next_id_ = 0;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> calls_;
};

// As WithDeadline and WithTimeout of ctx.h, with the deadline kept by
// `clock`.
std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Clock::time_point deadline, Scheduler& clock);
std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Clock::duration timeout, Scheduler& clock);

}  // namespace qo::ctx
