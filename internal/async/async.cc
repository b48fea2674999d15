/*
 * Passes events between threads through a bounded queue, where one mutex guards the queue and the
 * closed flag, and one condition variable wakes both senders waiting for room and receivers
 * waiting for events.
 */
#include "internal/async/async.h"

#include <fmt/format.h>

namespace qo::async {

bool EventChannel::Send(Event event) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
  if (closed_) return false;
  queue_.push_back(std::move(event));
  changed_.notify_all();
  return true;
}

std::optional<Event> EventChannel::Receive() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // Tests the queue, not the flag, so events sent before Close are still delivered.
  if (queue_.empty()) return std::nullopt;
  Event e = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();
  return e;
}

void EventChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

bool SendEvent(EventChannel* channel, std::string_view text, std::string_view status) {
  if (channel == nullptr) return false;
  return channel->Send(Event{std::string(text), std::string(status)});
}

std::string StepCounter(int step, int total, std::string_view title) {
  return fmt::format("[{}/{}]: {}", step, total, title);
}

}  // namespace qo::async
