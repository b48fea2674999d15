/*
 * Keeps one process-wide spinner factory behind a mutex and offers the retry loop used by
 * migration steps.
 */
#include "pkg/migration/spinner.h"

#include <chrono>
#include <mutex>
#include <random>

#include "lib/http/client.h"

namespace qo::migration {

namespace {

std::mutex g_factory_mu;
SpinnerFactory& Factory() {
  static SpinnerFactory factory;
  return factory;
}

}  // namespace

std::unique_ptr<Spinner> NewSpinner(std::string title) {
  SpinnerFactory f;
  {
    // The factory is copied under the lock but called after its release, so a factory that itself
    // calls SetSpinnerFactory doesn't deadlock.
    std::lock_guard lock(g_factory_mu);
    f = Factory();
  }
  if (!f) return std::make_unique<NoopSpinner>(std::move(title));
  return f(std::move(title));
}

void SetSpinnerFactory(SpinnerFactory factory) {
  std::lock_guard lock(g_factory_mu);
  Factory() = std::move(factory);
}

Status ShortRetry(const ctx::Ctx& ctx, const std::function<bool(const Error&)>& retriable,
                  const std::function<Status()>& fn) {
  constexpr int kAttempts = 5;
  constexpr auto kInterval = std::chrono::milliseconds(10);
  thread_local std::mt19937 rng{std::random_device{}()};
  Status last = Ok();
  // Cancellation is noticed only in Sleep, so fn runs at least once. Five failures mean four
  // waits, 40 to 44 ms in all.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    last = fn();
    if (last) return Ok();
    if (!retriable(last.error()) || attempt == kAttempts) return last;
    auto jitter = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1000)(rng));
    QO_TRY(ctx::Sleep(ctx, kInterval + jitter));
  }
  return last;
}

bool IsConnectionRefused(const Error& err) { return Is(err, http::kConnectionRefused); }

}  // namespace qo::migration
