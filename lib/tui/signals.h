// The signals of a program that owns the terminal, for as long as it runs:
// a window-size change wakes its loop, and a crash restores the terminal.
//
//   int wake[2];  // the loop polls wake[0]
//   tui::SignalScope signals(wake[1]);
//
// SIGWINCH writes the byte kResizeByte to the wake descriptor. The crash
// signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) call
// term::RestoreTerminals (raw modes, the alternate screen and a hidden
// cursor recorded with lib/term) and then take their default action. The
// previous handlers come back when the scope ends.
#pragma once

#include <signal.h>

#include <iterator>

namespace qo::tui {

// What SIGWINCH writes to the wake descriptor.
inline constexpr char kResizeByte = 'r';

class SignalScope {
 public:
  explicit SignalScope(int wake_fd);
  ~SignalScope();
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

 private:
  static constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
  struct sigaction old_winch_ {};
  struct sigaction old_crash_[std::size(kCrashSignals)] {};
};

}  // namespace qo::tui
