/*
 * Builds cancellation as a tree of shared State objects: a child holds its parent strongly and
 * registers a callback there that refers back to it weakly, so an end travels down the tree and
 * not up. A context ends once, in State::Cancel, which records the error and cause, sets done_,
 * wakes waiters and then runs the callbacks with the mutex released. A deadline is a call queued
 * on a Scheduler, either the background timer thread or a clock advanced by hand, that goes
 * through the same Cancel. Ctx, CancelFunc and CallbackHandle are thin handles on a State, and a
 * null State stands for a context that cannot end.
 */
#include "lib/ctx/ctx.h"

#include "lib/ctx/scheduler.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qo::ctx {

// One shared value for the whole process. Identity matters: a separate error with the same text
// does not match it under Is.
const Error& Canceled() {
  static const Error err = New("context canceled").WithKind(kCanceled);
  return err;
}

const Error& DeadlineExceeded() {
  static const Error err = New("context deadline exceeded").WithKind(kDeadlineExceeded);
  return err;
}

namespace internal {

class State : public std::enable_shared_from_this<State> {
 public:
  State(std::shared_ptr<State> parent, std::optional<Clock::time_point> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}
  ~State();

  // Ends the context; the first call wins.
  void Cancel(const Error& err, const Error& cause);

  // Registers `fn`; returns 0 (after running fn) when already done.
  uint64_t Register(std::function<void()> fn);
  // See CallbackHandle::Stop.
  bool Unregister(uint64_t id);

  int Fd();

  // Goes from false to true once, under mu_, after err_ and cause_ are set. Ctx::Done reads it
  // without the lock.
  std::atomic<bool> done_{false};
  std::mutex mu_;
  // Shared by threads waiting for the end and by Unregister waiting for a callback to return, so
  // waits need a predicate and wakeups go to all.
  std::condition_variable cv_;
  std::optional<Error> err_;
  std::optional<Error> cause_;

  std::shared_ptr<State> parent_;
  // Zero means no link to undo; the same holds for timer_id_.
  uint64_t parent_registration_ = 0;
  std::optional<Clock::time_point> deadline_;
  Scheduler* scheduler_ = nullptr;  // keeps the deadline
  uint64_t timer_id_ = 0;

 private:
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_id_ = 1;
  // Id of the callback running now, 0 when none is. Together with running_thread_ it lets
  // Unregister tell a callback stopping itself from another thread stopping it.
  uint64_t running_id_ = 0;
  std::thread::id running_thread_;
  int event_fd_ = -1;
};

// The steady clock's scheduler: one lazily started thread that runs calls
// when they come due (among them the ends of contexts at their deadlines).
class SteadyTimer : public Scheduler {
 public:
  static SteadyTimer& Get() {
    // Never destroyed: contexts may outlive static destruction.
    static SteadyTimer* timer = new SteadyTimer();
    return *timer;
  }

  Clock::time_point Now() override { return Clock::now(); }

  uint64_t At(Clock::time_point at, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    uint64_t id = ++next_id_;
    // Must be worked out before the insert. The thread already sleeps until the old first entry,
    // so only a new front entry needs to wake it.
    bool earliest = entries_.empty() || at < entries_.begin()->first.first;
    entries_.emplace(std::make_pair(at, id), std::move(fn));
    times_.emplace(id, at);
    if (earliest) cv_.notify_one();
    return id;
  }

  bool Cancel(uint64_t id) override {
    std::lock_guard lock(mu_);
    auto it = times_.find(id);
    if (it == times_.end()) return false;
    entries_.erase(std::make_pair(it->second, id));
    times_.erase(it);
    return true;
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin()->first.first;
      if (Clock::now() < first) {
        cv_.wait_until(lock, first);
        continue;
      }
      // Due calls leave both maps under the lock but run without it, so they may call At or Cancel
      // themselves. From here on Cancel returns false for them, even if their turn has not come
      // yet.
      std::vector<std::function<void()>> due;
      auto now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        times_.erase(entries_.begin()->first.second);
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      lock.unlock();
      for (auto& fn : due) fn();
      due.clear();  // may run destructors that take the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t next_id_ = 0;
  // Ordered by time, then by id, so calls due at the same instant run in the order they were
  // added.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> entries_;
  // Finds an entry's time from its id, which Cancel needs to build the key into entries_. Both
  // maps must change together.
  std::map<uint64_t, Clock::time_point> times_;
};

// The parent and the timer know this state only through weak pointers, so their entries would stay
// behind as dead weight if they were not removed here.
State::~State() {
  if (parent_ && parent_registration_ != 0) parent_->Unregister(parent_registration_);
  if (timer_id_ != 0) scheduler_->Cancel(timer_id_);
  if (event_fd_ >= 0) ::close(event_fd_);
}

// The links are swapped to zero under the lock but undone after it is released, because both calls
// take other mutexes and Unregister may wait for a callback on another thread.
void State::Cancel(const Error& err, const Error& cause) {
  uint64_t parent_registration = 0;
  uint64_t timer_id = 0;
  {
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    parent_registration = std::exchange(parent_registration_, 0);
    timer_id = std::exchange(timer_id_, 0);
    err_ = err;
    cause_ = cause;
    done_.store(true, std::memory_order_release);
    // The descriptor is not drained anywhere here, so one write keeps it readable for good. If it
    // does not exist yet, Fd() does this write when it creates it.
    if (event_fd_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof one);
    }
  }
  cv_.notify_all();
  // The links to the parent and the timer are no longer needed.
  if (parent_registration != 0) parent_->Unregister(parent_registration);
  if (timer_id != 0) scheduler_->Cancel(timer_id);

