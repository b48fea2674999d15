#include "internal/qoterm/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "lib/term/raw.h"
#include "lib/term/terminal.h"

namespace qo::qoterm {

bool IsConsole(int fd) { return fd >= 0 && term::Default().IsConsole(fd); }

std::optional<int> ConsoleWidth(int fd) {
  int w = fd >= 0 ? term::Default().Width(fd) : 0;
  if (w <= 0) return std::nullopt;
  return w;
}

term::Renderer OutputRenderer() { return term::Default().RendererFor(STDOUT_FILENO); }

namespace {

constexpr int kSlots = 4;
struct Slot {
  std::atomic<bool> used{false};
  std::atomic<bool> active{false};
  int fd = -1;
  struct termios saved {};
};
std::array<Slot, kSlots> g_slots;

}  // namespace

Result<std::unique_ptr<NoEchoMode>> NoEchoMode::Enter(int fd) {
  struct termios saved {};
  if (tcgetattr(fd, &saved) != 0) return Fail("not a terminal");
  std::unique_ptr<NoEchoMode> mode(new NoEchoMode());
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
  if (mode->slot_ < 0) {
    // Every slot is taken: the mode keeps what to restore itself.
    mode->fd_ = fd;
    mode->saved_ = saved;
  }
  struct termios t = saved;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  t.c_lflag |= ICANON | ISIG;
  t.c_iflag |= ICRNL;
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    mode->Restore();
    return Fail("unable to switch terminal echo off");
  }
  return mode;
}

void NoEchoMode::Restore() {
  if (fd_ >= 0) {
    tcsetattr(fd_, TCSANOW, &saved_);
    fd_ = -1;
  }
  if (slot_ < 0) return;
  Slot& s = g_slots[slot_];
  if (s.active.exchange(false)) tcsetattr(s.fd, TCSANOW, &s.saved);
  s.used.store(false);
  slot_ = -1;
}

NoEchoMode::~NoEchoMode() { Restore(); }

void RestoreTerminals() {
  for (Slot& s : g_slots) {
    if (s.active.exchange(false)) tcsetattr(s.fd, TCSANOW, &s.saved);
  }
  term::RestoreTerminals();
}

}  // namespace qo::qoterm
