// The last error of a full-screen program, shown for a few seconds.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>

#include "lib/errors/errors.h"

namespace qo::termui {

// Keeps the last error and when it was set. SetError may be called from any
// task; Error from the UI task. Both are safe against each other.
class ErrorHolder {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kShowFor{3};

  explicit ErrorHolder(Clock now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}

  // Stores the error with the current time; none is ignored.
  void SetError(std::optional<Error> err);
  // The error while fewer than 3 s have passed since it was set; otherwise
  // (or when none was ever set) nothing.
  std::optional<Error> GetError() const;

 private:
  Clock now_;
  mutable std::shared_mutex mu_;
  std::optional<Error> err_;
  std::chrono::steady_clock::time_point at_{};
};

}  // namespace qo::termui
