/*
 * Runs a program in a private folder tree and records its output, exit state and peak memory.
 * MakeCommand turns RunOptions into a command for both Run and RunAndKill. Run then takes one of
 * three ways: on a pseudo-terminal, with interrupts sent from a second thread, or plainly under a
 * timeout. Failures to start and timeouts are reported in RunResult, and ExpectBounded builds on
 * Run to check time, memory and interruption.
 */
#include "testing/cmdtest/cmdtest.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/ctx/ctx.h"
#include "lib/proc/proc.h"

namespace qo::cmdtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string RunResult::Describe() const {
  std::string head;
  // The first cause that applies is named, so a run stopped for its timeout reads "timed out" and
  // not as the signal that ended it.
  if (!start_error.empty()) {
    head = "could not start: " + start_error;
  } else if (timed_out) {
    head = "timed out";
  } else if (signal != 0) {
    head = proc::ExitState{.code = -1, .signal = signal}.String();
  } else {
    head = fmt::format("exit {}", exit_code);
  }
  head += fmt::format(" after {}ms, peak memory {} KiB", elapsed.count(), peak_rss_kib);
  if (after_signal.count() > 0) head += fmt::format(", {}ms after the interrupt", after_signal.count());
  return fmt::format("{}\n--- stdout ---\n{}\n--- stderr ---\n{}", head, stdout_text, stderr_text);
}

std::string QoBinary() {
  const char* bin = std::getenv("QO_BIN");
  // An empty value counts as unset. ADD_FAILURE marks the test as failed but does not end it, so
  // "" is returned and MakeCommand turns it into a start error.
  if (bin == nullptr || *bin == '\0') {
    ADD_FAILURE() << "QO_BIN is not set: run command tests through ctest (scripts/test)";
    return "";
  }
  return bin;
}

Sandbox::Sandbox() {
  std::error_code ec;
  fs::create_directories(Home(), ec);
  fs::create_directories(WorkDir(), ec);
  fs::create_directories(Root() / "tmp", ec);
  const char* path = std::getenv("PATH");
  // PATH is the one value taken from the test's own environment; the others point into the sandbox
  // or are fixed.
  env_["PATH"] = path ? path : "/usr/local/bin:/usr/bin:/bin";
  env_["HOME"] = Home().string();
  env_["KUBECONFIG"] = Kubeconfig().string();
  env_["DOCKER_CONFIG"] = DockerConfigDir().string();
  env_["TMPDIR"] = (Root() / "tmp").string();
  // Telemetry stays on this machine: tests that check it point it at their
  // own collector and unset this.
  env_["DO_NOT_TRACK"] = "1";
}

fs::path Sandbox::WriteFile(std::string_view rel, std::string_view content) const {
  fs::path p = Root() / rel;
  std::error_code ec;
  // The error code is not looked at here, since a folder that could not be made shows up as a
  // failed write below.
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "writing " << p;
  return p;
}

