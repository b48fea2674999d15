// The context browser in a real terminal (tmux): it moves, enters a place,
// switches the kubeconfig with q, and esc changes nothing.
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "lib/kube/kubeconfig/codec.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakekube/space.h"
#include "testing/tmux/tmux.h"

namespace qo::cmd {
namespace {

// Runs the built binary in a tmux pane against a fake Space with two groups, inside a sandbox
// whose home holds a qo config and a local kubeconfig. The tests judge the result by the screen
// and by the files left in that home.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro supplies the local `tmux`, kept in the fixture because Browse needs it after SetUp
    // has returned.
    QO_REQUIRE_PEER(tmux, "tmux");
    tmux_ = tmux;
    ASSERT_TRUE(space_.Start());
    ASSERT_TRUE(space_.AddGroup("empty"));
    ASSERT_TRUE(space_.AddGroup("team"));
    ASSERT_TRUE(space_.AddControlPlane("team", "ctp1"));
    profile::Profile p;
    p.Type = "disconnected";
    auto kc = kubeconfig::Load(space_.Kubeconfig("spacectx"));
    ASSERT_TRUE(kc) << kc.error().Message();
    p.SpaceKubeconfig = *kc;
    config::Config cfg;
    ASSERT_TRUE(cfg.AddOrUpdateMorvaneProfile("disc", p));
    // Makes the disconnected profile the default, so `qo ctx` picks it up without a profile flag.
    cfg.Morvane.Default = "disc";
    auto text = config::Encode(cfg);
    ASSERT_TRUE(text) << text.error().Message();
    sb_.WriteFile("home/.qo/config.json", *text);
    sb_.WriteFile("home/.kube/config", local_kubeconfig_);
  }

  std::unique_ptr<tmux::Pane> Browse() {
    auto pane = tmux::Pane::Start(tmux_, {cmdtest::QoBinary(), "ctx"}, sb_.Env(), 100, 30);
    EXPECT_TRUE(pane) << pane.error().Message();
    // ASSERT macros cannot be used in a function that returns a value, so a failed start yields
    // null and each test stops on its own ASSERT_NE.
    return pane ? std::move(*pane) : nullptr;
  }
  // Empty once the screen shows `text`, else the screen.
  static std::string WaitFor(const tmux::Pane& pane, const std::string& text) {
    // Returning the screen instead of false lets the caller's comparison with "" print what was
    // really shown.
    return pane.WaitFor(text, std::chrono::seconds(30)) ? "" : "screen:\n" + pane.Screen();
  }
  // The two bracketed results keep a broken config and a missing profile apart from a profile
  // whose path is simply empty.
  std::string StoredPath() {
    auto cfg = config::Parse(sb_.ReadFile("home/.qo/config.json").value_or(""));
    if (!cfg) return "<bad config>";
    auto p = cfg->GetMorvaneProfile("disc");
    return p ? p->CurrentKubeContext : "<none>";
  }

  // Written to the sandbox unchanged, so a test can compare the file with it byte for byte. Its
  // current context is `kind`.
  const std::string local_kubeconfig_ =
      "apiVersion: v1\nkind: Config\nclusters:\n- name: kind\n  cluster: {server: 'https://127.0.0.1:1'}\n"
      "contexts:\n- name: kind\n  context: {cluster: kind, user: kind}\ncurrent-context: kind\n"
      "users:\n- name: kind\n  user: {token: x}\n";
  std::string tmux_;
  fakekube::FakeSpace space_{{.token = "space-token"}};
  cmdtest::Sandbox sb_;
};

TEST_F(BrowserTest, MovesEntersAGroupAndSwitchesWithQ) {
  auto pane = Browse();
  ASSERT_NE(pane, nullptr);
  // The closing quote is part of the match, so the text of a group, "spacectx/team", does not
  // satisfy it.
  ASSERT_EQ(WaitFor(*pane, "Switch context to \"spacectx\""), "");
  std::string screen = pane->Screen();
  EXPECT_NE(screen.find("disconnected/spacectx"), std::string::npos) << screen;
  EXPECT_NE(screen.find("[group] empty"), std::string::npos) << screen;
  EXPECT_NE(screen.find("q/f10 switch context & quit"), std::string::npos) << screen;
  // A single Down counts on `team` following the entry the cursor starts on; another group in
  // SetUp could change what Enter opens.
  pane->Press("Down");
  pane->Press("Enter");
  // Also needed for the next key: q is ignored while the navigation still runs, so typing it
  // earlier could lose it.
  ASSERT_EQ(WaitFor(*pane, "Switch context to \"spacectx/team\""), "");
  screen = pane->Screen();
  EXPECT_NE(screen.find("[controlplane] ctp1"), std::string::npos) << screen;
  EXPECT_NE(screen.find("[groups] .."), std::string::npos) << screen;
  pane->Type("q");
  ASSERT_EQ(pane->WaitExit(std::chrono::seconds(30)), 0) << pane->Screen();
  screen = pane->Screen();
  EXPECT_NE(screen.find("Switched kubeconfig context to: Morvane disconnected/spacectx/team"), std::string::npos)
      << screen;
  auto written = kubeconfig::Load(sb_.ReadFile("home/.kube/config").value_or(""));
  ASSERT_TRUE(written) << written.error().Message();
  // No --context was given, so the new context takes the flag's default name, and its namespace is
  // the group entered.
  EXPECT_EQ(written->current_context, "morvane");
  EXPECT_EQ(written->contexts.at("morvane").namespace_, "team");
  EXPECT_EQ(StoredPath(), "disconnected/spacectx/team");
  // The context that was current before the switch is remembered here.
  EXPECT_EQ(sb_.ReadFile("home/.kube/kubectx").value_or(""), "kind");
}

TEST_F(BrowserTest, BackAndEscapeChangeNothing) {
  auto pane = Browse();
  ASSERT_NE(pane, nullptr);
  ASSERT_EQ(WaitFor(*pane, "Switch context to \"spacectx\""), "");
  pane->Press("Down");
  pane->Press("Enter");
  ASSERT_EQ(WaitFor(*pane, "Switch context to \"spacectx/team\""), "");
  pane->Press("Left");
  // Proves that the parent's list is back, since this quoted text does not occur in the group's
  // entry.
  ASSERT_EQ(WaitFor(*pane, "Switch context to \"spacectx\""), "");
  pane->Press("Escape");
  ASSERT_EQ(pane->WaitExit(std::chrono::seconds(30)), 0) << pane->Screen();
  EXPECT_EQ(pane->Screen().find("Switched"), std::string::npos) << pane->Screen();
  EXPECT_EQ(sb_.ReadFile("home/.kube/config").value_or(""), local_kubeconfig_);
  EXPECT_EQ(StoredPath(), "");
  EXPECT_FALSE(sb_.ReadFile("home/.kube/kubectx"));
}

}  // namespace
}  // namespace qo::cmd
