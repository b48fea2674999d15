// Client-side request limits: a token bucket holding up to `burst` requests
// and refilled at `qps` a second, as Kubernetes clients limit themselves.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::kube {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Waits for a duration unless the context ends first; tests replace it.
  using Sleeper = std::function<Status(const ctx::Ctx&, Clock::duration)>;

  RateLimiter(double qps, int burst, std::function<Clock::time_point()> now = Clock::now, Sleeper sleep = {});

  // Takes one token, waiting for it when the bucket is empty; the context's
  // error when it ends first (the token is then given back).
  Status Wait(const ctx::Ctx& ctx);

 private:
  double qps_;
  double burst_;
  std::function<Clock::time_point()> now_;
  Sleeper sleep_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace qo::kube
