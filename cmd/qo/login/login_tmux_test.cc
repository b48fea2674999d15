// The device sign-in as a person sees it in a terminal: tmux runs qo, the
// test reads the address and the prompt off the screen and types the code.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/cmdtest/cmdtest.h"
#include "testing/fakecloud/accounts.h"
#include "testing/fakecloud/sandbox.h"
#include "testing/peer/peer.h"
#include "testing/tmux/tmux.h"

namespace qo::cmd::login {
namespace {

using namespace std::chrono_literals;

TEST(DeviceLoginInTmux, TheCodeTypedAtThePromptSignsIn) {
  QO_REQUIRE_PEER(tmux, "tmux");
  fakecloud::FakeCloud cloud;
  fakecloud::Accounts accounts(cloud);
  accounts.SetBrowserUser("alice");
  cloud.AddOrganization({{"id", 1}, {"name", "acme"}, {"role", "owner"}});
  ASSERT_TRUE(cloud.Start());
  cmdtest::Sandbox s;
  fakecloud::Connect(s, cloud);
  auto env = s.Env();
  env["DO_NOT_TRACK"] = "1";

  auto pane = tmux::Pane::Start(tmux, {cmdtest::QoBinary(), "login", "--use-device-code", "--qr-code"}, env, 200, 60);
  ASSERT_TRUE(pane) << pane.error().Message();
  auto screen = (*pane)->WaitFor("and then enter code", 30s);
  ASSERT_TRUE(screen) << (*pane)->Screen();
  EXPECT_NE(screen->find("\u2584"), std::string::npos) << "no QR code on the screen:\n" << *screen;
  ASSERT_TRUE((*pane)->WaitFor("Code: ", 30s)) << (*pane)->Screen();

  // What the accounts site shows after the user signs in there.
  std::string code = accounts.IssueCode("alice");
  (*pane)->Type(code);
  (*pane)->Press("Enter");
  auto status = (*pane)->WaitExit(30s);
  ASSERT_TRUE(status) << (*pane)->Screen();
  EXPECT_EQ(*status, 0) << (*pane)->Screen();
  EXPECT_NE((*pane)->Screen().find("alice logged in to organization acme"), std::string::npos) << (*pane)->Screen();
  auto cfg = fakecloud::ReadConfig(s);
  EXPECT_EQ(cfg["morvane"]["profiles"]["default"]["id"], "alice");
}

}  // namespace
}  // namespace qo::cmd::login
