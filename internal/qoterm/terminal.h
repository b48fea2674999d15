// What the terminal output needs of the console, over the terminal service
// (lib/term): console checks, widths, the renderer of styles (decided by
// standard output, whatever writer the text goes to), and an echo-free mode
// for reading passwords that is always put back.
#pragma once

#include <termios.h>

#include <memory>
#include <optional>

#include "lib/errors/errors.h"
#include "lib/term/ansi.h"

namespace qo::qoterm {

// True when `fd` is a console.
bool IsConsole(int fd);

// The column count of the console on `fd`; nothing when it cannot be read.
std::optional<int> ConsoleWidth(int fd);

// How styles show: as far as standard output supports colour.
term::Renderer OutputRenderer();

// A terminal with echo switched off for a while (line input otherwise
// unchanged). The saved mode is restored on destruction and by
// RestoreTerminals, whichever comes first. RestoreTerminals (the signal
// path) knows a few modes at a time; one entered while all its slots are
// taken is still restored by Restore and on destruction.
class NoEchoMode {
 public:
  // Fails when `fd` is not a terminal.
  static Result<std::unique_ptr<NoEchoMode>> Enter(int fd);
  ~NoEchoMode();
  NoEchoMode(const NoEchoMode&) = delete;
  NoEchoMode& operator=(const NoEchoMode&) = delete;
  void Restore();

 private:
  NoEchoMode() = default;
  int slot_ = -1;
  // Without a slot: the terminal and its saved mode, restored by Restore.
  int fd_ = -1;
  struct termios saved_ {};
};

// Restores every terminal mode changed by forms and password reads and
// shows hidden cursors. Async-signal-safe.
void RestoreTerminals();

}  // namespace qo::qoterm
