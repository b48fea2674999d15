/*
 * Decides whether output on a descriptor may use colour, how many colours, and whether the
 * background behind it is dark. The decisions are plain functions over an environment lookup or a
 * reply string; ProfileFor and RendererFor feed them from Terminal's virtual methods, so a fake
 * goes through the same logic as the real terminal. QueryDarkBackground does the exchange with the
 * terminal and leaves the parsing to DarkFromOsc11Reply. The process-wide instance sits in an
 * atomic pointer, where null stands for the real terminal.
 */
#include "lib/term/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "lib/term/raw.h"

namespace qo::term {
namespace {

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Relative luminance-free lightness test: HSL lightness below one half.
bool IsDarkRgb(double r, double g, double b) {
  double mx = std::max({r, g, b});
  double mn = std::min({r, g, b});
  // For 1e1e/1e1e/2e2e the extremes are about 0.18 and 0.12, so the lightness is about 0.15 and
  // the colour is dark. Exactly one half counts as light.
  return (mx + mn) / 2 < 0.5;
}

std::optional<double> HexComponent(std::string_view h) {
  if (h.empty() || h.size() > 4) return std::nullopt;
  unsigned v = 0;
  for (char c : h) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  // Scales by the largest value of that many digits, so "ff" (255/255) and "ffff" (65535/65535)
  // both give 1.0. The limit of four digits keeps the shift and v in range.
  double max = static_cast<double>((1u << (4 * h.size())) - 1);
  return v / max;
}

}  // namespace

std::optional<bool> QueryDarkBackground(int in_fd, int out_fd, std::chrono::milliseconds timeout) {
  if (!isatty(in_fd) || !isatty(out_fd)) return std::nullopt;
  // Without raw mode the reply would be echoed on the screen and held back until a newline. The
  // guard puts the old mode back on every return below.
  auto raw = RawMode::Enter(in_fd);
  if (!raw) return std::nullopt;
  // The colour query goes first, so its reply is expected before the attributes reply. A terminal
  // that ignores the colour query but answers the second one still ends the wait early.
  static constexpr char kQuery[] = "\x1b]11;?\x1b\\\x1b[c";
  if (write(out_fd, kQuery, sizeof(kQuery) - 1) != static_cast<ssize_t>(sizeof(kQuery) - 1)) return std::nullopt;
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {in_fd, POLLIN, 0};
    // Each pass waits only for the time left, so a reply that trickles in cannot extend the
    // deadline. After a timeout the bytes already received are still parsed.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(in_fd, buf, sizeof(buf));
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
    // The device attributes reply "\x1b[?...c" ends the exchange.
    size_t da = reply.find("\x1b[?");
    // The search for 'c' starts at the attributes reply, because the colour before it may hold
    // that letter as a hex digit, as in rgb:1c1c/1c1c/1c1c.
    if (da != std::string::npos && reply.find('c', da) != std::string::npos) break;
    if (reply.size() > 4096) break;
  }
  return DarkFromOsc11Reply(reply);
}

namespace {

SystemTerminal& System() {
  // Never deleted, so the reference stays valid while static objects are being destroyed at exit.
  static SystemTerminal* t = new SystemTerminal();
  return *t;
}

std::atomic<Terminal*> g_default{nullptr};

}  // namespace

Profile DecideProfile(bool console, const EnvLookup& env) {
  // The order is the precedence: the three reasons for no colour are checked before COLORTERM, so
  // TERM=dumb wins over COLORTERM=truecolor.
  if (!console) return Profile::kNoColor;
  auto no_color = env("NO_COLOR");
  if (no_color && !no_color->empty()) return Profile::kNoColor;
  std::string term = env("TERM").value_or("");
  if (term == "dumb") return Profile::kNoColor;
  std::string colorterm = env("COLORTERM").value_or("");
  if (colorterm == "truecolor" || colorterm == "24bit") return Profile::kTrueColor;
  if (term == "xterm-kitty" || term == "wezterm" || term == "xterm-ghostty" || Contains(term, "direct")) {
    return Profile::kTrueColor;
  }
  if (Contains(term, "256color")) return Profile::kAnsi256;
  return Profile::kAnsi16;
}

std::optional<bool> DarkFromColorFgBg(std::string_view value) {
  size_t semi = value.rfind(';');
  std::string_view bg = semi == std::string_view::npos ? value : value.substr(semi + 1);
  // At most three digits keeps n at 999 or below, so it cannot overflow before the range check.
  if (bg.empty() || bg.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : bg) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > 15) return std::nullopt;
  // 0-6 and 8 (black, the dark colours and bright black) are dark backgrounds.
  return n < 7 || n == 8;
}

std::optional<bool> DarkFromOsc11Reply(std::string_view reply) {
  size_t at = reply.find("\x1b]11;");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = reply.substr(at + 5);
  size_t end = rest.find_first_of("\a\x1b");
  // Without a terminator the reply was cut off, and its last component might be missing digits.
  if (end == std::string_view::npos) return std::nullopt;
  rest = rest.substr(0, end);
  if (rest.starts_with("rgba:")) {
    rest.remove_prefix(5);
  } else if (rest.starts_with("rgb:")) {
    rest.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  double c[3];
  for (int i = 0; i < 3; ++i) {
    size_t slash = rest.find('/');
    auto v = HexComponent(rest.substr(0, slash));
    if (!v) return std::nullopt;
    c[i] = *v;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Three components are required. Anything after a third slash, such as the alpha value of
    // rgba, is left unread.
    if (i < 2 && slash == std::string_view::npos) return std::nullopt;
  }
  return IsDarkRgb(c[0], c[1], c[2]);
}

Profile Terminal::ProfileFor(int fd) {
  return DecideProfile(IsConsole(fd), [this](std::string_view name) { return Getenv(name); });
}

Renderer Terminal::RendererFor(int fd) {
  Renderer r;
  r.profile = ProfileFor(fd);
  // Without colour the background is not asked for, so output to a pipe does not start a query on
  // the terminal.
  r.dark_background = r.profile == Profile::kNoColor ? true : DarkBackground();
  return r;
}

bool SystemTerminal::IsConsole(int fd) { return isatty(fd) != 0; }

int SystemTerminal::Width(int fd) {
  if (!isatty(fd)) return 0;
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

bool SystemTerminal::DarkBackground() {
  static std::once_flag once;
  static bool dark = true;
  // The statics are shared by all SystemTerminal objects, and concurrent first callers wait here
  // until one of them has the answer. A COLORFGBG that cannot be parsed falls through to the
  // query.
  std::call_once(once, [this] {
    if (auto v = Getenv("COLORFGBG")) {
      if (auto d = DarkFromColorFgBg(*v)) {
        dark = *d;
        return;
      }
    }
    // Only the foreground job may switch the console's mode and read it.
    if (isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp()) {
      if (auto d = QueryDarkBackground(STDIN_FILENO, STDOUT_FILENO, std::chrono::milliseconds(150))) dark = *d;
    }
  });
  return dark;
}

std::optional<std::string> SystemTerminal::Getenv(std::string_view name) {
  // The copy supplies the terminating NUL that getenv needs and a string_view may lack.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Terminal& Default() {
  Terminal* t = g_default.load();
  return t ? *t : System();
}

Terminal* SetDefault(Terminal* t) {
  Terminal* previous = g_default.exchange(t);
  // Never returns null, so the result can be passed back to SetDefault to undo the change.
  return previous ? previous : &System();
}

}  // namespace qo::term
