/*
 * Runs the spinner printers against an in-memory writer and checks what they leave behind. Plain
 * output is compared mostly as raw bytes, while pretty output is replayed through Screen, so that
 * redrawn frames collapse into the final picture. Tests that depend on frames pass a
 * ManualScheduler and wait for a pending tick before they advance it, which ties the frames to the
 * test's steps and not to the clock. Further tests cover stops from two threads, silent machine
 * formats and release of the terminal in mid-spin.
 */
#include "internal/qoterm/spinner.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/qoterm/printer.h"
#include "lib/ctx/scheduler.h"
#include "lib/term/ansi.h"
#include "lib/term/terminal.h"

namespace qo::qoterm {
namespace {

using async::EventStatusFailure;
using async::EventStatusStarted;
using async::EventStatusSuccess;

// Standard output is not a console here: no colour.
class SpinnerTest : public ::testing::Test {
 protected:
  term::FakeTerminal fake_;
  // Declared after fake_, which it is built from: members are destroyed in reverse order, so fake_
  // outlives it.
  term::ScopedTerminal scoped_{fake_};
};

// What a terminal would show after `raw`: applies line breaks, carriage
// returns, erase-line and cursor-up, and drops other escape sequences.
std::string Screen(std::string_view raw) {
  // Starts with one empty line so that lines[row] is valid before the first line break.
  std::vector<std::string> lines(1);
  size_t row = 0, col = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      // Scans for the byte that ends the sequence. For "\x1b[2K" j stops at 'K', which leaves "2"
      // in seq.
      size_t j = i + 2;
      while (j < raw.size() && !(raw[j] >= 0x40 && raw[j] <= 0x7e)) ++j;
      std::string_view seq = raw.substr(i + 2, j - i - 2);
      char final = raw[j];
      if (final == 'K' && seq == "2") lines[row].clear();
      // Moves up one row whatever count seq holds, and stays put on the top row.
      if (final == 'A' && row > 0) --row;
      // j is the sequence's final byte; the loop's own ++i steps past it.
      i = j;
      continue;
    }
    // Rows grow only past the last one, so a line break after a cursor-up goes back down over
    // existing lines and keeps their text.
    if (c == '\n') {
      ++row;
      col = 0;
      if (row >= lines.size()) lines.resize(row + 1);
      continue;
    }
    if (c == '\r') {
      col = 0;
      continue;
    }
    std::string& l = lines[row];
    // Overwrites in place, as a terminal does after a carriage return: "abc\rx" gives "xbc".
    // Columns are bytes here, so a character such as "✓" takes three of them.
    if (col < l.size()) {
      l.replace(col, 1, 1, c);
    } else {
      l.push_back(c);
    }
    ++col;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Trailing empty lines are gone by now, so output that was fully erased compares equal to "".
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::vector<async::Event> Events(std::initializer_list<std::pair<const char*, std::string_view>> list) {
  std::vector<async::Event> out;
  for (auto& [t, s] : list) out.push_back({t, std::string(s)});
  return out;
}

// The callback fails after it has sent its events, so each case also shows that its error comes
// back unchanged and that the events are printed in spite of it.
TEST_F(SpinnerTest, AsyncEventsPlainAndPretty) {
  struct Case {
    std::string name;
    std::vector<async::Event> events;
    std::string plain;
    std::string pretty_screen;
  };
  // In the first case the second success and the later start repeat what was already shown and add
  // nothing in plain mode, but the failure changes the outcome and prints "✗ build". Pretty mode
  // redraws the one line, so only the last mark remains. A success that was never started prints a
  // mark in plain mode and leaves nothing in pretty mode.
  std::vector<Case> cases = {
      {"repeated events collapse",
       Events({{"build", EventStatusStarted},
               {"build", EventStatusSuccess},
               {"build", EventStatusSuccess},
               {"build", EventStatusStarted},
               {"build", EventStatusFailure}}),
       "build...\n✓ build\n✗ build\n", "✗ build\n"},
      {"success without start", Events({{"push", EventStatusSuccess}}), "✓ push\n", ""},
      {"unknown status ignored", Events({{"a", "running"}}), "", ""},
      {"two starts of one title show one line",
       Events({{"a", EventStatusStarted}, {"a", EventStatusStarted}, {"b", EventStatusStarted},
               {"a", EventStatusSuccess}, {"b", EventStatusFailure}}),
       "a...\nb...\n✓ a\n✗ b\n", "✓ a\n✗ b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool pretty : {false, true}) {
      // A fresh writer and printer for each mode keep the titles seen in the plain run out of the
      // pretty one.
      auto out = std::make_shared<BufferWriter>();
      DefaultSpinnerPrinter sp(pretty, out);
      auto st = sp.WrapAsyncWithSuccessSpinners([&](async::EventChannel* ch) -> Status {
        for (const auto& e : c.events) async::SendEvent(ch, e.Text, e.Status);
        return Fail("boom");
      });
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "boom");
      if (pretty) {
        // The raw bytes are passed along as the failure message, since the screen alone does not
        // show which frames were drawn.
        EXPECT_EQ(Screen(out->Text()), c.pretty_screen) << out->Text();
      } else {
        EXPECT_EQ(out->Text(), c.plain);
      }
    }
  }
}

TEST_F(SpinnerTest, MoreEventsThanTheChannelHolds) {
  auto out = std::make_shared<BufferWriter>();
  DefaultSpinnerPrinter sp(false, out);
  auto st = sp.WrapAsyncWithSuccessSpinners([](async::EventChannel* ch) -> Status {
    // Only the end of the output is checked, so event 49 must be printed before the wrapper
    // returns, even though the callback ends right after sending it.
    for (int i = 0; i < 50; ++i) async::SendEvent(ch, std::to_string(i), EventStatusSuccess);
    return Ok();
  });
  ASSERT_TRUE(st);
  EXPECT_TRUE(out->Text().ends_with("✓ 49\n"));
}

TEST_F(SpinnerTest, SuccessSpinner) {
  struct Case {
    std::string name;
    bool pretty;
    bool logs;
    bool ok;
    std::string want_screen;
  };
  // Plain mode shows just the final mark with the updated title and drops the logs. Pretty mode
  // erases its area when there are no logs, and otherwise keeps the mark with the log lines under
  // it.
  std::vector<Case> cases = {
      {"plain success", false, false, true, "✓ new title\n"},
      {"plain failure, logs never shown", false, true, false, "✗ new title\n"},
      {"pretty without logs leaves nothing", true, false, true, ""},
      {"pretty with logs keeps the lines", true, true, true, "✓ new title\nℹ️ step 1\nℹ️ step \"2\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<BufferWriter>();
    // Declared before the printer and the spinner that use its address, so it is destroyed after
    // them.
    ctx::ManualScheduler ticks;
    DefaultSpinnerPrinter sp(c.pretty, out, &ticks);
    auto s = sp.NewSuccessSpinner("title");
    s->Start();
    if (c.pretty) {
      // The program schedules each tick once it has drawn a frame: the
      // first frame, one tick, the second frame.
      ticks.WaitPending(1);
      ticks.Advance(kFrameInterval);
      ticks.WaitPending(1);
    }
    // Comes after the drawn frames, so "title" is in the raw bytes while the mark must carry "new
    // title".
    s->UpdateText("new title");
    if (c.logs) {
      s->Logf("step %d", 1);
      s->Logf("step %q", "2");
    }
    if (c.ok) {
      s->Success();
    } else {
      s->Fail();
    }
    EXPECT_EQ(Screen(out->Text()), c.want_screen) << out->Text();
    if (c.pretty) {
      // Searches the raw bytes because later drawing has removed this frame from the screen.
      EXPECT_NE(out->Text().find("⣾  title"), std::string::npos) << "the first frame shows the spinner";
      EXPECT_TRUE(out->Text().ends_with(std::string(term::kShowCursor))) << "the cursor is shown again";
    } else {
      EXPECT_EQ(out->Text().find('\x1b'), std::string::npos);
    }
  }
}

TEST_F(SpinnerTest, StopFromTwoThreadsJoinsTheTaskOnce) {
  // Success and Fail both stop the drawing task; from two threads at once
  // the task must be joined once (a second join is undefined behaviour and
  // usually ends the program).
  for (int round = 0; round < 100; ++round) {
    auto out = std::make_shared<BufferWriter>();
    DefaultSpinnerPrinter sp(true, out);
    auto s = sp.NewSuccessSpinner("title");
    s->Start();
    std::thread a([&] { s->Success(); });
    std::thread b([&] { s->Fail(); });
    a.join();
    b.join();
    // Either thread may win, so the test asks only that a result was recorded, not which one.
    EXPECT_TRUE(s->success().has_value());

    // The same race on MultiSpinner, where both threads call the same method.
    MultiSpinner multi(out, nullptr);
    multi.Add("one");
    multi.Start();
    std::thread c([&] { multi.Stop(); });
    std::thread d([&] { multi.Stop(); });
    c.join();
    d.join();
  }
}

TEST_F(SpinnerTest, WrapWithSuccessSpinner) {
  struct Case {
    std::string name;
    bool pretty;
    std::string title;
    bool fail;
    std::string want;  // the screen (pretty) or the bytes (plain, not a console)
  };
  // "Building" gets dots on its start line, while "Waiting..." already ends in them and is printed
  // as it is. Pretty mode leaves only the mark.
  std::vector<Case> cases = {
      {"plain success", false, "Building", false, "Building...\n✓ Building\n"},
      {"plain failure", false, "Building", true, "Building...\n✗ Building\n"},
      {"plain title with dots", false, "Waiting...", false, "Waiting...\n✓ Waiting...\n"},
      {"pretty mark replaces the line", true, "Building", false, "✓ Building\n"},
      {"pretty failure", true, "Building", true, "✗ Building\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<BufferWriter>();
    ctx::ManualScheduler ticks;
    DefaultSpinnerPrinter sp(c.pretty, out, &ticks);
    bool ran = false;
    auto st = sp.WrapWithSuccessSpinner(c.title, [&]() -> Status {
      // The work itself drives the clock: the second WaitPending returns once the frame after the
      // tick is drawn, so that frame is in the output before the work ends.
      if (c.pretty) {
        ticks.WaitPending(1);
        ticks.Advance(kFrameInterval);
        ticks.WaitPending(1);
      }
      ran = true;
      if (c.fail) return Fail("nope");
      return Ok();
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(st.has_value(), !c.fail);
    if (c.pretty) {
      EXPECT_EQ(Screen(out->Text()), c.want);
      // "⣽" is the frame after the tick, so finding it proves that the spinner moved on from its
      // first picture.
      EXPECT_NE(out->Text().find("⣽ " + c.title), std::string::npos) << "the frame turned";
    } else {
      EXPECT_EQ(out->Text(), c.want) << "no cursor codes on a non-console";
    }
  }
}

TEST_F(SpinnerTest, MachineFormatsSilenceSpinnersButRunTheWork) {
  for (std::string format : {"json", "yaml"}) {
    auto info = std::make_shared<BufferWriter>();
    auto printer = NewPrinter(info, std::make_shared<BufferWriter>(), format, true);
    int runs = 0;
    EXPECT_FALSE(printer->WrapWithSuccessSpinner("t", [&]() -> Status {
      ++runs;
      return Fail("x");
    }));
    EXPECT_TRUE(printer->WrapAsyncWithSuccessSpinners([&](async::EventChannel* ch) -> Status {
      async::SendEvent(ch, "a", EventStatusStarted);
      ++runs;
      return Ok();
    }));
    auto s = printer->NewSuccessSpinner("s");
    s->Start();
    s->Success();
    // One run for each wrapper: silencing the output must neither skip the work nor repeat it.
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(info->Text(), "") << format;
  }
}

TEST_F(SpinnerTest, ReleaseTerminalStopsDrawing) {
  auto out = std::make_shared<BufferWriter>();
  ctx::ManualScheduler ticks;
  DefaultSpinnerPrinter sp(true, out, &ticks);
  auto s = sp.NewSuccessSpinner("t");
  s->Start();
  // Makes sure the first frame is already in the output; otherwise it could arrive after the
  // snapshot below.
  ticks.WaitPending(1);
  sp.ReleaseTerminal();
  std::string after_release = out->Text();
  EXPECT_TRUE(after_release.ends_with(std::string(term::kShowCursor)));
  // Frames that come due after the release draw nothing (Success below
  // waits for the drawing task to end).
  ticks.Advance(3 * kFrameInterval);
  EXPECT_EQ(out->Text(), after_release) << "no frame after the release";
  s->Success();
  // The drawing task has ended by now, so this also catches a late frame, and it shows that
  // Success prints no mark after the release.
  EXPECT_EQ(out->Text(), after_release);
}

}  // namespace
}  // namespace qo::qoterm
