/*
 * Takes one token under the lock, works out how long the resulting debt needs to refill, and
 * sleeps only after the lock is released, so several callers can wait at once. A failed sleep puts
 * the token back.
 */
#include "lib/kube/rate_limiter.h"

#include <algorithm>

namespace qo::kube {

namespace {
Status RealSleep(const ctx::Ctx& ctx, RateLimiter::Clock::duration d) {
  if (ctx.WaitFor(d)) return ctx.Check();
  return Ok();
}
}  // namespace

RateLimiter::RateLimiter(double qps, int burst, std::function<Clock::time_point()> now, Sleeper sleep)
    : qps_(qps),
      burst_(std::max(burst, 1)),
      now_(std::move(now)),
      sleep_(sleep ? std::move(sleep) : Sleeper(RealSleep)),
      tokens_(burst_),
      last_(now_()) {}

Status RateLimiter::Wait(const ctx::Ctx& ctx) {
  Clock::duration wait{};
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
    last_ = now;
    // Reserve the token now; a negative balance is the queue of waiters.
    tokens_ -= 1;
    if (tokens_ < 0) {
      // At 10 qps a balance of -2 gives a wait of 0.2 s, and the next caller at -3 waits 0.3 s.
      wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / qps_));
    }
  }
  if (wait <= Clock::duration::zero()) return Ok();
  if (auto st = sleep_(ctx, wait); !st) {
    std::lock_guard lock(mu_);
    tokens_ += 1;
    return st;
  }
  return Ok();
}

}  // namespace qo::kube
