/*
 * Drives a whole screen without a terminal: keys go in through the application's key handling, and
 * results are read from the model or from the text of an off-screen frame. The fixture replaces
 * polling, fetching, parsing and the clock with local functions, and does the first poll itself
 * instead of calling Run, so no threads or UI loop are involved. Only the last test calls Run,
 * with a poll that fails.
 */
#include "internal/trace/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/termui/dialogs.h"
#include "internal/trace/trace_fixture.h"

namespace qo::trace {
namespace {

using namespace std::chrono_literals;
using testfixture::Answer;
using testfixture::At;

// Builds the key for a typed character without Alt; the screen ignores characters typed with Alt
// as shortcuts.
term::Key Rune(char32_t r) { return {term::KeyType::kRune, r, false}; }
term::Key KeyOf(term::KeyType t) { return {t, 0, false}; }

// The callbacks given to the screen capture this fixture's address, so it must stay in place while
// the screen is in use.
struct ScreenFixture {
  // Stands still unless a test changes it, which lets time travel be compared exactly.
  Time now = At("10:00:00");
  std::vector<std::pair<GroupKindNames, CategoryNames>> polled;
  std::vector<std::string> fetched;
  // Read at each fetch, so a test can swap in a failure between two presses of F3.
  Result<json::Value> fetch_result = json::Value{{"kind", "ConfigMap"}, {"apiVersion", "v1"}};
  std::unique_ptr<Screen> screen;

