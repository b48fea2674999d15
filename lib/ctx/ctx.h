// Cancellation contexts.
//
// `Ctx` carries a cancellation signal, a deadline and the reason for the
// cancellation across API boundaries and threads, the way Go's
// context.Context does. Every blocking call takes one.
//
//   auto [ctx, cancel] = qo::ctx::WithTimeout(parent, std::chrono::seconds(30));
//   auto stop = ctx.OnCancel([&] { transfer.Abort(); });
//   ...
//   if (auto err = ctx.Err()) return qo::Fail(*err);
//
// A `Ctx` is a cheap handle to shared state: copies observe the same
// cancellation. A child is cancelled when its parent is; cancelling a child
// never affects its parent. All members are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "lib/errors/errors.h"

namespace qo::ctx {

using Clock = std::chrono::steady_clock;

// The kind of the error Err() returns after a cancel.
inline constexpr ErrorKind kCanceled{"*errors.errorString"};
// The kind of the error Err() returns once the deadline has passed.
inline constexpr ErrorKind kDeadlineExceeded{"context.deadlineExceededError"};

// The error values Err() returns: "context canceled" and
// "context deadline exceeded". qo::Is(err, Canceled()) and
// qo::Is(err, kCanceled) both hold for anything wrapping them.
const Error& Canceled();
const Error& DeadlineExceeded();

namespace internal {
class State;
}

class CallbackHandle;
class CancelFunc;

class Ctx {
 public:
  // The background context: never cancelled, no deadline.
  Ctx() = default;

  // True once the context has been cancelled or its deadline has passed.
  // Never blocks.
  bool Done() const;

  // Nothing while the context is live; afterwards Canceled() or
  // DeadlineExceeded().
  std::optional<Error> Err() const;

  // Err() as a Status, for QO_TRY(ctx.Check()) in loops.
  Status Check() const;

  // Why the context ended: the cause given to the cancel function (or the
  // parent's cause when the parent ended first); Err() when no cause was
  // given; nothing while the context is live.
  std::optional<Error> Cause() const;

  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or `timeout` has passed. Returns Done().
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context is done or `until`. Returns Done().
  bool WaitUntil(Clock::time_point until) const;

  // Runs `fn` once when the context ends, on the thread that cancels it (the
  // canceller's thread, or the shared timer thread for deadlines), so `fn`
  // must be short and must not block. When the context has already ended,
  // `fn` runs at once on the calling thread. The returned handle unregisters
  // the callback when stopped or destroyed; see CallbackHandle.
  [[nodiscard]] CallbackHandle OnCancel(std::function<void()> fn) const;

  // A file descriptor that becomes readable once the context is done, for
  // poll()-based loops. Owned by the context; never read from or close it.
  // Returns -1 for a context that can never end (poll ignores negative
  // descriptors, so it can still be put in a pollfd set).
  int WaitFd() const;

  // True when the context can end at all (it is not Background()).
  bool Cancellable() const { return state_ != nullptr; }

 private:
  friend struct Access;
  explicit Ctx(std::shared_ptr<internal::State> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::State> state_;
};

// The root context: never cancelled.
inline Ctx Background() { return Ctx(); }

// A registration made by Ctx::OnCancel. Move-only.
class CallbackHandle {
 public:
  CallbackHandle() = default;
  CallbackHandle(CallbackHandle&& other) noexcept;
  CallbackHandle& operator=(CallbackHandle&& other) noexcept;
  CallbackHandle(const CallbackHandle&) = delete;
  CallbackHandle& operator=(const CallbackHandle&) = delete;
  ~CallbackHandle() { Stop(); }

  // Unregisters the callback. Returns true when this prevented it from
  // running. When the callback is running on another thread, waits for it to
  // return first, so that whatever it uses can be released after Stop().
  bool Stop();

  // Forgets the registration: the callback stays registered and will run on
  // cancellation even though the handle is gone.
  void Release();

 private:
  friend struct Access;
  CallbackHandle(std::shared_ptr<internal::State> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<internal::State> state_;
  uint64_t id_ = 0;
};

// Cancels the context it was made with. Copyable; calling it more than once
// does nothing after the first call. Dropping it does not cancel.
class CancelFunc {
 public:
  CancelFunc() = default;
  // Cancels with Err() = Canceled() and Cause() = Canceled().
  void operator()() const;
  // Cancels with Err() = Canceled() and Cause() = `cause`.
  void operator()(Error cause) const;

 private:
  friend struct Access;
  explicit CancelFunc(std::shared_ptr<internal::State> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::State> state_;
};

// A child of `parent` that the returned function cancels (with an optional
// cause, as Go's WithCancelCause).
std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);

// A child that also ends with DeadlineExceeded() at `deadline` (or at the
// parent's deadline when that is earlier).
std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Clock::time_point deadline);
std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Clock::duration timeout);

// Sleeps for `d` unless `ctx` ends first, in which case it returns ctx's
// error.
Status Sleep(const Ctx& ctx, Clock::duration d);

}  // namespace qo::ctx
