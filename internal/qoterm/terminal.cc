#include "internal/qoterm/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <utf8proc.h>

namespace qo::qoterm {

bool IsConsole(int fd) { return fd >= 0 && isatty(fd) == 1; }

std::optional<int> ConsoleWidth(int fd) {
  struct winsize ws {};
  if (fd < 0 || ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return static_cast<int>(ws.ws_col);
}

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::mutex g_profile_mu;
std::optional<ColorProfile> g_profile;

struct RGB {
  int r, g, b;
};

RGB ParseHex(std::string_view hex) {
  if (!hex.empty() && hex[0] == '#') hex.remove_prefix(1);
  unsigned v = 0;
  for (char c : hex.substr(0, 6)) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
  }
  return {static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff)};
}

int Dist(RGB a, RGB b) {
  return (a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b);
}

// The xterm 256-colour index nearest to `c` (colour cube or grey ramp).
int To256(RGB c) {
  static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  auto level = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      if (std::abs(kLevels[i] - v) < std::abs(kLevels[best] - v)) best = i;
    }
    return best;
  };
  int ri = level(c.r), gi = level(c.g), bi = level(c.b);
  RGB cube{kLevels[ri], kLevels[gi], kLevels[bi]};
  int avg = (c.r + c.g + c.b) / 3;
  int gi_ramp = avg < 8 ? 0 : std::min(23, (avg - 8) / 10);
  int gv = 8 + gi_ramp * 10;
  RGB grey{gv, gv, gv};
  if (Dist(c, grey) < Dist(c, cube)) return 232 + gi_ramp;
  return 16 + 36 * ri + 6 * gi + bi;
}

