// What the terminal output needs of the console, over the terminal service
// (lib/term): console checks, widths, the renderer of styles (decided by
// standard output, whatever writer the text goes to), and an echo-free mode
// for reading passwords that is always put back.
#pragma once

#include <memory>
#include <optional>

#include "lib/errors/errors.h"
#include "lib/term/ansi.h"
#include "lib/term/raw.h"

namespace qo::qoterm {

// True when `fd` is a console.
bool IsConsole(int fd);

// The column count of the console on `fd`; nothing when it cannot be read.
std::optional<int> ConsoleWidth(int fd);

// How styles show: as far as standard output supports colour.
term::Renderer OutputRenderer();

// A terminal with echo switched off for a while (line input otherwise
// unchanged): lib/term's guard, restored on destruction, by Restore and by
// term::RestoreTerminals (the signal path), whichever comes first.
class NoEchoMode {
 public:
  // Fails when `fd` is not a terminal.
  static Result<std::unique_ptr<NoEchoMode>> Enter(int fd);
  NoEchoMode(const NoEchoMode&) = delete;
  NoEchoMode& operator=(const NoEchoMode&) = delete;
  void Restore() { (void)mode_.Restore(); }

 private:
  explicit NoEchoMode(term::RawMode mode) : mode_(std::move(mode)) {}
  term::RawMode mode_;
};

}  // namespace qo::qoterm
