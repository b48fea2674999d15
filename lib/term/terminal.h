// The terminal service: what the process knows about its terminal.
//
// `Terminal` answers whether a file descriptor is a console, its width, whether
// the background is dark, and the environment that decides colours. The
// process uses one instance, `Default()`, which is the real terminal unless a
// test installs another with `SetDefault` (FakeTerminal below).
//
// Colour decision (`DecideProfile`): no colour when the output is not a
// console, when NO_COLOR is set to a non-empty value, or when TERM is "dumb";
// otherwise true colour when COLORTERM is "truecolor" or "24bit" (or the
// terminal is known to show it), 256 colours when TERM names a 256-colour
// terminal, else the 16 basic colours.
//
// Background (`DarkBackground`): from COLORFGBG ("fg;bg", the last field is
// the background's palette index) when set; otherwise, when standard input and
// output are both the foreground process's console, by asking the terminal
// for its background colour (OSC 11) with a short timeout; dark when neither
// answers. The answer is computed once per process.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/term/ansi.h"

namespace qo::term {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The colour profile for an output that is (or is not) a console.
Profile DecideProfile(bool console, const EnvLookup& env);

// Whether a COLORFGBG value says the background is dark; nullopt when the
// value cannot be read.
std::optional<bool> DarkFromColorFgBg(std::string_view value);

// Whether the reply to an OSC 11 query ("\x1b]11;rgb:RRRR/GGGG/BBBB" ended by
// BEL or ESC '\', components of 1 to 4 hex digits) names a dark colour;
// nullopt when the reply holds no such colour.
std::optional<bool> DarkFromOsc11Reply(std::string_view reply);

// Asks the terminal for its background colour: writes an OSC 11 query and a
// device attributes query to `out_fd` and reads the replies from `in_fd` (put
// in raw mode meanwhile) until the attributes reply arrives or `timeout`
// passes. nullopt when either descriptor is not a console or no colour came.
std::optional<bool> QueryDarkBackground(int in_fd, int out_fd, std::chrono::milliseconds timeout);

class Terminal {
 public:
  virtual ~Terminal() = default;

  // True when `fd` is a console (a terminal device).
  virtual bool IsConsole(int fd) = 0;
  // The console's width in columns; 0 when `fd` is not a console or the
  // width cannot be read.
  virtual int Width(int fd) = 0;
  // True when the terminal's background is dark (also when unknown).
  virtual bool DarkBackground() = 0;
  // An environment variable; nullopt when unset.
  virtual std::optional<std::string> Getenv(std::string_view name) = 0;

  // The colour profile of output on `fd`.
  Profile ProfileFor(int fd);
  // The renderer for output on `fd`: its profile and the background.
  Renderer RendererFor(int fd);
};

// The real terminal of this process.
class SystemTerminal : public Terminal {
 public:
  bool IsConsole(int fd) override;
  int Width(int fd) override;
  bool DarkBackground() override;
  std::optional<std::string> Getenv(std::string_view name) override;
};

// A terminal for tests: every answer is a field.
class FakeTerminal : public Terminal {
 public:
  std::set<int> consoles;  // descriptors that are consoles
  int width = 0;           // width of every console
  bool dark = true;
  std::map<std::string, std::string, std::less<>> env;

  bool IsConsole(int fd) override { return consoles.contains(fd); }
  int Width(int fd) override { return IsConsole(fd) ? width : 0; }
  bool DarkBackground() override { return dark; }
  std::optional<std::string> Getenv(std::string_view name) override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
};

// The process's terminal.
Terminal& Default();

// Installs `t` as the process's terminal (nullptr: the real one again) and
// returns the previous one. The caller keeps `t` alive while installed.
Terminal* SetDefault(Terminal* t);

// Installs a terminal for the lifetime of the guard (tests).
class ScopedTerminal {
 public:
  explicit ScopedTerminal(Terminal& t) : previous_(SetDefault(&t)) {}
  ~ScopedTerminal() { SetDefault(previous_); }
  ScopedTerminal(const ScopedTerminal&) = delete;
  ScopedTerminal& operator=(const ScopedTerminal&) = delete;

 private:
  Terminal* previous_;
};

}  // namespace qo::term
