// What a person sees: spinners and forms run by qoterm_demo in a tmux pane.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Returns what the command writes on standard output, or an empty string when it can't be started.
// The exit status is dropped, so callers that need it let the command print it with "echo
// EXIT=$?".
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool HaveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

// One tmux server with one pane of 80x24 running a command.
class Pane {
 public:
  explicit Pane(const std::string& command) {
    // The server's socket in a folder of its own (tmux -L would leave
    // /tmp/tmux-UID behind).
    char dir[] = "/tmp/qoterm-tmux-XXXXXX";
    if (mkdtemp(dir) != nullptr) dir_ = dir;
    socket_ = dir_ + "/sock";
    // The no-op trap keeps this shell alive on Ctrl+C, while the demo still receives the signal,
    // since a trapped signal goes back to its default in a started program. Afterwards the script
    // prints the exit status and the terminal's echo setting: tr puts each stty word on its own
    // line and grep -x keeps just "echo" or "-echo", not "echoe". The sleep keeps the pane open so
    // that its screen can still be read.
    std::string script = "trap : INT; TERM=xterm-256color COLORTERM=truecolor " + command +
                         "; echo EXIT=$?; stty -a | tr ' ;' '\\n\\n' | grep -x -- '-\\{0,1\\}echo'; sleep 60";
    // Quoted twice because two shells read it: the inner quotes keep the script one argument of sh
    // -c, the outer ones keep the whole command one argument of tmux.
    Tmux("new-session -d -x 80 -y 24 -s t " + Quote("sh -c " + Quote(script)));
    // Asked now, while the server runs, because the destructor needs the path after the server is
    // gone.
    path_ = Tmux("display -p '#{socket_path}'");
    while (!path_.empty() && path_.back() == '\n') path_.pop_back();
  }
  // The order matters: the server goes first, then the socket files, and the folder last, since
  // rmdir removes only an empty folder. Both paths may name the same file; the second unlink then
  // fails harmlessly.
  ~Pane() {
    Tmux("kill-server");
    if (!path_.empty()) unlink(path_.c_str());
    unlink(socket_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  // Each call is a new tmux client that finds the server through the socket. Reading /dev/null as
  // configuration keeps the user's own settings out, and error text from tmux ends up in the
  // returned string.
  std::string Tmux(const std::string& args) const {
    return Shell("tmux -S " + Quote(socket_) + " -f /dev/null " + args + " 2>&1");
  }
  // `keys` passes through the shell unquoted. Key names such as Enter or C-c go as they are; text
  // with spaces must bring its own quotes.
  void Keys(const std::string& keys) const { Tmux("send-keys -t t " + keys); }
  // The capture is plain text without colour sequences, so expected screens can be written as bare
  // strings.
  std::string Screen() const { return Tmux("capture-pane -p -t t"); }
  bool CursorVisible() const { return Tmux("display -p -t t '#{cursor_flag}'").starts_with("1"); }

  // Waits until `text` shows on the screen; returns the screen.
  std::string WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    std::string s;
    while (std::chrono::steady_clock::now() < end) {
      s = Screen();
      if (s.find(text) != std::string::npos) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // Records a failure without ending the test; the caller goes on with the last screen seen.
    ADD_FAILURE() << "timed out waiting for " << text << " on screen:\n" << s;
    return s;
  }

  // Makes one shell word in single quotes. A quote inside closes the string, adds an escaped quote
  // and opens it again: a'b becomes 'a'\''b'.
  static std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out + "'";
  }

 private:
  std::string dir_;
  std::string socket_;
  std::string path_;  // the server's socket file
};

std::string Demo() { return QOTERM_DEMO; }

class InteractiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) {
      // With CI set to "true" a missing tmux fails the test, so these checks can't drop out
      // unnoticed there; elsewhere they are skipped.
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "tmux is missing";
      GTEST_SKIP() << "tmux is not installed";
    }
  }
};