// The SGR foreground code (30-37, 90-97) of the nearest basic colour.
int To16(RGB c) {
  static constexpr RGB kBasic[16] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                     {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                                     {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                     {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
  int best = 0;
  for (int i = 1; i < 16; ++i) {
    if (Dist(c, kBasic[i]) < Dist(c, kBasic[best])) best = i;
  }
  return best < 8 ? 30 + best : 90 + best - 8;
}

std::string ColorCode(const AdaptiveColor& color, const ColorProfile& profile, bool background) {
  RGB c = ParseHex(profile.dark_background ? color.dark : color.light);
  switch (profile.depth) {
    case ColorDepth::kTrueColor:
      return fmt::format("{};2;{};{};{}", background ? 48 : 38, c.r, c.g, c.b);
    case ColorDepth::kANSI256:
      return fmt::format("{};5;{}", background ? 48 : 38, To256(c));
    case ColorDepth::kANSI16:
      return fmt::format("{}", To16(c) + (background ? 10 : 0));
    case ColorDepth::kNone:
      break;
  }
  return "";
}

}  // namespace

ColorProfile DetectColorProfile() {
  ColorProfile p;
  std::string fgbg = Env("COLORFGBG");
  if (auto semi = fgbg.rfind(';'); semi != std::string::npos) {
    int bg = std::atoi(fgbg.c_str() + semi + 1);
    p.dark_background = bg < 7 || bg == 8;
  }
  if (!IsConsole(STDOUT_FILENO) || std::getenv("NO_COLOR") != nullptr) return p;
  std::string term = Env("TERM");
  std::string colorterm = Env("COLORTERM");
  if (term == "dumb") return p;
  if (colorterm == "truecolor" || colorterm == "24bit") {
    p.depth = ColorDepth::kTrueColor;
  } else if (term.find("256color") != std::string::npos) {
    p.depth = ColorDepth::kANSI256;
  } else {
    p.depth = ColorDepth::kANSI16;
  }
  return p;
}

const ColorProfile& CurrentColorProfile() {
  std::lock_guard lock(g_profile_mu);
  if (!g_profile) g_profile = DetectColorProfile();
  return *g_profile;
}

void SetColorProfile(const ColorProfile& profile) {
  std::lock_guard lock(g_profile_mu);
  g_profile = profile;
}

std::string Style::Render(std::string_view text) const { return Render(text, CurrentColorProfile()); }

std::string Style::Render(std::string_view text, const ColorProfile& profile) const {
  if (profile.depth == ColorDepth::kNone || text.empty()) return std::string(text);
  std::string codes;
  auto add = [&](std::string_view code) {
    if (code.empty()) return;
    if (!codes.empty()) codes += ';';
    codes += code;
  };
  if (bold) add("1");
  if (italic) add("3");
  if (underline) add("4");
  if (reverse) add("7");
  if (foreground) add(ColorCode(*foreground, profile, false));
  if (background) add(ColorCode(*background, profile, true));
  if (codes.empty()) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", codes, text);
}

int DisplayWidth(std::string_view text) {
  int width = 0;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {
      // CSI sequences: ESC [ params final; other escapes: ESC and one byte.
      if (i + 1 < text.size() && text[i + 1] == '[') {
        i += 2;
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
        ++i;
      } else {
        i += 2;
      }
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      ++width;
      ++i;
      continue;
    }
    int w = utf8proc_charwidth(cp);
    if (w > 0) width += w;
    i += static_cast<size_t>(n);
  }
  return width;
}

// ---------------------------------------------------------------------------
// Terminal modes kept restorable from any path.

namespace {

constexpr int kSlots = 8;
struct Slot {
  std::atomic<bool> used{false};
  std::atomic<bool> active{false};
  int fd = -1;
  struct termios saved {};
};
std::array<Slot, kSlots> g_slots;
// File descriptors + 1 of consoles whose cursor is hidden (0: free slot).
std::array<std::atomic<int>, kSlots> g_hidden_cursor{};

}  // namespace

Result<std::unique_ptr<TerminalMode>> TerminalMode::Enter(int fd, Kind kind) {
  struct termios saved {};
  if (tcgetattr(fd, &saved) != 0) return Fail("not a terminal");
  std::unique_ptr<TerminalMode> mode(new TerminalMode(fd));
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (g_slots[i].used.compare_exchange_strong(expected, true)) {
      g_slots[i].fd = fd;
      g_slots[i].saved = saved;
      g_slots[i].active.store(true);
      mode->slot_ = i;
      break;
    }
  }
  struct termios t = saved;
  if (kind == Kind::kRaw) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  } else {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ICANON | ISIG;
    t.c_iflag |= ICRNL;
  }
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    mode->Restore();
    return Fail("unable to change the terminal mode");
  }
  return mode;
}

void TerminalMode::Restore() {
  if (slot_ < 0) return;
  Slot& s = g_slots[slot_];
  if (s.active.exchange(false)) tcsetattr(s.fd, TCSANOW, &s.saved);
  s.used.store(false);
  slot_ = -1;
}

TerminalMode::~TerminalMode() { Restore(); }

void RestoreTerminals() {
  for (Slot& s : g_slots) {
    if (s.active.exchange(false)) tcsetattr(s.fd, TCSANOW, &s.saved);
  }
  for (auto& fd : g_hidden_cursor) {
    int f = fd.exchange(0) - 1;
    if (f >= 0) {
      ssize_t n = write(f, kShowCursor.data(), kShowCursor.size());
      (void)n;
    }
  }
}

void NoteCursorHidden(int fd, bool hidden) {
  if (fd < 0) return;
  const int key = fd + 1;
  if (hidden) {
    for (auto& slot : g_hidden_cursor) {
      if (slot.load() == key) return;
    }
    for (auto& slot : g_hidden_cursor) {
      int expected = 0;
      if (slot.compare_exchange_strong(expected, key)) return;
    }
  } else {
    for (auto& slot : g_hidden_cursor) {
      int expected = key;
      slot.compare_exchange_strong(expected, 0);
    }
  }
}

}  // namespace qo::qoterm
