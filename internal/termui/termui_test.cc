/*
 * Tests the error holder, the frame and the dialogs without a terminal: keys go in through
 * Application::HandleKey, and the drawn result is read back from an in-memory Screen. The frame
 * and modal tests share a fixture whose delegate logs the keys it is offered, while the error
 * expiry test runs on a hand-moved clock. Focus carries over from one key to the next, so the
 * order of the key presses matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/termui/dialogs.h"
#include "internal/termui/error_holder.h"
#include "internal/termui/frame.h"
#include "lib/tui/text_view.h"

namespace qo::termui {
namespace {

using namespace std::chrono_literals;

term::Key Rune(char32_t r, bool alt = false) { return {term::KeyType::kRune, r, alt}; }
term::Key KeyOf(term::KeyType t) { return {t, 0, false}; }

TEST(ErrorHolder, ShowsTheErrorForThreeSeconds) {
  std::chrono::steady_clock::time_point now{};
  // The clock reads `now` by reference, so moving the variable moves the holder's time without
  // sleeping.
  ErrorHolder h([&] { return now; });
  EXPECT_FALSE(h.GetError());
  h.SetError(std::nullopt);
  EXPECT_FALSE(h.GetError());
  now += 10s;
  h.SetError(Error(" Error: boom "));
  // 2.9 s after setting is inside the 3 s window; the further 200 ms make 3.1 s, which is outside.
  now += 2900ms;
  ASSERT_TRUE(h.GetError());
  EXPECT_EQ(h.GetError()->Message(), " Error: boom ");
  now += 200ms;
  EXPECT_FALSE(h.GetError());
  h.SetError(Error(" Error: again "));
  EXPECT_TRUE(h.GetError()) << "setting it again shows it again";
}

// A frame over a grid of two text cells, as a program would build it.
struct FrameFixture {
  tui::Application app;
  std::shared_ptr<tui::Grid> grid = std::make_shared<tui::Grid>();
  std::shared_ptr<tui::TextView> left = std::make_shared<tui::TextView>();
  std::shared_ptr<tui::TextView> right = std::make_shared<tui::TextView>();
  std::shared_ptr<TopLevel> frame;
  std::vector<std::string> delegated;

  FrameFixture() {
    grid->SetRows({0}).SetColumns({20, 0}).SetBorders(true);
    grid->AddItem(left, 0, 0, 1, 1, true).AddItem(right, 0, 1, 1, 1);
    frame = std::make_shared<TopLevel>("morvane trace", grid, &app);
    frame->SetDelegateInputHandler([this](const term::Key& k, const tui::SetFocusFn&) {
      // Logs the key as the frame passes it on, so Esc then 5 is logged as the Esc and then "f5".
      delegated.push_back(k.String());
      // Claiming F2 alone lets the other keys go on to the frame's own handling.
      return k.type == term::KeyType::kF2;
    });
    app.SetRoot(frame, true);
  }
  std::string Draw(int w, int h) {
    tui::Screen s(w, h);
    app.DrawOn(s);
    return s.Text();
  }
};

TEST(TopLevel, EscapeAndADigitIsAFunctionKey) {
  struct Case {
    std::string label;
    std::vector<term::Key> keys;
    std::string last_delegated;
    bool stopped;
  };
  // A letter uses up the prefix: after Esc and x, the 5 arrives as a plain digit. Alt+5 fails the
  // unmodified-digit test and is left as it is.
  std::vector<Case> cases = {
      {"Esc 5 is F5", {KeyOf(term::KeyType::kEscape), Rune(U'5')}, "f5", false},
      {"Esc 0 is F10 and stops", {KeyOf(term::KeyType::kEscape), Rune(U'0')}, "f10", true},
      {"F10 stops", {KeyOf(term::KeyType::kF10)}, "f10", true},
      {"a letter clears the prefix", {KeyOf(term::KeyType::kEscape), Rune(U'x'), Rune(U'5')}, "5", false},
      {"a modified digit passes unchanged", {KeyOf(term::KeyType::kEscape), Rune(U'5', true)}, "alt+5", false},
      {"a consumed key does not arm the prefix", {KeyOf(term::KeyType::kF2), Rune(U'3')}, "3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FrameFixture f;
    for (const auto& k : c.keys) f.app.HandleKey(k);
    ASSERT_FALSE(f.delegated.empty());
    // Earlier keys are logged too, so the last entry shows what became of the final key.
    EXPECT_EQ(f.delegated.back(), c.last_delegated);
    EXPECT_EQ(f.app.Stopped(), c.stopped);
  }
}

TEST(TopLevel, DrawsTitlesCommandBarAndErrorLine) {
  FrameFixture f;
  f.left->SetText("L");
  // GridTitle takes the column first: the first title sits on the right-hand cell, and column 5
  // holds no item.
  f.frame->SetTitles({GridTitle{1, 0, " Right ", nullptr, {}, tui::kAlignLeft},
                      GridTitle{5, 0, "nowhere", nullptr, {}, tui::kAlignLeft}});
  std::array<std::string, 10> commands{"Help", "Kind", "View", "", "", "", "", "", "", "Quit"};
  f.frame->SetCommands(commands);
  std::string screen = f.Draw(120, 5);
  std::vector<std::string> lines;
  // Splits at newlines and also takes a last line that has no newline after it.
  for (size_t s = 0, e; (e = screen.find('\n', s)) != std::string::npos || s < screen.size(); s = e + 1) {
    if (e == std::string::npos) e = screen.size();
    lines.push_back(screen.substr(s, e - s));
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find(" morvane trace "), std::string::npos) << screen;
  EXPECT_NE(lines[0].find("┬ Right ─"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("nowhere"), std::string::npos) << "a title without an item is not drawn";
  EXPECT_EQ(lines[4].substr(0, 7), "F1 Help");
  tui::Screen s(120, 5);
  f.app.DrawOn(s);
  std::string last = s.Line(4);
  // 120 / 10 gives 12 columns a slot, and the tenth starts at 9 * 12 = 108.
  EXPECT_EQ(last.substr(108, 7), "F10 Qui") << "each of the ten slots is a tenth of the width";
  EXPECT_EQ(s.GetContent(0, 4).style.bg, kCommandBarBackground);

  ErrorHolder holder;
  holder.SetError(Error(" Error: gone "));
  f.frame->SetError([&] { return holder.GetError(); });
  f.app.DrawOn(s);
  // The message is 13 columns wide; of the 107 left over, 53 go before it and 54 after.
  EXPECT_EQ(s.Line(4), std::string(53, ' ') + " Error: gone " + std::string(54, ' '));
  EXPECT_EQ(s.GetContent(0, 4).style.bg, kErrorBackground);
}

TEST(Dialogs, PlacementFollowsTheScreen) {
  tui::Application app;
  ConfirmDialog quit;
  quit.SetTitle("Quit").SetText("Do you want to quit?");
  quit.SetRect(0, 0, 100, 30);
  // Centred: (100 - 42) / 2 = 29 across and (30 - 8) / 2 = 11 down.
  EXPECT_EQ(quit.GetRect(), (tui::Rect{29, 11, 42, 8}));

  SimpleInputDialog types("buckets");
  types.SetDescription("Format: x");
  types.SetRect(0, 0, 100, 30);
  EXPECT_EQ(types.GetRect(), (tui::Rect{20, 10, 60, 10}));
  types.SetRect(0, 0, 50, 30);
  // Too narrow for the 60 columns, the screen makes the dialog shrink to 49 and start at the left
  // edge.
  EXPECT_EQ(types.GetRect(), (tui::Rect{0, 10, 49, 10}));
  SimpleInputDialog bare("");
  EXPECT_EQ(bare.Height(), 7);
}

TEST(Dialogs, QuitQuestionStopsOrReturns) {
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "OK" : "Cancel");
    FrameFixture f;
    f.frame->InteractiveQuit();
    auto modal = std::dynamic_pointer_cast<Modal>(f.app.GetRoot());
    ASSERT_TRUE(modal);
    std::string screen = f.Draw(100, 30);
    EXPECT_NE(screen.find("QUIT"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Do you want to quit?"), std::string::npos) << screen;
    // Display leaves the focus on OK, so one Tab is needed to wrap round to Cancel.
    if (!ok) f.app.HandleKey(KeyOf(term::KeyType::kTab));  // to "Cancel"
    f.app.HandleKey(KeyOf(term::KeyType::kEnter));
    EXPECT_EQ(f.app.Stopped(), ok);
    if (!ok) {
      EXPECT_EQ(f.app.GetRoot(), f.frame);
    }
  }
}

TEST(Dialogs, InputDialogSelectsCancelsAndCyclesFocus) {
  FrameFixture f;
  auto dialog = std::make_shared<SimpleInputDialog>("buckets");
  std::vector<std::string> selected;
  int cancelled = 0;
  dialog->SetTitle("types").SetLabel("Kind").SetDescription("Format: TYPE");
  dialog->SetSelectedFunc([&](const std::string& t) { selected.push_back(t); });
  dialog->SetCancelFunc([&] { ++cancelled; });
  dialog->Display();
  ShowModal(f.app, dialog);
  std::string screen = f.Draw(100, 30);
  EXPECT_NE(screen.find("TYPES"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Kind: buckets"), std::string::npos) << screen;
  f.app.HandleKey(Rune(U','));
  f.app.HandleKey(Rune(U'x'));
  f.app.HandleKey(KeyOf(term::KeyType::kEnter));
  // Selecting leaves the dialog open, since this callback only records the text; the steps below
  // go on using it.
  EXPECT_EQ(selected, std::vector<std::string>{"buckets,x"});
  f.app.HandleKey(KeyOf(term::KeyType::kTab));  // to "Cancel"
  f.app.HandleKey(KeyOf(term::KeyType::kTab));  // to "Enter"
  f.app.HandleKey(KeyOf(term::KeyType::kEnter));
  EXPECT_EQ(selected.size(), 2u) << "the Enter button selects";
  f.app.HandleKey(KeyOf(term::KeyType::kTab));  // back to the field
  f.app.HandleKey(Rune(U'y'));
  EXPECT_EQ(dialog->GetInputText(), "buckets,xy");
  f.app.HandleKey(KeyOf(term::KeyType::kEscape));
  // The modal puts the frame back as root and still passes Esc to the dialog, which is how the
  // cancel callback runs.
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(f.app.GetRoot(), f.frame) << "Esc returns to the screen below";
}

}  // namespace
}  // namespace qo::termui
