// Raw mode with guaranteed restore.
//
// `RawMode::Enter` switches a terminal to raw input (no line buffering, no
// echo, no signal keys: Ctrl+C arrives as a byte) and the returned guard puts
// the saved mode back when it is destroyed. Output processing stays on, so
// "\n" still returns to column 1 when drawing inline.
//
// `RawMode::EnterNoEcho` is the same guard for reading a password: echo off,
// line input otherwise unchanged.
//
// Every terminal whose mode a guard changed is also recorded process-wide, so that an exit
// path that skips destructors (a signal handler, std::exit, an exit routine)
// can call `RestoreTerminals()`, which is async-signal-safe: it restores the
// saved modes, leaves an alternate screen recorded through
// `SetAlternateScreen` and shows a cursor hidden through `SetCursorHidden`.
#pragma once

#include <termios.h>

#include "lib/errors/errors.h"

namespace qo::term {

class RawMode {
 public:
  // Puts `fd` into raw mode. Fails when `fd` is not a terminal.
  static Result<RawMode> Enter(int fd);
  // Switches echo off on `fd`, with lines, signal keys and CR-to-NL input
  // on. Fails when `fd` is not a terminal.
  static Result<RawMode> EnterNoEcho(int fd);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&& other) noexcept;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

  // Restores the saved mode now (the destructor then does nothing).
  Status Restore();
  int fd() const { return fd_; }

 private:
  RawMode(int fd, int slot, const struct termios& saved) : fd_(fd), slot_(slot), saved_(saved) {}
  // Saves the mode of `fd`, records it and sets the mode `change` makes of
  // it; `what` names the new mode in the error.
  static Result<RawMode> Change(int fd, void (*change)(struct termios&), const char* what);
  int fd_ = -1;
  int slot_ = -1;
  struct termios saved_ {};
};

// Records that the cursor on terminal `fd` is hidden (true) or shown again
// (false), so RestoreTerminals shows it. Does not write anything itself.
void SetCursorHidden(int fd, bool hidden);

// Records that terminal `fd` shows the alternate screen (true) or the normal
// one again (false), so RestoreTerminals switches back to the normal screen.
// Does not write anything itself.
void SetAlternateScreen(int fd, bool on);

// Restores every terminal a guard still holds, leaves an alternate screen
// recorded through SetAlternateScreen and shows hidden cursors.
// Async-signal-safe; safe to call more than once and from any thread.
void RestoreTerminals() noexcept;

// Registers RestoreTerminals with std::atexit (once per process).
void RestoreTerminalsAtExit();

}  // namespace qo::term
