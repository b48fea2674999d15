// The trace screen as a person sees it: tmux runs `qo alpha trace` against a
// Space whose control plane holds a composite with three levels of composed
// resources; the test reads the screen, presses keys and changes conditions
// in the control plane while the screen polls.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sdk/apis/meta/meta.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakekube/query.h"
#include "testing/fakekube/space.h"
#include "testing/peer/peer.h"
#include "testing/tmux/tmux.h"

namespace qo::cmd::tracecmd {
namespace {

using namespace std::chrono_literals;

// "2024-05-01T10:00:00Z"-style text of now minus `ago`.
std::string Ago(std::chrono::seconds ago) {
  // Cut down to whole seconds, since only a count of seconds goes into the time text.
  auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - ago);
  return meta::Time::Unix(t.time_since_epoch().count()).String();
}

// The two status conditions of a resource. Only Synced follows the arguments; Ready is True in
// either case, so Conditions("False", ...) gives a resource that is ready but not synced. Both
// carry the same transition time, and an empty message leaves the key out altogether.
json::Value Conditions(const std::string& synced, const std::string& since, const std::string& message = "") {
  json::Value s = {{"type", "Synced"}, {"status", synced}, {"lastTransitionTime", since}, {"reason", "Test"}};
  if (!message.empty()) s["message"] = message;
  json::Value r = {{"type", "Ready"}, {"status", "True"}, {"lastTransitionTime", since}, {"reason", "Available"}};
  return json::Value::array({s, r});
}

// One entry of a composite's spec.resourceRefs, the list that links a parent to its children.
json::Value Ref(const std::string& api_version, const std::string& kind, const std::string& name) {
  return {{"apiVersion", api_version}, {"kind", kind}, {"name", name}};
}

// Each test gets a fresh fake Space with the group "team" and the control plane "ctp1" in it. The
// control plane holds one tree: net, below it vpc, below that subnets, and below that the two
// leaves sub-a and sub-b. The program under test finds the Space through the kubeconfig in the
// sandbox's home directory.
class TraceScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Start());
    fakekube::ServeQueryAPI(space_);
    ASSERT_TRUE(space_.AddGroup("team"));
    auto ctp = space_.AddControlPlane("team", "ctp1");
    ASSERT_TRUE(ctp) << ctp.error().Message();
    ctp_ = *ctp;
    auto type = [](std::string group, std::string resource, std::string kind, std::vector<std::string> cats) {
      fakekube::ResourceType t;
      t.gvr = {std::move(group), "v1", std::move(resource)};
      t.kind = std::move(kind);
      t.namespaced = false;
      t.categories = std::move(cats);
      t.builtin = false;
      return t;
    };
    // All four kinds are cluster-scoped, which is why the objects below have no namespace and the
    // later Mutate call passes an empty one. The tests name the plural forms, such as "xnetworks",
    // on the command line.
    ctp_->Register(type("example.org", "xnetworks", "XNetwork", {"composite"}));
    ctp_->Register(type("example.org", "xvpcs", "XVPC", {"composite"}));
    ctp_->Register(type("example.org", "xsubnetgroups", "XSubnetGroup", {"composite"}));
    ctp_->Register(type("ec2.example.org", "subnets", "Subnet", {"managed"}));
    // One minute in the past, so the time line already has a stretch of synced and ready history
    // when a test changes a condition.
    std::string since = Ago(60s);
    // Stores one object whose conditions are both True since a minute ago. Null refs leave out the
    // whole spec, which makes the object a leaf.
    auto put = [&](const std::string& av, const std::string& kind, const std::string& name, json::Value refs) {
      json::Value o = {{"apiVersion", av}, {"kind", kind}, {"metadata", {{"name", name}, {"creationTimestamp", since}}}};
      if (!refs.is_null()) o["spec"]["resourceRefs"] = std::move(refs);
      o["status"]["conditions"] = Conditions("True", since);
      auto r = ctp_->Restore(std::move(o));
      ASSERT_TRUE(r) << r.error().Message();
    };
    // The links run from parent to child by apiVersion, kind and name. These texts must match the
    // objects stored below exactly, or the tree breaks off at that point.
    put("example.org/v1", "XNetwork", "net", json::Value::array({Ref("example.org/v1", "XVPC", "vpc")}));
    put("example.org/v1", "XVPC", "vpc", json::Value::array({Ref("example.org/v1", "XSubnetGroup", "subnets")}));
    put("example.org/v1", "XSubnetGroup", "subnets",
        json::Value::array({Ref("ec2.example.org/v1", "Subnet", "sub-a"), Ref("ec2.example.org/v1", "Subnet", "sub-b")}));
    put("ec2.example.org/v1", "Subnet", "sub-a", nullptr);
    put("ec2.example.org/v1", "Subnet", "sub-b", nullptr);
    sb_.WriteFile("home/.kube/config", space_.Kubeconfig("space"));
  }

  // Runs the trace command in a tmux pane with the sandbox's environment. COLORTERM asks for
  // 24-bit colours, which the colour checks rely on. When the pane can't start, the failure is
  // recorded and null comes back, so callers assert on the result before they use it.
  std::unique_ptr<tmux::Pane> Start(const std::string& tmux, std::vector<std::string> args) {
    std::vector<std::string> argv = {cmdtest::QoBinary(), "alpha", "trace"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = sb_.Env();
    env["COLORTERM"] = "truecolor";
    auto pane = tmux::Pane::Start(tmux, argv, env, 200, 40);
    EXPECT_TRUE(pane) << pane.error().Message();
    return pane ? std::move(*pane) : nullptr;
  }

  // The screen line holding `text`; empty when none does.
  static std::string LineWith(const std::string& screen, const std::string& text) {
    // Only the first match counts. In "a\nbc\nd" the text "c" is at 3, the line break before it at
    // 1 and the one after it at 4, so the result is "bc". A match in the first line starts at 0,
    // and one in the last line runs to the end of the screen.
    size_t at = screen.find(text);
    if (at == std::string::npos) return "";
    size_t start = screen.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = screen.find('\n', at);
    return screen.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }

  // ctp_ points at the control plane that SetUp adds to space_ and is null until then; tests
  // change resources through it while the program polls.
  fakekube::FakeSpace space_;
  fakekube::FakeKube* ctp_ = nullptr;
  cmdtest::Sandbox sb_;
};

