#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/qo/ctx/browser.h"
#include "lib/term/pty_for_test.h"

namespace qo::cmd::ctxcmd {
namespace {

navctx::Item Entry(std::string text, bool back = false, bool not_selectable = false) {
  return navctx::Item{.text = std::move(text), .back = back, .not_selectable = not_selectable};
}

BrowserModel AtOrganization(std::vector<navctx::Item> items) {
  BrowserModel m;
  m.nav.state = std::make_shared<const navctx::Organization>("acme");
  m.SetItems(std::move(items));
  return m;
}

TEST(BrowserModelTest, ListHeightFollowsTheWindow) {
  std::vector<navctx::Item> items;
  for (int i = 0; i < 20; ++i) items.push_back(Entry("item" + std::to_string(i)));
  BrowserModel m = AtOrganization(items);
  EXPECT_EQ(m.ListHeight(), 24);
  m.Resize(10, 4);  // a window-size message
  EXPECT_EQ(m.list_height, 6);
  m.Resize(10, 2);  // a place reached by a navigation
  EXPECT_EQ(m.list_height, 8);
  items[0].text = "two\nlines";
  items[1].padding.top = 1;
  EXPECT_EQ(AtOrganization(items).ListHeight(), 26);
}

TEST(BrowserModelTest, InitialCursorSkipsParentAndInformationEntries) {
  EXPECT_EQ(AtOrganization({Entry("..", true), Entry("No groups found", false, true), Entry("accept")}).cursor, 2u);
  // Only the parent entry can be chosen: down finds nothing, back up to it.
  EXPECT_EQ(AtOrganization({Entry("..", true), Entry("info", false, true)}).cursor, 0u);
  EXPECT_EQ(AtOrganization({}).cursor, 0u);
}

TEST(BrowserModelTest, KeysAtTheOrganization) {
  Browser b(AtOrganization({Entry("a"), Entry("b (unreachable)", false, true), Entry("c")}), BrowserIO{});
  auto press = [&](term::KeyType type, char32_t rune = 0) { return b.HandleKey(ctx::Background(), {type, rune}); };
  EXPECT_FALSE(press(term::KeyType::kDown));
  EXPECT_EQ(b.model().cursor, 2u) << "down skips the unreachable Space";
  EXPECT_FALSE(press(term::KeyType::kRune, U'k'));
  EXPECT_EQ(b.model().cursor, 0u);
  EXPECT_FALSE(press(term::KeyType::kRune, U'G'));
  EXPECT_EQ(b.model().cursor, 2u);
  EXPECT_FALSE(press(term::KeyType::kRune, U'g'));
  EXPECT_EQ(b.model().cursor, 0u);
  // The organization cannot be accepted: q is no key of the browser there,
  // and it shows no accept help.
  EXPECT_FALSE(press(term::KeyType::kRune, U'q'));
  EXPECT_EQ(b.model().HelpLine(term::Renderer{}).find("q/f10"), std::string::npos);
  // An entry without an action does nothing when chosen.
  EXPECT_FALSE(press(term::KeyType::kEnd));
  EXPECT_FALSE(press(term::KeyType::kUp));
  EXPECT_EQ(b.model().cursor, 0u);
  EXPECT_TRUE(press(term::KeyType::kEscape));
  EXPECT_TRUE(b.model().left);
}

// A crash while the browser owns the terminal: the child dies of the signal,
// and the terminal is back in line mode with its cursor shown.
TEST(BrowserCrashTest, CrashSignalRestoresTheTerminal) {
  term::ptytest::Pty pty;
  ASSERT_TRUE(pty.ok());
  pty.SetSize(80, 24);
  struct termios before {};
  ASSERT_EQ(tcgetattr(pty.fd, &before), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    navctx::Item crash = Entry("crash here");
    crash.on_enter = [](const ctx::Ctx&, navctx::Model m) -> Result<navctx::Model> {
      raise(SIGSEGV);
      return m;
    };
    Browser b(AtOrganization({crash}), BrowserIO{.in_fd = pty.fd, .out_fd = pty.fd});
    (void)b.Run(ctx::Background());
    _exit(0);
  }
  // Once the list is drawn, choose the entry.
  std::string out;
  for (int i = 0; i < 300 && out.find("crash here") == std::string::npos; ++i) {
    pollfd p{pty.master, POLLIN, 0};
    poll(&p, 1, 100);
    out += pty.Drain();
  }
  ASSERT_NE(out.find("crash here"), std::string::npos) << out;
  ASSERT_EQ(write(pty.master, "\r", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  out += pty.Drain();
  EXPECT_NE(out.find("\x1b[?25h", out.find("crash here")), std::string::npos) << "the cursor is shown again";
  struct termios after {};
  ASSERT_EQ(tcgetattr(pty.fd, &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
}

}  // namespace
}  // namespace qo::cmd::ctxcmd
