/*
 * Checks the colour and background decisions with tables of inputs, and the terminal access
 * against pseudo-terminals and pipes. The parsing functions are called directly; the profile and
 * renderer tests use a FakeTerminal, which needs no device. For the background query a thread
 * plays the terminal on the master side while the code under test blocks on the other end. Pipes
 * stand for descriptors that are not consoles.
 */
#include "lib/term/terminal.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "lib/term/pty_for_test.h"

namespace qo::term {
namespace {

// Most rows set two variables that disagree, or sit at the edge of a rule, so they pin the order
// of the checks in DecideProfile as well as the results.
TEST(DecideProfile, Table) {
  using Env = std::map<std::string, std::string, std::less<>>;
  struct Case {
    bool console;
    Env env;
    Profile want;
  } cases[] = {
      {false, {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, Profile::kNoColor},
      {true, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, Profile::kNoColor},
      {true, {{"TERM", "xterm-256color"}, {"NO_COLOR", ""}}, Profile::kAnsi256},  // empty NO_COLOR does not count
      {true, {{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, Profile::kNoColor},
      {true, {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, Profile::kTrueColor},
      {true, {{"TERM", "xterm"}, {"COLORTERM", "24bit"}}, Profile::kTrueColor},
      {true, {{"TERM", "xterm-kitty"}}, Profile::kTrueColor},
      {true, {{"TERM", "tmux-256color"}}, Profile::kAnsi256},
      {true, {{"TERM", "screen-256color"}, {"COLORTERM", "yes"}}, Profile::kAnsi256},
      {true, {{"TERM", "xterm"}}, Profile::kAnsi16},
      {true, {{"TERM", "linux"}}, Profile::kAnsi16},
      {true, {}, Profile::kAnsi16},
  };
  for (const auto& c : cases) {
    // Keeps an unset variable (nullopt) apart from an empty one, which the NO_COLOR rows depend
    // on.
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(DecideProfile(c.console, env), c.want) << c.console << " " << testing::PrintToString(c.env);
  }
}

// The last field decides, so "15;default;0" reads 0 and is dark. The pair "0;7" and "7;8" pins the
// exception in the palette order: 7 is light but 8 is dark again.
TEST(DarkFromColorFgBg, Table) {
  struct Case {
    const char* value;
    std::optional<bool> want;
  } cases[] = {
      {"15;0", true}, {"0;15", false}, {"15;default;0", true}, {"0;7", false}, {"7;8", true},
      {"12;4", true}, {"", std::nullopt}, {"15;x", std::nullopt}, {"15;99", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DarkFromColorFgBg(c.value), c.want) << c.value;
}

// Covers both terminators, components of two and four digits, and replies that must give no
// answer. For fd/f6/e3 the extremes are 253/255 and 227/255, a lightness of about 0.94, so it is
// light.
TEST(DarkFromOsc11Reply, Table) {
  struct Case {
    const char* reply;
    std::optional<bool> want;
  } cases[] = {
      {"\x1b]11;rgb:0000/0000/0000\x1b\\", true},
      {"\x1b]11;rgb:ffff/ffff/ffff\x07", false},
      {"\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\\x1b[?62;c", true},
      {"\x1b]11;rgb:fd/f6/e3\x07", false},  // two-digit components
      {"\x1b]11;rgba:ffff/ffff/ffff/ffff\x07", false},
      {"\x1b[?62;c", std::nullopt},          // terminal answered only the attributes query
      {"\x1b]11;rgb:zz/00/00\x07", std::nullopt},
      {"\x1b]11;rgb:00/00\x07", std::nullopt},
      {"\x1b]11;rgb:0000/0000/0000", std::nullopt},  // reply cut off
  };
  for (const auto& c : cases) EXPECT_EQ(DarkFromOsc11Reply(c.reply), c.want) << testing::PrintToString(c.reply);
}

TEST(SystemTerminal, ConsoleAndWidth) {
  ptytest::Pty pty;
  ASSERT_TRUE(pty.ok());
  // An unusual width makes it clear that the value was read from the device and is not a default.
  pty.SetSize(132, 40);
  SystemTerminal t;
  EXPECT_TRUE(t.IsConsole(pty.fd));
  EXPECT_EQ(t.Width(pty.fd), 132);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(t.IsConsole(p[1]));
  EXPECT_EQ(t.Width(p[1]), 0);
  close(p[0]);
  close(p[1]);
}

TEST(Terminal, RendererFollowsProfileAndBackground) {
  FakeTerminal fake;
  fake.consoles = {1};
  fake.dark = false;
  fake.env = {{"TERM", "xterm-256color"}};
  Renderer on = fake.RendererFor(1);
  EXPECT_EQ(on.profile, Profile::kAnsi256);
  EXPECT_FALSE(on.dark_background);
  // Descriptor 2 is not in the fake's consoles, so its profile is kNoColor although TERM names a
  // 256-colour terminal.
  EXPECT_FALSE(fake.RendererFor(2).HasColor());
}

TEST(Terminal, DefaultCanBeReplacedAndRestored) {
  Terminal* system = &Default();
  {
    FakeTerminal fake;
    fake.consoles = {1};
    fake.width = 77;
    // Declared after the fake, so it is destroyed first and Default() never refers to a dead
    // object.
    ScopedTerminal scoped(fake);
    EXPECT_EQ(&Default(), &fake);
    EXPECT_EQ(Default().Width(1), 77);
  }
  EXPECT_EQ(&Default(), system);
}

}  // namespace
}  // namespace qo::term

namespace qo::term {
namespace {

// A terminal emulator's side: waits for the query, then answers `reply`.
std::string AnswerQuery(ptytest::Pty& pty, const std::string& reply) {
  std::string seen;
  char buf[64];
  // The query may arrive in several reads, so bytes are collected until the attributes query, its
  // last part, has been seen.
  while (seen.find("\x1b[c") == std::string::npos) {
    ssize_t n = read(pty.master, buf, sizeof(buf));
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  // An empty reply stands for a terminal that stays silent. The negation and cast discard the
  // result of write without a compiler warning.
  if (!reply.empty()) (void)!write(pty.master, reply.data(), reply.size());
  return seen;
}

TEST(QueryDarkBackground, AsksTheTerminal) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<bool> want;
  } cases[] = {
      {"dark", "\x1b]11;rgb:1c1c/1c1c/1c1c\x1b\\\x1b[?64;1;9c", true},
      {"light", "\x1b]11;rgb:ffff/ffff/dddd\a\x1b[?62c", false},
      {"attributes only", "\x1b[?1;2c", std::nullopt},
  };
  for (const auto& c : cases) {
    ptytest::Pty pty;
    ASSERT_TRUE(pty.ok());
    std::string seen;
    // The emulator needs its own thread because QueryDarkBackground blocks until it is answered.
    // The main thread reads `seen` only after the join, so the string needs no lock.
    std::thread emulator([&] { seen = AnswerQuery(pty, c.reply); });
    auto start = std::chrono::steady_clock::now();
    // A generous timeout: the attributes reply must end the wait long before.
    auto got = QueryDarkBackground(pty.fd, pty.fd, std::chrono::seconds(20));
    auto took = std::chrono::steady_clock::now() - start;
    emulator.join();
    EXPECT_EQ(got, c.want) << c.name;
    // The bound is half the timeout: a query that missed the attributes reply would run for 20
    // seconds and fail here, even where the expected answer is nullopt.
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
    EXPECT_EQ(seen, "\x1b]11;?\x1b\\\x1b[c") << c.name;
    struct termios t {};
    tcgetattr(pty.fd, &t);
    EXPECT_TRUE(t.c_lflag & ECHO) << c.name << ": terminal mode restored";
  }
}

TEST(QueryDarkBackground, SilentTerminalTimesOut) {
  ptytest::Pty pty;
  ASSERT_TRUE(pty.ok());
  // Nobody answers on the master side, so the wait runs into its deadline and the empty reply
  // parses to nullopt.
  EXPECT_EQ(QueryDarkBackground(pty.fd, pty.fd, std::chrono::milliseconds(30)), std::nullopt);
}

TEST(QueryDarkBackground, NeverWritesToANonConsole) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ptytest::Pty pty;
  ASSERT_TRUE(pty.ok());
  // The input is a real terminal and only the output is a pipe, so this covers the check on
  // out_fd, which comes before the mode change and the write.
  EXPECT_EQ(QueryDarkBackground(pty.fd, p[1], std::chrono::milliseconds(30)), std::nullopt);
  // With the write end closed, the read below returns 0 at end of file instead of blocking on an
  // empty pipe.
  close(p[1]);
  char c;
  EXPECT_EQ(read(p[0], &c, 1), 0);  // nothing was written
  close(p[0]);
}

}  // namespace
}  // namespace qo::term
