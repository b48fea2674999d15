// What the terminal output needs of the console: whether a handle is a
// console, its width, the colour the styling may use, and terminal modes that
// are always put back (also from the exit routine and the signal watcher).
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace qo::qoterm {

// True when `fd` is a terminal.
bool IsConsole(int fd);

// The column count of the terminal on `fd`; nothing when it cannot be read.
std::optional<int> ConsoleWidth(int fd);

// How much colour the styling writes.
enum class ColorDepth { kNone, kANSI16, kANSI256, kTrueColor };

// The styling environment: decided once from standard output and the
// environment (no colour unless standard output is a console; NO_COLOR and
// TERM=dumb turn it off; COLORTERM and TERM give the depth; COLORFGBG tells a
// light background, dark is assumed otherwise). Tests replace it.
struct ColorProfile {
  ColorDepth depth = ColorDepth::kNone;
  bool dark_background = true;
};
const ColorProfile& CurrentColorProfile();
void SetColorProfile(const ColorProfile& profile);
// The profile the environment gives for standard output.
ColorProfile DetectColorProfile();

// A colour with one value for light and one for dark backgrounds ("#rrggbb").
struct AdaptiveColor {
  std::string_view light;
  std::string_view dark;
};

// SGR styling; every function returns `text` unchanged under kNone.
struct Style {
  std::optional<AdaptiveColor> foreground;
  std::optional<AdaptiveColor> background;
  bool bold = false;
  bool reverse = false;
  bool underline = false;
  bool italic = false;
  std::string Render(std::string_view text) const;
  std::string Render(std::string_view text, const ColorProfile& profile) const;
};

// The program's palette (light, dark).
inline constexpr AdaptiveColor AccentColor{"#5e3ba5", "#af7efd"};
inline constexpr AdaptiveColor SuccessColor{"#4caf50", "#94cf96"};
inline constexpr AdaptiveColor WarningColor{"#eac835", "#f2de86"};
inline constexpr AdaptiveColor ErrorColor{"#f44336", "#f88e86"};
inline constexpr AdaptiveColor MutedColor{"#4e5165", "#9a9ca7"};
inline const Style AccentStyle{.foreground = AccentColor};

// Terminal escape sequences for inline drawing.
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kEraseLine = "\x1b[2K";
inline constexpr std::string_view kCursorUp = "\x1b[1A";

// The display width of UTF-8 text (wide characters count two columns,
// combining marks and escape sequences none).
int DisplayWidth(std::string_view text);

// A terminal put in a mode for a while (raw input, or no echo). The saved
// mode is restored on destruction and by RestoreTerminals, whichever comes
// first, so a signal or an exit never leaves the terminal changed.
class TerminalMode {
 public:
  enum class Kind { kRaw, kNoEcho };
  // Changes the mode of `fd`; fails when `fd` is not a terminal.
  static Result<std::unique_ptr<TerminalMode>> Enter(int fd, Kind kind);
  ~TerminalMode();
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;
  // Restores the saved mode now.
  void Restore();

 private:
  explicit TerminalMode(int fd) : fd_(fd) {}
  int fd_;
  int slot_ = -1;
};

// Restores every terminal mode still changed by a TerminalMode and shows the
// cursor on the consoles that hid it. Async-signal-safe.
void RestoreTerminals();

// Records that the cursor was hidden on `fd` (so RestoreTerminals shows it),
// or shown again.
void NoteCursorHidden(int fd, bool hidden);

}  // namespace qo::qoterm