// Follows one resource from synced to not synced: first the tree and its colours are checked as
// stored, then sub-a's conditions change in the control plane, and the screen must show this
// without a key being pressed.
TEST_F(TraceScreen, TreeOfThreeLevelsAndAConditionChangeAtTheNextPoll) {
  QO_REQUIRE_PEER(tmux, "tmux");
  auto pane = Start(tmux, {"xnetworks", "-g", "team", "-c", "ctp1"});
  ASSERT_TRUE(pane);
  // The whole tree with the first poll's conditions, in a whole frame: a
  // slow machine may draw the tree a frame before its status columns, and
  // a frame's lines one after another.
  auto screen = pane->WaitUntil(
      [](const std::string& s) {
        return s.find("Subnet sub-b") != std::string::npos && LineWith(s, "Subnet sub-a").find(" True ") != std::string::npos &&
               s.find("F1 Help") != std::string::npos && s.find("── Progress ──") != std::string::npos;
      },
      30s);
  ASSERT_TRUE(screen) << pane->Screen();
  // The tree, one level deeper per line, with its connecting lines.
  EXPECT_NE(LineWith(*screen, "XNetwork net").find("│XNetwork net"), std::string::npos) << *screen;
  EXPECT_NE(LineWith(*screen, "XVPC vpc").find("│└─XVPC vpc"), std::string::npos) << *screen;
  EXPECT_NE(LineWith(*screen, "XSubnetGroup").find("│  └─XSubnetGroup subnets"), std::string::npos) << *screen;
  // sub-a has a sibling below it and so gets the branching connector; sub-b is the last child and
  // gets the closing one.
  EXPECT_NE(LineWith(*screen, "Subnet sub-a").find("│    ├─Subnet sub-a"), std::string::npos) << *screen;
  EXPECT_NE(LineWith(*screen, "Subnet sub-b").find("│    └─Subnet sub-b"), std::string::npos) << *screen;
  EXPECT_NE(screen->find("── Progress ── Synced Ready  Message"), std::string::npos) << *screen;
  EXPECT_NE(screen->find("F1 Help"), std::string::npos) << *screen;
  EXPECT_NE(LineWith(*screen, "Subnet sub-a").find(" True "), std::string::npos) << *screen;
  // Background colours as they appear in the terminal's escape sequences: 48;2 followed by red,
  // green and blue in decimal, so 0c 75 68 reads 12;117;104. They can be found only in a styled
  // capture, not in the plain screen text.
  const std::string synced_ready = "48;2;12;117;104";  // #0c7568
  const std::string not_synced = "48;2;128;80;86";     // #805056
  // The last argument asks for the styled text. On a timeout the fresh capture below takes the
  // result's place, so a failing check prints the line as it really looks.
  auto first_styled = pane->WaitUntil(
      [&](const std::string& s) { return LineWith(s, "sub-a").find(synced_ready) != std::string::npos; }, 10s, true);
  std::string styled = LineWith(first_styled.value_or(pane->StyledScreen()), "sub-a");
  EXPECT_NE(styled.find(synced_ready), std::string::npos) << styled;
  // Without this check, finding the same colour after the change would not prove that the change
  // brought it.
  EXPECT_EQ(styled.find(not_synced), std::string::npos) << styled;

  // Replaces both conditions at once with a transition time of now. Ready stays True, so the line
  // turns to "not synced" because of Synced alone.
  auto changed = ctp_->Mutate({"ec2.example.org", "v1", "subnets"}, "", "sub-a", [](json::Value& o) {
    o["status"]["conditions"] = Conditions("False", Ago(0s), "quota exceeded");
  });
  ASSERT_TRUE(changed) << changed.error().Message();
  screen = pane->WaitUntil(
      [](const std::string& s) {
        // The message may be anywhere on the screen, but "False" must be in sub-a's own line, as
        // another resource's status would prove nothing.
        return s.find("quota exceeded") != std::string::npos && LineWith(s, "Subnet sub-a").find("False") != std::string::npos;
      },
      10s);
  ASSERT_TRUE(screen) << pane->Screen();
  // The time line's right edge of that line now shows "not synced" (drawn
  // with the poll that brought the change, or the frame after it).
  auto styled_screen = pane->WaitUntil(
      [&](const std::string& s) { return LineWith(s, "sub-a").find(not_synced) != std::string::npos; }, 10s, true);
  styled = LineWith(styled_screen.value_or(pane->StyledScreen()), "sub-a");
  EXPECT_NE(styled.find(not_synced), std::string::npos) << styled;
  EXPECT_NE(styled.find(synced_ready), std::string::npos) << "the history before the change stays: " << styled;

  // F10 leaves at once, with no question asked, and counts as a normal end with status 0.
  pane->Press("F10");
  auto status = pane->WaitExit(10s);
  ASSERT_TRUE(status) << pane->Screen();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(pane->Screen().find("F1 Help"), std::string::npos) << "the normal screen is back:\n" << pane->Screen();
}

