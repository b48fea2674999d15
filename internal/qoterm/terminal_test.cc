#include "internal/qoterm/terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace qo::qoterm {
namespace {

struct Pty {
  int master = -1;
  int slave = -1;
  Pty() { EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    close(master);
    close(slave);
  }
  bool Echo() const {
    struct termios t {};
    EXPECT_EQ(tcgetattr(slave, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }
};

TEST(NoEchoModeTest, EchoComesBackWhenEverySlotIsTaken) {
  // More terminals in no-echo mode at once than RestoreTerminals keeps
  // slots for: the last one must still get its echo back.
  std::vector<std::unique_ptr<Pty>> ptys;
  std::vector<std::unique_ptr<NoEchoMode>> modes;
  for (int i = 0; i < 8; ++i) {
    ptys.push_back(std::make_unique<Pty>());
    ASSERT_TRUE(ptys.back()->Echo());
    auto mode = NoEchoMode::Enter(ptys.back()->slave);
    ASSERT_TRUE(mode) << mode.error().Message();
    EXPECT_FALSE(ptys.back()->Echo());
    modes.push_back(std::move(*mode));
  }
  // Put back in the order they were entered: each restore is independent.
  for (size_t i = 0; i < modes.size(); ++i) {
    modes[i]->Restore();
    EXPECT_TRUE(ptys[i]->Echo()) << "terminal " << i << " left without echo";
  }
  // And by destruction, past the slots again.
  std::vector<std::unique_ptr<NoEchoMode>> again;
  for (auto& p : ptys) {
    auto mode = NoEchoMode::Enter(p->slave);
    ASSERT_TRUE(mode);
    again.push_back(std::move(*mode));
  }
  again.clear();
  for (size_t i = 0; i < ptys.size(); ++i) EXPECT_TRUE(ptys[i]->Echo()) << "terminal " << i;
}

}  // namespace
}  // namespace qo::qoterm
