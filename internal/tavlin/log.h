// The engine's progress log: plain lines on standard error, each led by the
// local date and time ("2026/12/19 13:04:05 Loading tests..."), written
// whole so that lines of concurrent tasks do not mix.
//
//   tavlin::Logf("Written test files: {}", dir);
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qo::tavlin {

// The local time in the strftime format `format`.
std::string LocalTime(const char* format);

// Writes one line (a final line break is added when missing).
void Log(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// Sends the log lines (with their time stamps) to `sink` instead of
// standard error while the value lives; tests read the log through it.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(std::function<void(std::string_view)> sink);
  ~ScopedLogSink();
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  std::function<void(std::string_view)> previous_;
};

}  // namespace qo::tavlin
