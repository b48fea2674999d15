/*
 * Types key sequences at the forms through a pseudo-terminal and checks the returned answer, the
 * finished question echoed, and the last bytes drawn. A form blocks while it waits for keys, so it
 * runs on a second thread, and the test thread types into the master side once something has been
 * drawn. Drawing and echo go to separate buffers, which keeps redraws out of the echo comparison.
 * A second test hands over a pipe instead and expects an error with nothing written.
 */
#include "internal/qoterm/forms.h"

#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lib/term/pty_for_test.h"

namespace qo::qoterm {
namespace {

using Answer = std::function<std::string(const FormIO&)>;

// The brackets make an empty choice visible: no elements give "[]", while go and kcl give
// "[go,kcl]".
std::string Joined(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out + "]";
}

TEST(FormsTest, KeysAndEcho) {
  struct Case {
    std::string name;
    Answer ask;
    std::string keys;
    int width;
    std::string want;
    std::string echo;
  };
  std::vector<std::string> langs = {"go", "python", "kcl"};
  auto confirm = [](bool def) {
    return [def](const FormIO& io) {
      auto r = Confirm("Continue?", def, io);
      return r ? std::string(*r ? "yes" : "no") : r.error().Message();
    };
  };
  // The returned function holds `langs` by reference and `def` by value, because `def` is gone
  // once this call returns while `langs` lives as long as the cases.
  auto select = [&](std::string def) {
    return [&, def](const FormIO& io) {
      auto r = Selection("Pick", langs, def, io);
      return r ? *r : r.error().Message();
    };
  };
  auto multi = [&](std::vector<std::string> defs) {
    return [&, defs](const FormIO& io) {
      auto r = MultiSelection("Pick", langs, defs, io);
      return r ? Joined(*r) : r.error().Message();
    };
  };
  auto prompt = [](std::string def) {
    return [def](const FormIO& io) {
      auto r = Prompt("Name", def, io);
      return r ? "[" + *r + "]" : r.error().Message();
    };
  };
  // "prompt editing" in steps: from "abc" the backspace leaves "ab", Left puts the cursor before
  // b, X gives "aXb", and End followed by "é " gives "aXbé ". In the width case 6 columns minus 2
  // leave 4, so "> python" is echoed as "> py" while the answer stays whole.
  std::vector<Case> cases = {
      {"confirm keeps the default on enter", confirm(true), "\r", 80, "yes", "Continue? Yes\n"},
      {"confirm n", confirm(true), "n", 80, "no", "Continue? No\n"},
      {"confirm Y", confirm(false), "Y", 80, "yes", "Continue? Yes\n"},
      {"confirm arrow toggles", confirm(false), "\x1b[D\r", 80, "yes", "Continue? Yes\n"},
      {"selection default", select("python"), "\r", 80, "python", "Pick\n> python\n"},
      {"selection down", select("python"), "\x1b[B\r", 80, "kcl", "Pick\n> kcl\n"},
      {"selection stops at the end", select("kcl"), "\x1b[B\x1b[Bj\r", 80, "kcl", "Pick\n> kcl\n"},
      {"selection k moves up", select("kcl"), "kk\r", 80, "go", "Pick\n> go\n"},
      {"unknown default starts at the top", select("rust"), "\r", 80, "go", "Pick\n> go\n"},
      {"echo cut to the width minus 2", select("python"), "\r", 6, "python", "Pick\n> py\n"},
      {"multiselection nothing chosen", multi({}), "\r", 80, "[]", "Pick\n"},
      {"multiselection defaults", multi({"kcl", "go"}), "\r", 80, "[go,kcl]", "Pick\n[•] go\n[•] kcl\n"},
      {"multiselection space and x toggle", multi({"go"}), " \x1b[Bx\r", 80, "[python]", "Pick\n[•] python\n"},
      {"prompt default", prompt("abc"), "\r", 80, "[abc]", "Name abc\n"},
      {"prompt editing", prompt("abc"), "\x7f\x1b[DX\x1b[Fé \r", 80, "[aXbé ]", "Name aXbé \n"},
      {"prompt home and delete", prompt("abc"), "\x1b[H\x1b[3~\r", 80, "[bc]", "Name bc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    term::ptytest::Pty pty;
    ASSERT_TRUE(pty.ok());
    auto draw = std::make_shared<BufferWriter>();
    auto echo = std::make_shared<BufferWriter>();
    FormIO io{.in_fd = pty.fd, .draw = draw, .echo = echo, .width = c.width, .rows = 24};
    // It must be a real thread: a deferred task would start only at get(), and the loop below
    // would wait for its first drawing for ever.
    auto answer = std::async(std::launch::async, [&] { return c.ask(io); });
    // Type once the form is drawn (the console is then in raw mode).
    while (draw->Text().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(write(pty.master, c.keys.data(), c.keys.size()), static_cast<ssize_t>(c.keys.size()));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.want);
    EXPECT_EQ(echo->Text(), c.echo);
    EXPECT_TRUE(draw->Text().ends_with("\x1b[?25h")) << "the cursor is shown again";
  }
}

TEST(FormsTest, RefusesInputThatIsNotAConsole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto draw = std::make_shared<BufferWriter>();
  // Both outputs share one buffer, so a single check for empty text covers drawing and echo.
  FormIO io{.in_fd = fds[0], .draw = draw, .echo = draw};
  auto r = Confirm("Continue?", true, io);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "refusing to prompt in non-interactive terminal");
  EXPECT_EQ(draw->Text(), "");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace qo::qoterm