// Walks through the keys in one session, so each step starts from the state the one before it
// left: the End key that returns to "Now" also chooses the resource the YAML view opens. A step
// put in between must leave the main view as it found it.
TEST_F(TraceScreen, KeysAndDialogs) {
  QO_REQUIRE_PEER(tmux, "tmux");
  auto pane = Start(tmux, {"xnetworks", "-g", "team"});
  ASSERT_TRUE(pane);
  // No control plane is named here, so the query covers the group, and the tree of ctp1 must still
  // be found. The long limit leaves room for program start and the first poll.
  ASSERT_TRUE(pane->WaitFor("Subnet sub-b", 30s)) << pane->Screen();

  // Zoom: the time line takes the status column's place.
  pane->Type("f");
  auto screen = pane->WaitFor("Zoomed", 5s);
  ASSERT_TRUE(screen) << pane->Screen();
  EXPECT_EQ(screen->find("Progress"), std::string::npos) << *screen;
  pane->Press("Escape");
  ASSERT_TRUE(pane->WaitFor("Progress", 5s)) << pane->Screen();

  // Time scale and time travel.
  pane->Type("T");
  ASSERT_TRUE(pane->WaitFor("30s", 5s)) << pane->Screen();
  EXPECT_NE(pane->Screen().find("Now"), std::string::npos);
  pane->Press("Left");
  screen = pane->WaitFor(">", 5s);
  ASSERT_TRUE(screen);
  // The result is dropped on purpose: this only gives the redraw up to two seconds, and the check
  // after it decides.
  pane->WaitUntil([](const std::string& s) { return s.find("Now") == std::string::npos; }, 2s);
  EXPECT_EQ(pane->Screen().find("Now"), std::string::npos) << "a fixed time shows no \"Now\"";
  pane->Press("End");
  ASSERT_TRUE(pane->WaitFor("Now", 5s)) << pane->Screen();

  // The YAML view of the current resource, and back.
  pane->Press("F3");
  // This text belongs to the YAML view alone, so seeing it means the resource has been fetched and
  // drawn.
  screen = pane->WaitFor("in ControlPlane", 10s);
  ASSERT_TRUE(screen) << pane->Screen();
  // End moved the current line to the last resource.
  EXPECT_NE(screen->find("Subnet /sub-b"), std::string::npos) << *screen;
  EXPECT_NE(screen->find("apiVersion: ec2.example.org/v1"), std::string::npos) << *screen;
  EXPECT_EQ(screen->find("managedFields"), std::string::npos) << *screen;
  pane->Press("Escape");
  ASSERT_TRUE(pane->WaitFor("F1 Help", 5s)) << pane->Screen();

  // The types dialog through Esc and 2: blanks are refused, a type list
  // is traced from the next poll on.
  pane->Press("Escape");
  // Esc and the digit must reach the program as two reads (together they
  // read as Alt+2).
  std::this_thread::sleep_for(100ms);
  pane->Type("2");
  screen = pane->WaitFor("TYPES", 5s);
  ASSERT_TRUE(screen) << pane->Screen();
  // The dialog opens with the types now being traced, here those from the command line.
  EXPECT_NE(screen->find("Kind: xnetworks"), std::string::npos) << *screen;
  EXPECT_NE(screen->find("Format: TYPE[.GROUP][,TYPE[.GROUP]...]"), std::string::npos) << *screen;
  // Ctrl-U empties the input first; otherwise the blanks would be added to "xnetworks" and the
  // text would still be a valid type.
  pane->Press("C-u");
  pane->Type("   ");
  pane->Press("Enter");
  ASSERT_TRUE(pane->WaitFor("No resources specified", 5s)) << pane->Screen();
  EXPECT_NE(pane->Screen().find("TYPES"), std::string::npos) << "the dialog stays";
  pane->Press("C-u");
  // A type and a name in one text, split at the blank just as two arguments would be. It narrows
  // the trace to a single leaf, so both the old root and the sibling sub-a have to go.
  pane->Type("subnets sub-b");
  pane->Press("Enter");
  // The old tree stays until a poll with the new types has come in, so its root's absence is the
  // sign to wait for.
  pane->WaitUntil([](const std::string& s) { return s.find("XNetwork net") == std::string::npos; }, 10s);
  screen = pane->Screen();
  EXPECT_EQ(screen->find("XNetwork net"), std::string::npos) << *screen;
  // sub-b is now a root itself, so its name follows the border with no connector, although it was
  // at the fourth level before.
  EXPECT_NE(LineWith(*screen, "Subnet sub-b").find("│Subnet sub-b"), std::string::npos) << *screen;
  EXPECT_EQ(screen->find("sub-a"), std::string::npos) << *screen;

  // The quit question: Cancel returns, OK ends.
  pane->Type("q");
  ASSERT_TRUE(pane->WaitFor("Do you want to quit?", 5s)) << pane->Screen();
  // OK has the focus when the question opens. Tab moves it to Cancel, so this Enter returns to the
  // view, while the Enter after the second "q" quits.
  pane->Press("Tab");
  pane->Press("Enter");
  pane->WaitUntil([](const std::string& s) { return s.find("QUIT") == std::string::npos; }, 2s);
  EXPECT_EQ(pane->Screen().find("QUIT"), std::string::npos) << pane->Screen();
  pane->Type("q");
  ASSERT_TRUE(pane->WaitFor("Do you want to quit?", 5s)) << pane->Screen();
  pane->Press("Enter");
  auto status = pane->WaitExit(10s);
  ASSERT_TRUE(status) << pane->Screen();
  EXPECT_EQ(*status, 0);
}