// The lines of the screen that are not empty.
std::string Trimmed(const std::string& screen) {
  std::string out;
  size_t start = 0;
  while (start < screen.size()) {
    size_t nl = screen.find('\n', start);
    // A last line without a newline ends at the end of the text. For example "a  ", an empty line
    // and "b" give "a\nb\n".
    if (nl == std::string::npos) nl = screen.size();
    std::string line = screen.substr(start, nl - start);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) out += line + "\n";
    start = nl + 1;
  }
  return out;
}

TEST_F(InteractiveTest, SpinnerLineReplacedByItsMark) {
  struct Case {
    std::string args;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"wrap pretty", "✓ Building\nOK\nEXIT=0\necho\n"},
           {"wrap pretty fail", "✗ Building\nERROR=build failed\nEXIT=1\necho\n"},
           {"wrap plain", "✓ Building\nOK\nEXIT=0\necho\n"},
       }) {
    SCOPED_TRACE(c.args);
    Pane pane(Demo() + " " + c.args);
    std::string during = pane.WaitFor("Building");
    EXPECT_FALSE(pane.CursorVisible()) << "the cursor is hidden while the spinner runs";
    // "echo" is the last thing the pane's script prints, so the demo has ended by then. "-echo"
    // would end this wait too; the exact comparison below tells the two apart.
    std::string screen = pane.WaitFor("echo");
    EXPECT_EQ(Trimmed(screen), c.want);
    EXPECT_TRUE(pane.CursorVisible());
  }
}

// Looks at the screen twice: once when step one has its mark while step two is still running, and
// once after the end, when both marked lines must remain in order.
TEST_F(InteractiveTest, MultiSpinnerKeepsFinishedLines) {
  Pane pane(Demo() + " multi");
  std::string mid = pane.WaitFor("✓ Step one");
  EXPECT_NE(mid.find("Step two"), std::string::npos);
  EXPECT_EQ(mid.find("✗ Step two"), std::string::npos) << "step two still turns";
  std::string screen = pane.WaitFor("echo");
  EXPECT_EQ(Trimmed(screen), "✓ Step one\n✗ Step two\nOK\nEXIT=0\necho\n");
  EXPECT_TRUE(pane.CursorVisible());
}

// One Ctrl+C cancels but does not kill: the step reports its end, its line gets the failure mark,
// and the demo leaves normally with status 1.
TEST_F(InteractiveTest, InterruptWaitsForTheStep) {
  Pane pane(Demo() + " wait");
  pane.WaitFor("Waiting for interrupt");
  pane.Keys("C-c");
  std::string screen = pane.WaitFor("echo");
  EXPECT_EQ(Trimmed(screen), "✗ Waiting for interrupt\nSTEP ENDED=yes\nERROR=context canceled\nEXIT=1\necho\n");
  EXPECT_TRUE(pane.CursorVisible());
}

// Here the second Ctrl+C ends the process at once, with 130, the shell convention of 128 plus
// signal number 2. The screen is searched rather than compared whole, so the spinner lines may be
// in any state.
TEST_F(InteractiveTest, SecondInterruptReleasesTheTerminal) {
  Pane pane(Demo() + " multi");
  pane.WaitFor("Step two");
  pane.Keys("C-c");
  pane.Keys("C-c");
  std::string screen = pane.WaitFor("EXIT=");
  EXPECT_NE(screen.find("EXIT=130"), std::string::npos) << screen;
  pane.WaitFor("echo");
  EXPECT_TRUE(pane.CursorVisible());
}

