#include "lib/term/raw.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <optional>

#include "lib/term/pty_for_test.h"

namespace qo::term {
namespace {

bool IsRaw(int fd) {
  struct termios t {};
  tcgetattr(fd, &t);
  return (t.c_lflag & (ECHO | ICANON | ISIG)) == 0;
}

bool IsCooked(int fd) {
  struct termios t {};
  tcgetattr(fd, &t);
  return (t.c_lflag & ECHO) && (t.c_lflag & ICANON) && (t.c_lflag & ISIG);
}

TEST(RawMode, GuardRestoresOnScopeExit) {
  ptytest::Pty pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(IsCooked(pty.fd));
  {
    auto raw = RawMode::Enter(pty.fd);
    ASSERT_TRUE(raw.has_value()) << raw.error().Message();
    EXPECT_TRUE(IsRaw(pty.fd));
    RawMode moved = std::move(*raw);  // the moved-from guard must not restore early
    EXPECT_TRUE(IsRaw(pty.fd));
  }
  EXPECT_TRUE(IsCooked(pty.fd));
}

TEST(RawMode, KeepsOutputProcessing) {
  ptytest::Pty pty;
  ASSERT_TRUE(pty.ok());
  auto raw = RawMode::Enter(pty.fd);
  ASSERT_TRUE(raw.has_value());
  struct termios t {};
  tcgetattr(pty.fd, &t);
  EXPECT_TRUE(t.c_oflag & OPOST);
}

TEST(RawMode, ExplicitRestoreThenDestructorIsHarmless) {
  ptytest::Pty pty;
  ASSERT_TRUE(pty.ok());
  auto raw = RawMode::Enter(pty.fd);
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->Restore().has_value());
  EXPECT_TRUE(IsCooked(pty.fd));
  EXPECT_TRUE(raw->Restore().has_value());
}

TEST(RawMode, FailsOnNonTerminal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto raw = RawMode::Enter(p[0]);
  EXPECT_FALSE(raw.has_value());
  close(p[0]);
  close(p[1]);
}

TEST(RestoreTerminals, RestoresModesAndCursorWithoutGuards) {
  ptytest::Pty a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  auto ra = RawMode::Enter(a.fd);
  auto rb = RawMode::Enter(b.fd);
  ASSERT_TRUE(ra && rb);
  SetCursorHidden(a.fd, true);
  // What an exit path that skips destructors does.
  RestoreTerminals();
  EXPECT_TRUE(IsCooked(a.fd));
  EXPECT_TRUE(IsCooked(b.fd));
  EXPECT_EQ(a.Drain(), "\x1b[?25h");
  // Nothing more is written by a second call.
  RestoreTerminals();
  EXPECT_EQ(a.Drain(), "");
}

// A password read switches echo off only, and the signal path restores it
// as it restores raw mode, nested inside a raw one or not.
TEST(RestoreTerminals, RestoresNoEchoModes) {
  ptytest::Pty a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  auto na = RawMode::EnterNoEcho(a.fd);
  ASSERT_TRUE(na) << na.error().Message();
  struct termios t {};
  tcgetattr(a.fd, &t);
  EXPECT_FALSE(t.c_lflag & ECHO);
  EXPECT_TRUE((t.c_lflag & ICANON) && (t.c_lflag & ISIG));
  auto rb = RawMode::Enter(b.fd);
  ASSERT_TRUE(rb);
  auto nb = RawMode::EnterNoEcho(b.fd);
  ASSERT_TRUE(nb);
  RestoreTerminals();
  EXPECT_TRUE(IsCooked(a.fd));
  EXPECT_TRUE(IsCooked(b.fd));

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(RawMode::EnterNoEcho(p[0]));
  close(p[0]);
  close(p[1]);
}

TEST(RestoreTerminals, NestedEntriesLeaveTheFirstSavedMode) {
  // Entry order and slot order agree in one case and differ in the other
  // (the inner entry reuses a lower slot freed in between).
  for (bool reuse_lower_slot : {false, true}) {
    ptytest::Pty pty, other;
    ASSERT_TRUE(pty.ok() && other.ok());
    std::optional<RawMode> first;
    if (reuse_lower_slot) first.emplace(*RawMode::Enter(other.fd));
    auto outer = RawMode::Enter(pty.fd);
    if (first) {
      ASSERT_TRUE(first->Restore());
    }
    auto inner = RawMode::Enter(pty.fd);
    ASSERT_TRUE(outer && inner);
    RestoreTerminals();
    EXPECT_TRUE(IsCooked(pty.fd)) << reuse_lower_slot;
  }
}

TEST(RestoreTerminals, ForgetsRestoredGuardsAndShownCursors) {
  ptytest::Pty pty;
  ASSERT_TRUE(pty.ok());
  {
    auto raw = RawMode::Enter(pty.fd);
    ASSERT_TRUE(raw);
  }
  SetCursorHidden(pty.fd, true);
  SetCursorHidden(pty.fd, false);
  // Someone else puts the terminal in raw mode; a stale record must not
  // undo that.
  struct termios t {};
  tcgetattr(pty.fd, &t);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(pty.fd, TCSANOW, &t);
  RestoreTerminals();
  tcgetattr(pty.fd, &t);
  EXPECT_FALSE(t.c_lflag & ECHO);
  EXPECT_EQ(pty.Drain(), "");
}

}  // namespace
}  // namespace qo::term
