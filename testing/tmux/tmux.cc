/*
 * Drives a program inside a private tmux server and reads its screen by polling. Start launches it
 * through sh and records the server and pane process ids, which the destructor needs to wait for
 * both. Input and capture all go through Run, which returns an empty string when tmux cannot be
 * run, so such failures surface as timeouts in the Wait methods.
 */
#include "testing/tmux/tmux.h"

#include <signal.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "lib/proc/proc.h"

namespace qo::tmux {

namespace {

std::string Quote(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so it closes, adds an escaped quote and
  // reopens: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Running (a zombie waiting for its parent counts as gone).
bool Alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the command name, which is in parentheses and may itself contain
  // them, hence the search from the end. A vanished process gives empty text and counts as gone.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

Pane::Pane(std::string tmux) : tmux_(std::move(tmux)), socket_(dir_.Path("tmux.sock")) {}

std::string Pane::Run(std::vector<std::string> args) const {
  args.insert(args.begin(), {tmux_, "-S", socket_, "-f", "/dev/null"});
  proc::Command cmd{.args = std::move(args)};
  // The server keeps its runtime files in the private folder.
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TMUX_TMPDIR=" + dir_.str(), "HOME=" + dir_.str()};
  cmd.stderr_sink = proc::Sink::Discard();
  auto done = proc::Run(ctx::Background(), cmd);
  return done ? done->stdout_data : std::string();
}

Result<std::unique_ptr<Pane>> Pane::Start(const std::string& tmux, const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env, int columns, int rows) {
  std::unique_ptr<Pane> p(new Pane(tmux));
  std::string line = "env -i";
  for (const auto& [k, v] : env) line += " " + Quote(k + "=" + v);
  line += " TERM=xterm-256color";
  for (const auto& a : argv) line += " " + Quote(a);
  // The sleep keeps the pane open so the status can still be read. Through exec it takes over the
  // shell's pid, so pane_pid_ stays valid.
  line += "; echo EXIT=$?; exec sleep 600";
  p->Run({"new-session", "-d", "-s", "t", "-x", std::to_string(columns), "-y", std::to_string(rows), "sh", "-c", line});
  // Empty output converts to 0, which the check below treats as a failed start.
  p->server_pid_ = std::atoi(p->Run({"display-message", "-p", "-t", "t", "#{pid}"}).c_str());
  p->pane_pid_ = std::atoi(p->Run({"display-message", "-p", "-t", "t", "#{pane_pid}"}).c_str());
  if (p->server_pid_ <= 0 || p->pane_pid_ <= 0) return Fail("tmux: the session did not start");
  return p;
}

Pane::~Pane() {
  Run({"kill-server"});
  for (int pid : {server_pid_, pane_pid_}) {
    // Waits up to about 10 seconds per process before SIGKILL. The pid > 0 guard matters because
    // kill with 0 would signal the test's own process group.
    for (int i = 0; i < 1000 && pid > 0 && Alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pid > 0 && Alive(pid)) kill(pid, SIGKILL);
  }
}

std::string Pane::Screen() const { return Run({"capture-pane", "-p", "-J", "-t", "t"}); }

std::string Pane::StyledScreen() const { return Run({"capture-pane", "-p", "-e", "-t", "t"}); }

void Pane::Type(const std::string& text) const {
  if (!text.empty()) Run({"send-keys", "-t", "t", "-l", text});
}

void Pane::Press(const std::string& key) const { Run({"send-keys", "-t", "t", key}); }

std::optional<std::string> Pane::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&](const std::string& screen) { return screen.find(text) != std::string::npos; }, timeout);
}

std::optional<std::string> Pane::WaitUntil(const std::function<bool(const std::string&)>& ready,
                                           std::chrono::milliseconds timeout, bool styled) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  // The screen is checked at least once, even with a zero timeout.
  do {
    std::string screen = styled ? StyledScreen() : Screen();
    if (ready(screen)) return screen;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

std::optional<int> Pane::WaitExit(std::chrono::milliseconds timeout) const {
  auto screen = WaitFor("EXIT=", timeout);
  if (!screen) return std::nullopt;
  auto at = screen->find("EXIT=");
  // Skips the five characters of "EXIT=", so "EXIT=3" gives 3. The first such text on the screen
  // is the one read.
  return std::atoi(screen->c_str() + at + 5);
}

}  // namespace qo::tmux
