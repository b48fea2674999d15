/*
 * Tests the text interface from style tags up to a whole application. Widgets are given a
 * rectangle, drawn straight into an in-memory screen and compared with the expected text; keys go
 * directly to their input handlers, with no application around them. The application tests add
 * threads for queued work, a pseudo-terminal for the exact bytes written, and a forked child for a
 * crash.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include "lib/term/pty_for_test.h"
#include "lib/tui/app.h"
#include "lib/tui/form.h"
#include "lib/tui/layout.h"
#include "lib/tui/table.h"
#include "lib/tui/text_view.h"
#include "lib/tui/tree.h"

namespace qo::tui {
namespace {

term::Key Rune(char32_t r) { return {term::KeyType::kRune, r, false}; }
term::Key KeyOf(term::KeyType t) { return {t, 0, false}; }

TEST(StyleTags, PartsChangeAndResetAgainstTheBase) {
  Style base = Style().Foreground(ParseColor("white"));
  struct Case {
    std::string label, text;
    std::vector<std::string> texts;
    std::vector<Style> styles;
  };
  Color grey = ParseColor("darkgrey");
  Color red_bg = ParseColor("#ff0000");
  // A tag's parts are foreground, background and attributes, divided by colons. An empty part
  // leaves its setting alone and "-" takes it back to the base, so "[:#ff0000]" touches the
  // background alone. Four parts or an unknown colour make it ordinary text.
  std::vector<Case> cases = {
      {"plain", "abc", {"abc"}, {base}},
      {"foreground then reset", "a[darkgrey]b[-]c", {"a", "b", "c"}, {base, base.Foreground(grey), base}},
      {"background and attributes", "[:#ff0000]x[:-] [::b]y[::-]",
       {"x", " ", "y", ""},
       {base.Background(red_bg), base, base.Bold()}},
      {"not a tag stays text", "[notacolour] [a:b:c:d]", {"[notacolour] [a:b:c:d]"}, {base}},
      {"escaped bracket", "list [x[] end", {"list [x] end"}, {base}},
      {"unclosed bracket", "a [b", {"a [b"}, {base}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto segs = ParseTagged(c.text, base);
    std::vector<std::string> texts;
    for (const auto& s : segs) texts.push_back(s.text);
    std::vector<std::string> want = c.texts;
    // The parser must return no empty segments, so empty entries in the table are dropped before
    // the comparison. Styles are then matched to segments by position.
    std::erase(want, "");
    ASSERT_EQ(texts, want);
    for (size_t i = 0; i < segs.size() && i < c.styles.size(); ++i) EXPECT_EQ(segs[i].style, c.styles[i]) << i;
  }
  EXPECT_EQ(StripTags(Escape("[a] [b:c]")), "[a] [b:c]");
  // Two columns for "ab" and one each for "/" and "c".
  EXPECT_EQ(TaggedWidth("[darkgrey]ab[-][::b]/[::-]c"), 4);
}

TEST(Screen, ShowWritesOnlyChangedCellsInOneWrite) {
  Screen s(10, 2);
  std::vector<std::string> writes;
  s.SetOutput(term::Profile::kTrueColor, [&](std::string_view b) { writes.emplace_back(b); });
  Print(s, "hello", 0, 0, 10, kAlignLeft, Style());
  EXPECT_GT(s.Show(), 0u);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_NE(writes[0].find("\x1b[2J"), std::string::npos) << "the first frame repaints everything";
  EXPECT_EQ(s.Show(), 0u) << "nothing changed";
  EXPECT_EQ(writes.size(), 1u);
  // Column 1 of row 0 turns "hello" into "hallo". The terminal counts rows and columns from 1,
  // hence the cursor move to "1;2" expected below.
  s.SetContent(1, 0, U'a', Style());
  s.Show();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].find("\x1b[2J"), std::string::npos);
  EXPECT_NE(writes[1].find("\x1b[1;2H"), std::string::npos) << writes[1];
  EXPECT_EQ(s.Line(0), "hallo     ");
}

TEST(Screen, PrintAlignsAndCutsWideRunes) {
  Screen s(12, 3);
  // The text is placed within the 9 columns given, not the screen's 12: centred it has (9 - 3) / 2
  // = 3 blanks before it, on the right 6.
  Print(s, "abc", 0, 0, 9, kAlignCenter, Style());
  Print(s, "abc", 0, 1, 9, kAlignRight, Style());
  // "x" takes one column and the wide rune two, which fills the 3 columns, so "yz" is cut.
  Print(s, "x💀yz", 0, 2, 3, kAlignLeft, Style());
  EXPECT_EQ(s.Line(0), "   abc      ");
  EXPECT_EQ(s.Line(1), "      abc   ");
  EXPECT_EQ(s.Line(2), "x💀         ");
}

TEST(Grid, FixedAndFlexibleCellsWithSharedBorders) {
  auto grid = std::make_shared<Grid>();
  // A size of 0 takes what is left. Of 12 columns, three borders and the fixed 4 leave 5; of 6
  // rows, three borders and the fixed 1 leave 2.
  grid->SetRows({1, 0}).SetColumns({4, 0}).SetBorders(true);
  auto a = std::make_shared<TextView>();
  a->SetText("head");
  auto b = std::make_shared<TextView>();
  b->SetText("L");
  auto c = std::make_shared<TextView>();
  c->SetText("R");
  grid->AddItem(a, 0, 0, 1, 2).AddItem(b, 1, 0, 1, 1).AddItem(c, 1, 1, 1, 1);
  Screen s(12, 6);
  grid->SetRect(0, 0, 12, 6);
  grid->Draw(s);
  EXPECT_EQ(s.Text(),
            "┌──────────┐\n"
            "│head      │\n"
            "├────┬─────┤\n"
            "│L   │R    │\n"
            "│    │     │\n"
            "└────┴─────┘");
  // The item starts after a border, 4 columns and another border, so at column 6, and likewise at
  // row 3.
  EXPECT_EQ(grid->Items()[2].rect, (Rect{6, 3, 5, 2}));
  grid->RemoveItem(c);
  // Drawn on the same screen without clearing it, so the grid itself has to blank the cells the
  // item and its border had.
  grid->Draw(s);
  EXPECT_EQ(s.Line(3), "│L   │      ") << "a removed item leaves no border of its own";
}

TEST(TreeView, LinesGraphicsAndMovement) {
  auto root = std::make_shared<TreeNode>();
  auto a = std::make_shared<TreeNode>("a");
  auto b = std::make_shared<TreeNode>("b");
  auto c = std::make_shared<TreeNode>("c");
  auto d = std::make_shared<TreeNode>("d");
  auto e = std::make_shared<TreeNode>("e");
  root->AddChild(a).AddChild(e);
  a->AddChild(b).AddChild(d);
  b->AddChild(c);
  TreeView tree;
  // Top level 1 hides the root, so the current node set here is not among the lines a, b, c, d, e.
  tree.SetRoot(root).SetCurrentNode(root).SetTopLevel(1);
  tree.SetRect(0, 0, 10, 3);
  Screen s(10, 3);
  tree.Draw(s);
  EXPECT_EQ(tree.GetCurrentNode(), a) << "a layout without the current node chooses the first line";
  EXPECT_EQ(s.Text(), "a\n├─b\n│ └─c");
  SetFocusFn none = [](PrimitivePtr) {};
  // The last line has index 4 and the box 3 rows, so the offset becomes 4 - 3 + 1 = 2.
  tree.InputHandler(KeyOf(term::KeyType::kEnd), none);
  EXPECT_EQ(tree.GetCurrentNode(), e);
  EXPECT_EQ(tree.GetScrollOffset(), 2) << "the offset moves just far enough";
  tree.Draw(s);
  EXPECT_EQ(s.Text(), "│ └─c\n└─d\ne");
  // The first key goes from e up to d, the second from d to its parent a, past b and c.
  tree.InputHandler(Rune(U'k'), none);
  tree.InputHandler(Rune(U'K'), none);
  EXPECT_EQ(tree.GetCurrentNode(), a);
  a->SetExpanded(false);
  tree.Process();
  EXPECT_EQ(tree.GetRowCount(), 2);
  tree.InputHandler(KeyOf(term::KeyType::kDown), none);
  EXPECT_EQ(tree.GetCurrentNode(), e);
  // The root alone is left, and it lies above the top level, so there is no line to choose from.
  root->Children().clear();
  tree.Process();
  EXPECT_EQ(tree.GetCurrentNode(), nullptr);
  EXPECT_FALSE(tree.InputHandler(KeyOf(term::KeyType::kDown), none)) << "no current node: keys are ignored";
}

class Cells : public TableContent {
 public:
  int GetRowCount() override { return 5; }
  int GetColumnCount() override { return 2; }
  TableCell GetCell(int row, int column) override {
    // Counts the requests, so the test can tell that rows out of view are not asked for. The
    // second column carries a style tag, which must not show: row 1 reads "xx".
    ++asked;
    return {column == 0 ? "r" + std::to_string(row) : "[red]x" + std::string(row, 'x'), kAlignLeft, {}, {}, 0};
  }
  int asked = 0;
};

TEST(Table, AsksTheProviderForShownRowsAndKeepsTheSelectionInView) {
  auto cells = std::make_shared<Cells>();
  Table t;
  t.SetContent(cells).SetSelectable(true, false);
  t.SetRect(0, 0, 10, 2);
  Screen s(10, 2);
  t.Select(-1, 0);
  t.Draw(s);
  EXPECT_EQ(t.GetSelectedRow(), 0) << "a row before the first selects the first";
  // Two rows in view times two columns, with each cell asked for once.
  EXPECT_EQ(cells->asked, 4);
  EXPECT_EQ(s.Text(), "r0 x\nr1 xx");
  EXPECT_TRUE(s.GetContent(0, 0).style.attrs & kBold);
  // Row 4 in a box of 2 rows needs offset 4 - 2 + 1 = 3, although the offset was just set to 0.
  t.SetOffset(0, 0).Select(4, 0);
  t.Draw(s);
  EXPECT_EQ(t.GetRowOffset(), 3);
  EXPECT_EQ(s.Text(), "r3 xxxx\nr4 xxxxx");
}

TEST(TextView, WrapsScrollsAndReportsDoneKeys) {
  TextView v;
  std::vector<std::string> done;
  v.SetDynamicColors(true).SetWrap(true);
  v.SetDoneFunc([&](const term::Key& k) { done.push_back(k.String()); });
  v.SetText("[red]abcdef[-]\nline2\nline3");
  v.SetRect(0, 0, 5, 2);
  Screen s(5, 2);
  v.Draw(s);
  EXPECT_EQ(s.Text(), "abcde\nf");
  EXPECT_EQ(s.GetContent(0, 1).style.fg, ParseColor("red")) << "a wrapped line keeps its style";
  SetFocusFn none = [](PrimitivePtr) {};
  // The key stores an offset of 4, the number of wrapped lines; the drawing after it lowers that
  // to 2, where the last two lines fill the box.
  v.InputHandler(Rune(U'G'), none);
  v.Draw(s);
  EXPECT_EQ(s.Text(), "line2\nline3");
  for (auto t : {term::KeyType::kEscape, term::KeyType::kEnter, term::KeyType::kTab}) v.InputHandler(KeyOf(t), none);
  EXPECT_EQ(done, (std::vector<std::string>{"esc", "enter", "tab"}));
}

TEST(InputField, EditsAtTheCursor) {
  InputField f;
  f.SetText("bucket");
  SetFocusFn none = [](PrimitivePtr) {};
  f.InputHandler(KeyOf(term::KeyType::kHome), none);
  f.InputHandler(Rune(U'x'), none);
  f.InputHandler(KeyOf(term::KeyType::kEnd), none);
  f.InputHandler(KeyOf(term::KeyType::kBackspace), none);
  f.InputHandler(KeyOf(term::KeyType::kSpace), none);
  // This rune is two bytes in UTF-8; the backspace after it must remove both.
  f.InputHandler(Rune(U'é'), none);
  EXPECT_EQ(f.GetText(), "xbucke é");
  f.InputHandler(KeyOf(term::KeyType::kBackspace), none);
  EXPECT_EQ(f.GetText(), "xbucke ");
}

TEST(Application, QueuedWorkNeverBlocksAStoppedApplication) {
  Application app;
  std::atomic<bool> ran{false};
  // The call blocks until its work has run, so it needs a thread of its own while this one stands
  // in for the application's loop.
  std::thread waiter([&] { EXPECT_TRUE(app.QueueUpdateDraw([&] { ran = true; })); });
  while (true) {
    std::this_thread::yield();
    // The work may not be queued yet on the first rounds, hence the loop.
    if (app.RunQueued() || ran) break;
  }
  waiter.join();
  EXPECT_TRUE(ran);
  app.Stop();
  EXPECT_FALSE(app.QueueUpdate([&] { ran = false; })) << "after Stop nothing is queued or awaited";
  EXPECT_TRUE(ran);
  std::stop_source cancel;
  Application other;
  // Nothing runs this application's queue, so the cancelled token is what lets the call return;
  // without it the join would hang. The result must be false whether the request comes before or
  // during the wait.
  std::thread w2([&] { EXPECT_FALSE(other.QueueUpdate([] {}, cancel.get_token())); });
  cancel.request_stop();
  w2.join();
}

// An inline program on a terminal: frames replace each other in place on the
// normal screen, a size change reaches the resize handler, and the last
// frame is erased when it ends.
TEST(Application, InlineViewDrawsInPlace) {
  term::ptytest::Pty pty;
  ASSERT_TRUE(pty.ok());
  pty.SetSize(40, 10);
  Application app({.in_fd = pty.fd, .out_fd = pty.fd, .profile = term::Profile::kAnsi256});
  std::string text = "first\nframe";
  std::vector<std::pair<int, int>> sizes;
  app.SetInlineView([&] { return text; });
  app.SetResizeHandler([&](int cols, int rows) { sizes.emplace_back(cols, rows); });
  // Filled by the input capture and read inside queued work, as `text` is changed there too, so
  // the test's own thread touches neither while the application runs.
  std::string keys;
  app.SetInputCapture([&](const term::Key& key) {
    keys += key.String();
    return true;
  });
  Status result = Ok();
  std::jthread ui([&] { result = app.Run(); });
  std::string out;
  // Collects output until `want` has appeared anywhere in it, waiting at most 300 times 100 ms, so
  // a missing frame fails the test instead of hanging it.
  auto read_until = [&](const std::string& want) {
    for (int i = 0; i < 300 && out.find(want) == std::string::npos; ++i) {
      pollfd p{pty.master, POLLIN, 0};
      poll(&p, 1, 100);
      out += pty.Drain();
    }
    return out.find(want) != std::string::npos;
  };
  // The terminal shows a line feed as "\r\n".
  [&] {
    // A failing ASSERT returns from the enclosing function, here just the lambda, so Stop and join
    // below still run. Returning from the test itself would make the thread's destructor wait for
    // a loop that nobody stopped.
    ASSERT_TRUE(read_until("first\r\nframe")) << out;
    ASSERT_TRUE(app.QueueUpdateDraw([&] { text = "second"; }));
    ASSERT_TRUE(read_until("second")) << out;
    // The size is set before the signal, so whoever reads it on the signal finds 50 by 12.
    pty.SetSize(50, 12);
    raise(SIGWINCH);
    ASSERT_TRUE(app.QueueUpdateDraw([&] { text = "third"; }));
    ASSERT_TRUE(read_until("third")) << out;
    ASSERT_EQ(write(pty.master, "x", 1), 1);
    ASSERT_TRUE(app.QueueUpdateDraw([&] { text = "after " + keys; }));
    ASSERT_TRUE(read_until("after x")) << out;
  }();
  app.Stop();
  ui.join();
  // `result` and `sizes` are written by the other thread and so are read after the join.
  ASSERT_TRUE(result) << result.error().Message();
  out += pty.Drain();
  EXPECT_EQ(out.find("\x1b[?1049h"), std::string::npos) << "no alternate screen";
  EXPECT_NE(out.find(term::EraseLines(2) + "second"), std::string::npos) << "the two lines of the first frame go";
  // At the end the one line of the last frame is erased, the attributes are reset and the cursor
  // is shown, with nothing written after that.
  EXPECT_TRUE(out.ends_with(term::EraseLines(1) + "\x1b[0m\x1b[?25h")) << out;
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), std::make_pair(50, 12));
}

// A crash while the application owns the terminal: the child dies of the
// signal, and the terminal is back in line mode on the normal screen.
TEST(Application, CrashSignalRestoresTheTerminal) {
  term::ptytest::Pty pty;
  ASSERT_TRUE(pty.ok());
  pty.SetSize(40, 10);
  struct termios before {};
  // Kept to compare the line modes with those found after the crash.
  ASSERT_EQ(tcgetattr(pty.fd, &before), 0);
  // The signal has to kill a process, so the application runs in a child while the parent keeps
  // the terminal open and looks at what is left on it.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Application app({.in_fd = pty.fd, .out_fd = pty.fd, .profile = term::Profile::kAnsi256});
    auto text = std::make_shared<TextView>();
    text->SetText("running");
    app.SetRoot(text, true);
    // Waits for a first frame, so the crash comes when the terminal has been taken over. The
    // signal is raised in queued work because raise() delivers it to the calling thread.
    std::thread crash([&] {
      while (app.FramesWritten() == 0) std::this_thread::yield();
      app.QueueUpdate([] { raise(SIGSEGV); });
    });
    crash.detach();
    (void)app.Run();
    // Reached if the signal did not kill the child; a normal exit then fails the WIFSIGNALED
    // check. _exit also keeps the child from running the test program's exit handlers.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::string out = pty.Drain();
  size_t entered = out.find("\x1b[?1049h");
  // The last switch back to the normal screen counts, and it must come after the text drawn on the
  // alternate one.
  size_t left = out.rfind("\x1b[?1049l");
  ASSERT_NE(entered, std::string::npos);
  ASSERT_NE(left, std::string::npos) << "the alternate screen was left";
  EXPECT_GT(left, out.find("running"));
  EXPECT_NE(out.find("\x1b[?25h", left), std::string::npos) << "the cursor is shown again";
  struct termios after {};
  ASSERT_EQ(tcgetattr(pty.fd, &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
}

}  // namespace
}  // namespace qo::tui
