/*
 * Log stamps each line before taking the lock, then hands it to the installed sink or writes it to
 * standard error. ScopedLogSink swaps that sink under the same lock and later restores the former
 * one, so nested values must end in reverse order. A sink runs with the lock held and must not
 * call Log itself.
 */
#include "internal/tavlin/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace qo::tavlin {
namespace {

std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

std::string LocalTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

void Log(std::string_view text) {
  std::string line = LocalTime("%Y/%m/%d %H:%M:%S ");
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(LogMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  // One write may take only part of the line, so the loop goes on with the rest.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

ScopedLogSink::ScopedLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(LogMutex());
  previous_ = std::move(Sink());
  Sink() = std::move(sink);
}

ScopedLogSink::~ScopedLogSink() {
  std::lock_guard lock(LogMutex());
  Sink() = std::move(previous_);
}

}  // namespace qo::tavlin