// Covers the two ways out other than a normal quit: an interrupt while the screen is up, which
// must give the terminal back, and errors found before the screen is drawn, which must arrive as
// plain text.
TEST_F(TraceScreen, InterruptRestoresTheTerminalAndBadInputFailsFirst) {
  QO_REQUIRE_PEER(tmux, "tmux");
  auto pane = Start(tmux, {"xnetworks", "-g", "team"});
  ASSERT_TRUE(pane);
  ASSERT_TRUE(pane->WaitFor("Subnet sub-b", 30s)) << pane->Screen();
  pane->Press("C-c");
  // The program only has to end here; no particular exit status is required after an interrupt.
  auto status = pane->WaitExit(10s);
  ASSERT_TRUE(status) << pane->Screen();
  EXPECT_EQ(pane->Screen().find("F1 Help"), std::string::npos) << pane->Screen();
  // The terminal is back in line mode: the shell's echo of typed text works.
  pane->Type("typed");
  ASSERT_TRUE(pane->WaitFor("typed", 5s)) << pane->Screen();

  // A Space that does not answer.
  std::string kubeconfig = space_.Kubeconfig("space");
  std::string host = space_.Host();
  // Swaps the Space's host for port 1 on the local machine, where normally nothing listens, so the
  // connection fails quickly. The host must occur in the text, since replace throws when find
  // returned npos.
  kubeconfig.replace(kubeconfig.find(host), host.size(), "127.0.0.1:1");
  auto unreachable = sb_.WriteFile("unreachable.kubeconfig", kubeconfig);
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string error;
  };
  // The first two cases fail in ParseTypes, before any query is sent: "buckets.v1" has a version
  // where a group belongs, and "bucket a/b" mixes the TYPE NAME form with TYPE/NAME. The third has
  // valid types and gets as far as the first poll.
  std::vector<Case> cases = {
      {"version in the group", {"buckets.v1"}, "qo: error: resource may not be specified by version\n"},
      {"mixed forms", {"bucket", "a/b"}, "there is no need to specify a resource type"},
      {"first poll fails", {"xnetworks", "-g", "team", "--kubeconfig", unreachable.string()},
       "qo: error: *resource.GroupQuery request failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"alpha", "trace"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Runs without tmux, so standard output and standard error can be checked apart from each
    // other.
    auto r = sb_.Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find(c.error), std::string::npos) << r.stderr_text;
    // Empty output shows that not even a part of the screen was drawn before the error.
    EXPECT_EQ(r.stdout_text, "");
  }
}

}  // namespace
}  // namespace qo::cmd::tracecmd