std::optional<std::string> Sandbox::ReadFile(std::string_view rel) const {
  std::ifstream in(Root() / rel, std::ios::binary);
  // nullopt means the file could not be opened; an empty file gives "".
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

std::string CrLfToLf(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Drops a '\r' only directly before '\n', since a terminal writes each newline as that pair.
    // "a\r\nb\r" becomes "a\nb\r".
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// Reads what the master side has now; false once the terminal is gone.
bool ReadMaster(int master, std::string& into) {
  char buf[65536];
  // Reads until nothing is left, which relies on the master being non-blocking; otherwise the last
  // read would wait for more output.
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // EIO: every slave descriptor is closed
  }
}

void RunTty(const proc::Command& base, const RunOptions& o, RunResult& r) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(o.columns);
  ws.ws_row = static_cast<unsigned short>(o.rows);
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    r.start_error = fmt::format("openpty: {}", std::strerror(errno));
    return;
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  char name[256];
  if (::ttyname_r(slave, name, sizeof name) != 0) {
    r.start_error = "ttyname of the terminal failed";
    ::close(master);
    ::close(slave);
    return;
  }
  proc::Command cmd = base;
  // The program gets the terminal by name. Our own slave descriptor stays open meanwhile, so the
  // master does not report EIO before the program has opened it.
  cmd.terminal = name;
  auto p = proc::Process::Start(ctx::Background(), cmd);
  if (!p) {
    r.start_error = p.error().Message();
    ::close(master);
    ::close(slave);
    return;
  }
  std::string input = o.stdin_data.value_or("");
  size_t typed = 0;
  size_t step = 0;
  size_t search_from = 0;
  auto deadline = Clock::now() + o.timeout;
  for (;;) {
    // POLLOUT is asked for only while input is waiting, as a writable terminal would otherwise end
    // each poll at once. The 20 ms limit lets the loop check for exit and deadline even when the
    // terminal is silent.
    pollfd pfd{master, static_cast<short>(POLLIN | (typed < input.size() ? POLLOUT : 0)), 0};
    ::poll(&pfd, 1, 20);
    ReadMaster(master, r.raw_tty);
    // One read may hold several prompts, so steps are matched until one is missing. Each search
    // starts after the previous match: a match at 10 of length 5 sets search_from to 15, and a
    // repeated prompt has to appear again.
    while (step < o.dialogue.size()) {
      size_t at = r.raw_tty.find(o.dialogue[step].expect, search_from);
      if (at == std::string::npos) break;
      search_from = at + o.dialogue[step].expect.size();
      input += o.dialogue[step].type;
      ++step;
    }
    if (typed < input.size() && (pfd.revents & POLLOUT)) {
      ssize_t w = ::write(master, input.data() + typed, input.size() - typed);
      // A write may take only part of the input; the rest, or all of it after a failed write, is
      // tried again next round.
      if (w > 0) typed += static_cast<size_t>(w);
    }
    if (p->WaitFor(std::chrono::milliseconds(0))) break;
    if (Clock::now() >= deadline) {
      r.timed_out = true;
      p->Stop();
      break;
    }
  }
  // With our own slave descriptor closed, the master reports EIO once the
  // program's last output has been read.
  ::close(slave);
  // A child process left behind can hold the terminal open, so the wait for the end of output is
  // limited.
  auto drain_until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < drain_until) {
    pollfd pfd{master, POLLIN, 0};
    ::poll(&pfd, 1, 20);
    if (!ReadMaster(master, r.raw_tty)) break;
  }
  ::close(master);
  proc::ExitState st = p->Wait();
  r.exit_code = st.code;
  r.signal = st.signal;
  r.peak_rss_kib = st.peak_rss_kib;
  // A terminal carries both output streams as one, so everything lands in stdout_text and
  // stderr_text stays empty. raw_tty keeps the text with its carriage returns.
  r.stdout_text = CrLfToLf(r.raw_tty);
}

}  // namespace

proc::Command Sandbox::MakeCommand(const RunOptions& o, std::string& start_error) const {
  proc::Command cmd;
  std::string program = o.program.empty() ? QoBinary() : o.program;
  if (program.empty()) {
    start_error = "QO_BIN is not set";
    return cmd;
  }
  std::map<std::string, std::string> env = env_;
  // emplace does not replace a TERM already set in the sandbox, and the loop below lets o.env
  // override either.
  if (o.tty) env.emplace("TERM", "xterm-256color");
  for (const auto& [k, v] : o.env) env[k] = v;

  cmd.args.push_back(program);
  cmd.args.insert(cmd.args.end(), o.args.begin(), o.args.end());
  cmd.env.emplace();
  for (const auto& [k, v] : env) cmd.env->push_back(k + "=" + v);
  cmd.dir = o.dir.empty() ? WorkDir().string() : o.dir;
  cmd.kill_grace = std::chrono::milliseconds(500);
  return cmd;
}

RunResult Sandbox::Run(const RunOptions& o) const {
  RunResult r;
  proc::Command cmd = MakeCommand(o, r.start_error);
  if (!r.start_error.empty()) return r;
  if (o.tty) {
    RunTty(cmd, o, r);
    return r;
  }
  if (o.stdin_data) cmd.stdin_source = proc::Source::Bytes(*o.stdin_data);
  // The sinks append to r by reference, so r must stay in place until the process has been waited
  // for.
  cmd.stdout_sink = proc::Sink::Callback([&](std::string_view d) { r.stdout_text.append(d); });
  cmd.stderr_sink = proc::Sink::Callback([&](std::string_view d) { r.stderr_text.append(d); });
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), o.timeout);
  if (o.interrupt_when) {
    auto p = proc::Process::Start(c, cmd);
    if (!p) {
      r.start_error = p.error().Message();
      return r;
    }
    auto start = Clock::now();
    std::optional<Clock::time_point> signalled;
    // Sends the signals while this thread waits for the exit. interrupt_when must return even if
    // the program ends early, because the join below waits for it.
    std::thread interrupter([&] {
      o.interrupt_when();
      for (int k = 0; k < o.interrupts && p->Running(); ++k) {
        // Leaves 100 ms between signals and stops early if the program ends: three interrupts go
        // out at about 0, 100 and 200 ms.
        if (k > 0 && p->WaitFor(std::chrono::milliseconds(100))) break;
        // Only the first signal is timed, so after_signal covers the whole reaction.
        if (!signalled) signalled = Clock::now();
        (void)p->Signal(SIGINT);
      }
    });
    proc::ExitState st = p->Wait();
    // Taken before the join, so time the other thread still needs is not counted. The join in turn
    // must come before signalled is read, since that thread writes it.
    auto end = Clock::now();
    interrupter.join();
    r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
    if (signalled) r.after_signal = std::chrono::duration_cast<std::chrono::milliseconds>(end - *signalled);
    r.timed_out = c.Done();
    r.exit_code = st.code;
    r.signal = st.signal;
    r.peak_rss_kib = st.peak_rss_kib;
    return r;
  }
  auto start = Clock::now();
  auto done = proc::Run(c, cmd);
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (!done) {
    // An expired deadline arrives as an error too, and is kept apart from a program that could not
    // be run.
    if (Is(done.error(), ctx::kDeadlineExceeded)) {
      r.timed_out = true;
    } else {
      r.start_error = done.error().Message();
    }
    return r;
  }
  r.exit_code = done->state.code;
  r.signal = done->state.signal;
  r.peak_rss_kib = done->state.peak_rss_kib;
  return r;
}