  std::unique_lock lock(mu_);
  // Runs callbacks in registration order. No new ones can arrive, since Register runs them
  // directly once done_ is set, so the loop ends.
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    std::function<void()> fn = std::move(it->second);
    running_id_ = it->first;
    running_thread_ = std::this_thread::get_id();
    callbacks_.erase(it);
    lock.unlock();
    fn();
    // Destroys the captures before running_id_ is cleared, so a thread waiting in Unregister
    // resumes only after they are gone too.
    fn = nullptr;
    lock.lock();
    running_id_ = 0;
    cv_.notify_all();
  }
}

// Ids start at 1, which leaves 0 free to mean that nothing was registered. A late `fn` runs
// outside the lock, so it may use the context itself.
uint64_t State::Register(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool State::Unregister(uint64_t id) {
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) return true;
  // Waiting on the thread that runs the callback would deadlock, so a callback that stops its own
  // handle gets false at once. Ids are not reused, so the wait ends when this callback returns.
  if (running_id_ == id && running_thread_ != std::this_thread::get_id()) {
    cv_.wait(lock, [&] { return running_id_ != id; });
  }
  return false;
}

// Created on first request and kept for later ones. If eventfd fails the result is -1, and the
// next call tries again.
int State::Fd() {
  std::lock_guard lock(mu_);
  if (event_fd_ < 0) {
    event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_fd_ >= 0 && done_.load(std::memory_order_relaxed)) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof one);
    }
  }
  return event_fd_;
}

}  // namespace internal

using internal::State;

// Friend of the three handle types, through which the free functions below reach their private
// constructors and state.
struct Access {
  static const std::shared_ptr<State>& StateOf(const Ctx& c) { return c.state_; }
  static Ctx MakeCtx(std::shared_ptr<State> s) { return Ctx(std::move(s)); }
  static CancelFunc MakeCancel(std::shared_ptr<State> s) { return CancelFunc(std::move(s)); }
  static CallbackHandle MakeHandle(std::shared_ptr<State> s, uint64_t id) {
    return CallbackHandle(std::move(s), id);
  }
};

bool Ctx::Done() const { return state_ && state_->done_.load(std::memory_order_acquire); }

std::optional<Error> Ctx::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(state_->mu_);
  return state_->err_;
}

Status Ctx::Check() const {
  if (auto err = Err()) return Fail(*err);
  return Ok();
}

std::optional<Error> Ctx::Cause() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(state_->mu_);
  return state_->cause_;
}

// Needs no lock: deadline_ is set in the constructor and not changed afterwards.
std::optional<Clock::time_point> Ctx::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline_;
}

