#include "lib/ctx/task_group.h"

#include <algorithm>
#include <atomic>

namespace qo::ctx {

TaskGroup::TaskGroup(const Ctx& parent, int limit) : limit_(limit) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Start(Task task) {
  // Called with mu_ held and a slot reserved in running_.
  uint64_t id = next_id_++;
  threads_.emplace(id, std::jthread([this, id, task = std::move(task)] {
    Status status = task(ctx_);
    std::lock_guard lock(mu_);
    if (!status && !first_error_) {
      first_error_ = status.error();
      cancel_(status.error());
    }
    --running_;
    finished_.push_back(id);
    cv_.notify_all();
  }));
}

void TaskGroup::ReapFinished() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
  }
  // jthread joins on destruction; these have returned or are about to.
}

void TaskGroup::Go(Task task) {
  ReapFinished();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return limit_ <= 0 || running_ < limit_; });
  ++running_;
  Start(std::move(task));
}

bool TaskGroup::TryGo(Task task) {
  ReapFinished();
  std::lock_guard lock(mu_);
  if (limit_ > 0 && running_ >= limit_) return false;
  ++running_;
  Start(std::move(task));
  return true;
}

Status TaskGroup::Wait() {
  std::map<uint64_t, std::jthread> threads;
  std::optional<Error> first;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
    threads.swap(threads_);
    finished_.clear();
    first = first_error_;
  }
  threads.clear();  // joins
  cancel_();
  if (first) return Fail(*first);
  return Ok();
}

Status ParallelFor(const Ctx& parent, size_t n, int limit,
                   const std::function<Status(const Ctx&, size_t)>& fn) {
  if (n == 0) return Ok();
  auto [ctx, cancel] = WithCancel(parent);
  size_t workers = limit <= 0 ? n : std::min(n, static_cast<size_t>(limit));
  std::atomic<size_t> next{0};
  std::atomic<size_t> ran{0};
  std::mutex mu;
  std::optional<Error> first;

  auto work = [&] {
    for (;;) {
      if (ctx.Done()) return;
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      Status status = fn(ctx, i);
      ran.fetch_add(1);
      if (!status) {
        std::lock_guard lock(mu);
        if (!first) {
          first = status.error();
          cancel(status.error());
        }
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
  }
  cancel();
  if (first) return Fail(*first);
  if (ran.load() < n) {
    if (auto err = parent.Err()) return Fail(*err);
  }
  return Ok();
}

}  // namespace qo::ctx
