/*
 * Swaps in signal handlers for the lifetime of a SignalScope and puts the old ones back after. The
 * wake descriptor is one global, as a handler takes no context, so only one scope can be active at
 * a time.
 */
#include "lib/tui/signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "lib/term/raw.h"

namespace qo::tui {
namespace {

// The write end of the running loop's wake pipe, for SIGWINCH.
std::atomic<int> g_resize_fd{-1};

extern "C" void OnResize(int) {
  // The write may change errno while the interrupted code is about to read it.
  int saved = errno;
  int fd = g_resize_fd.load();
  if (fd >= 0) {
    char b = kResizeByte;
    ssize_t n = write(fd, &b, 1);
    (void)n;
  }
  errno = saved;
}

extern "C" void OnCrash(int sig) {
  term::RestoreTerminals();
  // Raising the signal again under its default action ends the process with the original signal as
  // the cause.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

SignalScope::SignalScope(int wake_fd) {
  g_resize_fd.store(wake_fd);
  struct sigaction sa {};
  sa.sa_handler = OnResize;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, &old_winch_);
  struct sigaction crash {};
  crash.sa_handler = OnCrash;
  sigemptyset(&crash.sa_mask);
  crash.sa_flags = SA_RESETHAND;
  for (size_t i = 0; i < std::size(kCrashSignals); ++i) sigaction(kCrashSignals[i], &crash, &old_crash_[i]);
}

SignalScope::~SignalScope() {
  sigaction(SIGWINCH, &old_winch_, nullptr);
  for (size_t i = 0; i < std::size(kCrashSignals); ++i) sigaction(kCrashSignals[i], &old_crash_[i], nullptr);
  g_resize_fd.store(-1);
}

}  // namespace qo::tui