void Ctx::Wait() const {
  if (!state_) {
    // Never ends; blocking forever is what was asked for.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(state_->mu_);
  state_->cv_.wait(lock, [&] { return state_->done_.load(std::memory_order_relaxed); });
}

bool Ctx::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

bool Ctx::WaitUntil(Clock::time_point until) const {
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lock(state_->mu_);
  // Returns the predicate's value, so a context that is already done gives true even when `until`
  // has passed.
  return state_->cv_.wait_until(lock, until,
                                [&] { return state_->done_.load(std::memory_order_relaxed); });
}

CallbackHandle Ctx::OnCancel(std::function<void()> fn) const {
  if (!state_) return CallbackHandle();
  uint64_t id = state_->Register(std::move(fn));
  if (id == 0) return CallbackHandle();
  return Access::MakeHandle(state_, id);
}

int Ctx::WaitFd() const { return state_ ? state_->Fd() : -1; }

CallbackHandle::CallbackHandle(CallbackHandle&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CallbackHandle& CallbackHandle::operator=(CallbackHandle&& other) noexcept {
  if (this != &other) {
    // Drops the registration held so far, which may wait for its callback to finish, before taking
    // over the other one.
    Stop();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool CallbackHandle::Stop() {
  if (!state_ || id_ == 0) return false;
  bool stopped = state_->Unregister(id_);
  state_.reset();
  id_ = 0;
  return stopped;
}

void CallbackHandle::Release() {
  state_.reset();
  id_ = 0;
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(Canceled(), Canceled());
}

void CancelFunc::operator()(Error cause) const {
  if (state_) state_->Cancel(Canceled(), cause);
}

namespace {

// Creates the state and links it to the parent. If the parent has already ended, Register runs the
// lambda at once and the child comes back ended, with the parent's error and cause.
std::shared_ptr<State> NewChild(const Ctx& parent, std::optional<Clock::time_point> deadline) {
  const auto& p = Access::StateOf(parent);
  auto state = std::make_shared<State>(p, deadline);
  if (p) {
    std::weak_ptr<State> weak = state;
    uint64_t id = p->Register([weak, p = p.get()] {
      auto child = weak.lock();
      if (!child) return;
      std::optional<Error> err, cause;
      {
        // Copied out so that the parent's mutex is free again before child->Cancel, which may call
        // Unregister on that same parent.
        std::lock_guard lock(p->mu_);
        err = p->err_;
        cause = p->cause_;
      }
      child->Cancel(*err, *cause);
    });
    // The parent may have ended on another thread since Register returned; the child is then done
    // and there is no link left to record.
    std::lock_guard lock(state->mu_);
    if (!state->done_.load(std::memory_order_relaxed)) state->parent_registration_ = id;
  }
  return state;
}

}  // namespace

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent) {
  auto state = NewChild(parent, parent.Deadline());
  return {Access::MakeCtx(state), Access::MakeCancel(state)};
}

std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Clock::time_point deadline, Scheduler& clock) {
  auto inherited = parent.Deadline();
  // The parent's timer covers this case. With a parent due in 150 ms and a child asking for 1 h,
  // the child gets no timer and ends through the parent.
  if (inherited && *inherited <= deadline) return WithCancel(parent);
  auto state = NewChild(parent, deadline);
  if (!state->done_.load()) {
    // Ends the context on the calling thread, so the caller sees it done on return without waiting
    // for the scheduler.
    if (clock.Now() >= deadline) {
      state->Cancel(DeadlineExceeded(), DeadlineExceeded());
    } else {
      // Set before the timer can run, so Cancel can remove it.
      std::lock_guard lock(state->mu_);
      if (!state->done_.load(std::memory_order_relaxed)) {
        std::weak_ptr<internal::State> weak = state;
        state->scheduler_ = &clock;
        state->timer_id_ = clock.At(deadline, [weak] {
          if (auto s = weak.lock()) s->Cancel(DeadlineExceeded(), DeadlineExceeded());
        });
      }
    }
  }
  return {Access::MakeCtx(state), Access::MakeCancel(state)};
}

std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Clock::duration timeout, Scheduler& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Clock::time_point deadline) {
  return WithDeadline(parent, deadline, SteadyScheduler());
}

std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Scheduler& SteadyScheduler() { return internal::SteadyTimer::Get(); }

// ---------------------------------------------------------------------------
// ManualScheduler

Clock::time_point ManualScheduler::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

// Only queues the call, even when `at` has already passed; it runs in the next Advance.
uint64_t ManualScheduler::At(Clock::time_point at, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  uint64_t id = ++next_id_;
  calls_.emplace(std::make_pair(at, id), std::move(fn));
  changed_.notify_all();
  return id;
}

bool ManualScheduler::Cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto it = calls_.begin(); it != calls_.end(); ++it) {
    if (it->first.second == id) {
      calls_.erase(it);
      changed_.notify_all();
      return true;
    }
  }
  return false;
}

void ManualScheduler::Advance(Clock::duration d) {
  std::unique_lock lock(mu_);
  // Time jumps by the full step before any call runs. Advancing 100 ms over calls due at 50 and 80
  // ms shows both of them the 100 ms mark.
  now_ += d;
  // Looks at the front afresh each round, so a call that queues another one due by now_ has it run
  // in the same Advance.
  while (!calls_.empty() && calls_.begin()->first.first <= now_) {
    auto fn = std::move(calls_.begin()->second);
    calls_.erase(calls_.begin());
    changed_.notify_all();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

size_t ManualScheduler::Pending() {
  std::lock_guard lock(mu_);
  return calls_.size();
}

void ManualScheduler::WaitPending(size_t n) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return calls_.size() >= n; });
}

Status Sleep(const Ctx& ctx, Clock::duration d) {
  // WaitFor returns true only for a done context, so Err() holds a value here.
  if (ctx.WaitFor(d)) return Fail(*ctx.Err());
  return Ok();
}

}  // namespace qo::ctx
