/*
 * Changes terminal modes and puts them back. A RawMode object keeps the mode it found and restores
 * it when destroyed; a copy goes into a fixed table of slots, so RestoreTerminals can undo the
 * change without reaching the object, for instance at process exit. Two more globals remember
 * which descriptor has a hidden cursor or the alternate screen.
 */
#include "lib/term/raw.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qo::term {
namespace {

// Slots of terminals in raw mode. A slot's state goes free -> writing ->
// active -> free; RestoreTerminals touches active slots only.
constexpr int kSlots = 8;
enum SlotState : int { kFree = 0, kWriting = 1, kActive = 2 };

// The plain fields are written only by whoever moved the state from free to writing; storing
// kActive afterwards makes them visible to readers.
struct Slot {
  std::atomic<int> state{kFree};
  int fd = -1;
  unsigned long seq = 0;  // order of entry: nested modes are undone newest first
  struct termios saved {};
};

Slot g_slots[kSlots];
std::atomic<unsigned long> g_seq{0};
std::atomic<int> g_hidden_cursor_fd{-1};
std::atomic<int> g_alt_screen_fd{-1};

int Claim(int fd, const struct termios& saved) {
  for (int i = 0; i < kSlots; ++i) {
    // Reset on each pass, because a failed exchange overwrites it with the state it found.
    int expected = kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, kWriting)) {
      g_slots[i].fd = fd;
      g_slots[i].seq = ++g_seq;
      g_slots[i].saved = saved;
      g_slots[i].state.store(kActive);
      return i;
    }
  }
  return -1;
}

}  // namespace

Result<RawMode> RawMode::Change(int fd, void (*change)(struct termios&), const char* what) {
  struct termios saved {};
  if (tcgetattr(fd, &saved) != 0) {
    return Fail(Errorf("unable to read terminal mode: {}", std::strerror(errno)));
  }
  struct termios mode = saved;
  change(mode);
  // Claimed before the mode changes, so there is no moment when the terminal is altered but
  // RestoreTerminals doesn't know its old mode.
  int slot = Claim(fd, saved);
  if (tcsetattr(fd, TCSANOW, &mode) != 0) {
    int err = errno;
    if (slot >= 0) g_slots[slot].state.store(kFree);
    return Fail(Errorf("unable to {}: {}", what, std::strerror(err)));
  }
  // With more than kSlots terminals changed at once, the extra ones are
  // restored by their guard only.
  return RawMode(fd, slot, saved);
}

Result<RawMode> RawMode::Enter(int fd) {
  return Change(
      fd,
      [](struct termios& raw) {
        // Without ICRNL Enter arrives as '\r', and without ISIG Ctrl+C arrives as byte 0x03
        // instead of raising a signal. Output flags are left as they were.
        raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
        raw.c_cflag |= CS8;
        // A read waits for at least one byte, with no timeout.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
      },
      "set terminal to raw mode");
}

Result<RawMode> RawMode::EnterNoEcho(int fd) {
  return Change(
      fd,
      [](struct termios& t) {
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        t.c_lflag |= ICANON | ISIG;
        t.c_iflag |= ICRNL;
      },
      "switch terminal echo off");
}

RawMode::RawMode(RawMode&& other) noexcept : fd_(other.fd_), slot_(other.slot_), saved_(other.saved_) {
  // The source gives up both descriptor and slot, so its destructor neither restores the mode nor
  // frees the slot.
  other.fd_ = -1;
  other.slot_ = -1;
}

RawMode& RawMode::operator=(RawMode&& other) noexcept {
  if (this != &other) {
    (void)Restore();
    fd_ = other.fd_;
    slot_ = other.slot_;
    saved_ = other.saved_;
    other.fd_ = -1;
    other.slot_ = -1;
  }
  return *this;
}

RawMode::~RawMode() { (void)Restore(); }

Status RawMode::Restore() {
  if (fd_ < 0) return Ok();
  int fd = fd_;
  // Cleared before the attempt: later calls return Ok and do nothing, even if this one fails.
  fd_ = -1;
  // Restoring after RestoreTerminals already did is harmless.
  int rc = tcsetattr(fd, TCSANOW, &saved_);
  int err = errno;
  // Freed only after the mode is back, so RestoreTerminals still covers the terminal until then.
  if (slot_ >= 0) g_slots[slot_].state.store(kFree);
  slot_ = -1;
  if (rc != 0) return Fail(Errorf("unable to restore terminal mode: {}", std::strerror(err)));
  return Ok();
}

void SetCursorHidden(int fd, bool hidden) {
  if (hidden) {
    g_hidden_cursor_fd.store(fd);
  } else {
    int expected = fd;
    // Clears the record only if it still names this descriptor. This function just records; it
    // writes no sequence itself.
    g_hidden_cursor_fd.compare_exchange_strong(expected, -1);
  }
}

void SetAlternateScreen(int fd, bool on) {
  if (on) {
    g_alt_screen_fd.store(fd);
  } else {
    int expected = fd;
    g_alt_screen_fd.compare_exchange_strong(expected, -1);
  }
}

void RestoreTerminals() noexcept {
  int saved_errno = errno;
  // The exchange takes the descriptor out, so a second call doesn't write the sequence again.
  if (int alt = g_alt_screen_fd.exchange(-1); alt >= 0) {
    static const char kLeave[] = "\x1b[?1049l";
    ssize_t n = write(alt, kLeave, sizeof(kLeave) - 1);
    (void)n;
  }
  // Newest first, so that for a terminal entered twice the mode saved by
  // the first entry is the one left in place.
  int order[kSlots];
  int n = 0;
  for (int i = 0; i < kSlots; ++i) {
    if (g_slots[i].state.load() != kActive) continue;
    int j = n++;
    // Insertion sort by falling seq in a fixed array, without allocating: slots with seq 3, 1, 5
    // give the order 2, 0, 1.
    while (j > 0 && g_slots[order[j - 1]].seq < g_slots[i].seq) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = i;
  }
  for (int k = 0; k < n; ++k) tcsetattr(g_slots[order[k]].fd, TCSANOW, &g_slots[order[k]].saved);
  int fd = g_hidden_cursor_fd.exchange(-1);
  if (fd >= 0) {
    static const char kShow[] = "\x1b[?25h";
    ssize_t n = write(fd, kShow, sizeof(kShow) - 1);
    (void)n;
  }
  errno = saved_errno;
}

void RestoreTerminalsAtExit() {
  static std::once_flag once;
  // Repeated calls register a single handler. It runs on a normal exit, not after _exit or a fatal
  // signal.
  std::call_once(once, [] { std::atexit([] { RestoreTerminals(); }); });
}

}  // namespace qo::term