RunResult Sandbox::RunAndKill(const RunOptions& o, std::chrono::microseconds after) const {
  RunResult r;
  proc::Command cmd = MakeCommand(o, r.start_error);
  if (!r.start_error.empty()) return r;
  cmd.stdout_sink = proc::Sink::Discard();
  cmd.stderr_sink = proc::Sink::Discard();
  auto start = Clock::now();
  auto p = proc::Process::Start(ctx::Background(), cmd);
  if (!p) {
    r.start_error = p.error().Message();
    return r;
  }
  // Sleep most of the delay, then spin for precision.
  auto when = start + after;
  // A sleep can overshoot, so it ends 1 ms early: for 5000 microseconds it sleeps about 4 ms and
  // spins the rest. Delays up to 2 ms are spun entirely.
  if (after > std::chrono::milliseconds(2)) std::this_thread::sleep_until(when - std::chrono::milliseconds(1));
  while (Clock::now() < when) {
  }
  // A program that has already ended is not signalled, so r.signal and r.exit_code tell whether
  // the kill came in time.
  if (!p->WaitFor(std::chrono::milliseconds(0))) (void)p->Signal(SIGKILL);
  proc::ExitState st = p->Wait();
  r.exit_code = st.code;
  r.signal = st.signal;
  r.peak_rss_kib = st.peak_rss_kib;
  return r;
}

std::vector<std::string> Sandbox::List(std::string_view rel) const {
  std::vector<std::string> out;
  std::error_code ec;
  // With ec given, a folder that cannot be opened yields an empty list. The order of directory
  // entries is unspecified, hence the sort.
  for (const auto& e : fs::directory_iterator(Root() / rel, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the same options twice, first to the end and then interrupted once begun() has risen.
// options is a copy, so the changes made for the second run do not reach the caller.
void ExpectBounded(const Sandbox& s, RunOptions options, const Bounds& bounds, const std::function<int()>& begun) {
  RunResult r = s.Run(options);
  EXPECT_FALSE(r.timed_out) << r.Describe();
  EXPECT_EQ(r.exit_code, bounds.exit_code) << r.Describe();
  EXPECT_NE(r.stderr_text.find(bounds.names), std::string::npos) << "not named: " << bounds.names << "\n"
                                                                  << r.Describe();
  EXPECT_LE(r.elapsed, bounds.within) << r.Describe();
  // A peak of 0 would mean that nothing was measured, and would pass the upper limit below.
  EXPECT_GT(r.peak_rss_kib, 0) << r.Describe();
  EXPECT_LE(r.peak_rss_kib, bounds.max_rss_kib) << r.Describe();

  // Read after the first run, so only a reply begun in the second one releases the interrupt.
  const int before = begun();
  // Bounds the wait below, so the interrupting thread can be joined even if no reply ever begins.
  const auto give_up = Clock::now() + options.timeout;
  options.interrupt_when = [&] {
    while (begun() == before && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  options.interrupts = bounds.interrupts;
  RunResult i = s.Run(options);
  EXPECT_FALSE(i.timed_out) << i.Describe();
  // A reply refused at once may end the run before the signal is sent.
  EXPECT_GT(begun(), before) << "the peer never began a reply: " << i.Describe();
  // after_signal is set only when a signal was sent, so a run that ended earlier is not held
  // against this limit.
  EXPECT_LE(i.after_signal, bounds.interrupted_within) << i.Describe();
}

}  // namespace qo::cmdtest