TEST_F(InteractiveTest, Forms) {
  struct Case {
    std::string name;
    std::string mode;
    std::string shows;  // text the form shows before keys are sent
    std::vector<std::string> keys;
    std::string want;
  };
  // The whole screen is compared, so a drawn form that was not erased before the echo would show
  // up. In the multiselection go starts ticked: two Downs and Space add kcl, while Space alone
  // clears go and leaves nothing. The Ctrl+C cases expect no question line and no ANSWER, just the
  // exit routine's output.
  std::vector<Case> cases = {
      {"confirm y", "confirm", "Continue?", {"y"}, "Continue? Yes\nANSWER=yes\nEXIT=0\necho\n"},
      {"confirm n", "confirm", "Continue?", {"n"}, "Continue? No\nANSWER=no\nEXIT=0\necho\n"},
      {"confirm arrows and enter", "confirm", "Continue?", {"Left", "Enter"},
       "Continue? Yes\nANSWER=yes\nEXIT=0\necho\n"},
      {"selection with arrows", "select", "Pick a language", {"Down", "Enter"},
       "Pick a language\n> kcl\nANSWER=kcl\nEXIT=0\necho\n"},
      {"selection default", "select", "Pick a language", {"Enter"},
       "Pick a language\n> python\nANSWER=python\nEXIT=0\necho\n"},
      {"multiselection with space", "multiselect", "Pick languages", {"Down", "Down", "Space", "Enter"},
       "Pick languages\n[•] go\n[•] kcl\nANSWER=[go,kcl]\nEXIT=0\necho\n"},
      {"multiselection none", "multiselect", "Pick languages", {"Space", "Enter"},
       "Pick languages\nANSWER=[]\nEXIT=0\necho\n"},
      {"prompt edits the default", "prompt", "Name:", {"BSpace", "BSpace", "x", "Enter"},
       "Name: dx\nANSWER=[dx]\nEXIT=0\necho\n"},
      {"ctrl+c aborts through the exit routine", "confirm", "Continue?", {"C-c"},
       "EXIT ROUTINE 1\nEXIT=1\necho\n"},
      {"ctrl+c in a selection", "select", "Pick a language", {"C-c"}, "EXIT ROUTINE 1\nEXIT=1\necho\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pane pane(Demo() + " " + c.mode);
    pane.WaitFor(c.shows);
    for (const auto& k : c.keys) pane.Keys(k);
    std::string screen = pane.WaitFor("echo");
    EXPECT_EQ(Trimmed(screen), c.want);
    EXPECT_TRUE(pane.CursorVisible());
  }
}

TEST_F(InteractiveTest, LinePrompter) {
  struct Case {
    std::string name;
    std::string mode;
    std::vector<std::string> keys;
    std::string want;
  };
  // The typed text carries inner quotes for the shell behind Keys. "Username:   ann" shows one
  // space of the prompt and two typed ones, which the answer drops. The interrupted password has
  // no line end, so EXIT=130 follows on the same line, and the final "echo" proves that echo is on
  // again.
  std::vector<Case> cases = {
      {"password typed without echo, spaces kept", "password", {"' se cret '", "Enter"},
       "Password:\nANSWER=[ se cret ]\nEXIT=0\necho\n"},
      {"plain line echoed and trimmed", "line", {"'  ann  '", "Enter"}, "Username:   ann\nANSWER=[ann]\nEXIT=0\necho\n"},
      {"interrupts during a password put echo back", "password", {"abc", "C-c", "C-c"}, "Password: EXIT=130\necho\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pane pane(Demo() + " " + c.mode);
    pane.WaitFor(":");
    for (const auto& k : c.keys) pane.Keys(k);
    std::string screen = pane.WaitFor("echo");
    EXPECT_EQ(Trimmed(screen), c.want);
  }
}

// Needs no pane: the redirection alone makes standard input something other than a console.
// Comparing the full output also shows that no question was printed before the refusal.
TEST_F(InteractiveTest, FormRefusesNonInteractiveInput) {
  std::string out = Shell(Demo() + " confirm </dev/null; echo EXIT=$?");
  EXPECT_EQ(out, "ERROR=refusing to prompt in non-interactive terminal\nEXIT=1\n");
  out = Shell(Demo() + " password </dev/null; echo EXIT=$?");
  EXPECT_EQ(out, "ERROR=refusing to prompt in non-interactive terminal\nEXIT=1\n");
}

}  // namespace
