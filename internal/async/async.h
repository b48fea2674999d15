// Progress events: a long-running function reports the steps it starts and
// ends on an EventChannel; the Printer's spinners show them.
//
//   Status Work(async::EventChannel* ch) {
//     async::SendEvent(ch, "Building functions", async::EventStatusStarted);
//     ...
//     async::SendEvent(ch, "Building functions", async::EventStatusSuccess);
//   }
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qo::async {

// A step's state. Values other than the three below are ignored by readers.
using EventStatus = std::string;
inline constexpr std::string_view EventStatusStarted = "started";
inline constexpr std::string_view EventStatusSuccess = "success";
inline constexpr std::string_view EventStatusFailure = "failure";

// One progress report; `Text` (the step's title) identifies the step.
struct Event {
  std::string Text;
  EventStatus Status;
};

// A bounded, closable queue of events between one or more senders and one
// reader. Safe for concurrent use.
class EventChannel {
 public:
  explicit EventChannel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Queues `event`, waiting while `capacity` events are unread. Returns false
  // (dropping the event) when the channel is closed.
  bool Send(Event event);
  // The next event; waits for one; nothing once the channel is closed and
  // every queued event has been read.
  std::optional<Event> Receive();
  // No more events will be sent; wakes the reader and any waiting sender.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Event> queue_;
  size_t capacity_;
  bool closed_ = false;
};

// Sends an event with `text` and `status`, waiting while the channel is full;
// whether it was queued. Does nothing (false) when `channel` is absent, so
// work can run without reporting.
bool SendEvent(EventChannel* channel, std::string_view text, std::string_view status);
inline bool SendEvent(EventChannel& channel, std::string_view text, std::string_view status) {
  return SendEvent(&channel, text, status);
}

// "[step/total]: title", the title of one step of a multi-step command:
// StepCounter(1, 4, "Waiting") is "[1/4]: Waiting".
std::string StepCounter(int step, int total, std::string_view title);

}  // namespace qo::async