  ScreenFixture() {
    Screen::Options o;
    o.now = [this] { return now; };
    screen = std::make_unique<Screen>(
        "morvane trace", std::vector<std::string>{"configmaps"}, GroupKindNames{}, CategoryNames{{"configmaps", {}}},
        [this](const ctx::Ctx&, const GroupKindNames& gk,
               const CategoryNames& c) -> Result<std::vector<v1alpha2::QueryResponseObject>> {
          polled.emplace_back(gk, c);
          return std::vector<v1alpha2::QueryResponseObject>{Answer("a", "v1", "ConfigMap", "ns", "a").Build()};
        },
        [this](const ctx::Ctx&, const std::string& id) -> Result<json::Value> {
          fetched.push_back(id);
          return fetch_result;
        },
        [](const std::vector<std::string>& args) -> Result<std::pair<GroupKindNames, CategoryNames>> {
          // The word "bad" stands for any argument the parser refuses. Otherwise the first
          // argument becomes a category and the rest is ignored.
          if (args[0] == "bad") return Fail("resource may not be specified by version");
          return std::pair<GroupKindNames, CategoryNames>{{}, {{args[0], {}}}};
        },
        o);
    // Merges one ConfigMap, so the tree has a resource before the test body starts.
    EXPECT_TRUE(screen->FirstPoll(ctx::Background()));
  }
  // Goes through the application, so the current root and focus decide who receives the key, as
  // with a dialog open.
  void Press(const term::Key& k) { screen->app().HandleKey(k); }
  // Drawing also lays the widgets out, which some tests need before they press a key.
  std::string Draw() {
    tui::Screen s(120, 30);
    screen->app().DrawOn(s);
    return s.Text();
  }
};

TEST(TraceScreen, TimeScaleSteps) {
  ScreenFixture f;
  auto& tl = f.screen->model().time_line;
  f.Press(Rune(U't'));
  EXPECT_EQ(tl.scale, 10s) << "nothing shorter than 10 s";
  // The six scales are five steps apart from end to end, so the sixth press checks that the
  // longest one holds.
  for (int i = 0; i < 6; ++i) f.Press(Rune(U'T'));
  EXPECT_EQ(tl.scale, 30min) << "nothing longer than 30 min";
  f.Press(Rune(U't'));
  EXPECT_EQ(tl.scale, 15min);
}

TEST(TraceScreen, TimeTravelReturnsToLivePastThePresent) {
  ScreenFixture f;
  auto& tl = f.screen->model().time_line;
  // At the 10 s scale each press moves 1 s, so three presses give now minus 3 s.
  for (int i = 0; i < 3; ++i) f.Press(KeyOf(term::KeyType::kLeft));
  EXPECT_EQ(tl.fixed_time, f.now - 3s);
  EXPECT_EQ(f.Draw().find("Now"), std::string::npos);
  f.Press(KeyOf(term::KeyType::kRight));
  EXPECT_EQ(tl.fixed_time, f.now - 2s);
  f.Press(KeyOf(term::KeyType::kRight));
  f.Press(KeyOf(term::KeyType::kRight));
  EXPECT_EQ(tl.fixed_time, f.now) << "the present itself is still fixed";
  f.Press(KeyOf(term::KeyType::kRight));
  EXPECT_EQ(tl.fixed_time, kZeroTime) << "past the present: live again";
  EXPECT_NE(f.Draw().find("Now"), std::string::npos);
  // Leaves live mode again, so that End has something to reset.
  f.Press(KeyOf(term::KeyType::kLeft));
  f.Press(KeyOf(term::KeyType::kEnd));
  EXPECT_EQ(tl.fixed_time, kZeroTime);
}

TEST(TraceScreen, ZoomEscapeAndFunctionKeys) {
  ScreenFixture f;
  f.Press(Rune(U'f'));
  EXPECT_TRUE(f.screen->model().zoomed);
  std::string zoomed = f.Draw();
  EXPECT_NE(zoomed.find("Zoomed"), std::string::npos);
  // The title of the status column must disappear while the time line covers it.
  EXPECT_EQ(zoomed.find("Progress"), std::string::npos);
  f.Press(KeyOf(term::KeyType::kEscape));
  EXPECT_FALSE(f.screen->model().zoomed);
  f.Press(Rune(U'2'));
  EXPECT_EQ(f.Draw().find("TYPES"), std::string::npos) << "the Esc that unzoomed armed nothing";
  // Now the screen is not zoomed and leaves Esc unused, which lets the following 2 complete F2.
  f.Press(KeyOf(term::KeyType::kEscape));
  f.Press(Rune(U'2'));
  EXPECT_NE(f.Draw().find("TYPES"), std::string::npos) << "Esc then 2 is F2";
}

TEST(TraceScreen, TypesDialogReplacesTheTracedTypes) {
  ScreenFixture f;
  f.Press(KeyOf(term::KeyType::kF2));
  EXPECT_NE(f.Draw().find("Kind: configmaps"), std::string::npos);
  f.Press(KeyOf(term::KeyType::kEnd));
  // Ten backspaces remove the ten letters of "configmaps".
  for (int i = 0; i < 10; ++i) f.Press(KeyOf(term::KeyType::kBackspace));
  // Two blanks are trimmed to nothing, which must be refused like an empty field.
  for (char32_t c : std::u32string(U"  ")) f.Press(term::Key{term::KeyType::kSpace, c, false});
  f.Press(KeyOf(term::KeyType::kEnter));
  ASSERT_TRUE(f.screen->model().top_level.GetError());
  EXPECT_EQ(f.screen->model().top_level.GetError()->Message(), "No resources specified");
  EXPECT_NE(f.Draw().find("TYPES"), std::string::npos) << "the dialog stays";
  // The blanks are still in the field, so the input is "  bad" and reaches the parser trimmed.
  for (char32_t c : std::u32string(U"bad")) f.Press(Rune(c));
  f.Press(KeyOf(term::KeyType::kEnter));
  EXPECT_EQ(f.screen->model().top_level.GetError()->Message(), "resource may not be specified by version");
  // More presses than the five characters left; the surplus must do no harm.
  for (int i = 0; i < 10; ++i) f.Press(KeyOf(term::KeyType::kBackspace));
  for (char32_t c : std::u32string(U"vpcs default")) f.Press(c == U' ' ? KeyOf(term::KeyType::kSpace) : Rune(c));
  f.Press(KeyOf(term::KeyType::kEnter));
  EXPECT_EQ(f.Draw().find("TYPES"), std::string::npos);
  // The model keeps the typed words as split at the blank, and the next dialog would start from
  // them.
  EXPECT_EQ(*f.screen->model().Resources(), (std::vector<std::string>{"vpcs", "default"}));
  EXPECT_EQ(f.screen->model().GetCategoryNames()->count("vpcs"), 1u);
}

TEST(TraceScreen, YamlViewAndFetchFailure) {
  ScreenFixture f;
  f.Draw();  // lays the tree out: the first resource becomes current
  f.Press(KeyOf(term::KeyType::kF3));
  ASSERT_EQ(f.fetched, std::vector<std::string>{"a"});
  std::string yaml = f.Draw();
  // The title joins the kind, namespace and name with the control plane that the Answer fixture
  // sets.
  EXPECT_NE(yaml.find("ConfigMap ns/a in ControlPlane team/ctp1"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("kind: ConfigMap"), std::string::npos) << yaml;
  // Closing the view must restore the main screen with its key help and put the focus back on the
  // tree, since F3 is pressed again below.
  f.Press(KeyOf(term::KeyType::kEscape));
  EXPECT_NE(f.Draw().find("F1 Help"), std::string::npos);

  f.fetch_result = Fail("not found Object: a");
  f.Press(KeyOf(term::KeyType::kF3));
  std::string screen = f.Draw();
  EXPECT_NE(screen.find(" Error: not found Object: a"), std::string::npos) << screen;
  // After a failed fetch the main screen stays, with the error on it and no YAML title.
  EXPECT_EQ(screen.find("in ControlPlane"), std::string::npos);
}

// The fetch and parse functions can be null here because Run returns before any key could call
// them.
TEST(TraceScreen, FirstPollFailureEndsTheRunBeforeDrawing) {
  Screen screen(
      "t", {"x"}, {}, {},
      [](const ctx::Ctx&, const GroupKindNames&, const CategoryNames&)
          -> Result<std::vector<v1alpha2::QueryResponseObject>> { return Fail("*resource.SpaceQuery request failed: x"); },
      nullptr, nullptr);
  Status st = screen.Run(ctx::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "*resource.SpaceQuery request failed: x");
  EXPECT_EQ(screen.app().FramesWritten(), 0u);
}

}  // namespace
}  // namespace qo::trace
