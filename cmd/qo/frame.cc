/*
 * Brings the process to an orderly end, whichever thread asks for it. Errors are formatted and
 * written to standard error, then ExitRoutine settles the status, runs the telemetry hooks and
 * flushes stdio. The signal handler only writes a byte to a pipe; a detached thread reads it,
 * cancels the run on the first byte and exits on the second. The hooks are shared between threads
 * under one mutex.
 */
#include "cmd/qo/frame.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "lib/ctx/release.h"
#include "lib/fs/fs.h"
#include "lib/fs/stream.h"

namespace qo::cmd {

namespace {
std::mutex g_exit_hooks_mu;
ExitHooks& ProcessExitHooks() {
  static ExitHooks hooks;
  return hooks;
}
}  // namespace

void UpdateExitHooks(const std::function<void(ExitHooks&)>& change) {
  std::lock_guard lock(g_exit_hooks_mu);
  change(ProcessExitHooks());
}

ExitHooks CurrentExitHooks() {
  std::lock_guard lock(g_exit_hooks_mu);
  return ProcessExitHooks();
}

namespace {

// Set by the second interrupt: however the process ends from then on, it
// ends with 130.
std::atomic<bool> g_interrupted_twice{false};

}  // namespace

void ExitRoutine(int status) {
  static std::atomic<bool> exiting{false};
  if (exiting.exchange(true)) {
    while (true) pause();  // another thread is exiting the process
  }
  if (g_interrupted_twice.load()) status = 130;
  // Has to run before the hooks: a failed write marks the span through fail_span, which must
  // happen before end_span.
  status = CheckOutput(status);
  ExitHooks hooks = CurrentExitHooks();
  if (hooks.end_span) hooks.end_span();
  if (hooks.shutdown_telemetry) hooks.shutdown_telemetry();
  // _exit neither flushes stdio nor runs static destructors, so buffered output would be lost
  // without this.
  std::fflush(nullptr);
  _exit(status);
}

std::string FormatErrorReport(std::string_view program, const Error& err) {
  std::string prefix = std::string(program) + ": error: ";
  std::string text = err.Message();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string out = prefix;
  // For the program "qo" the prefix has 11 characters, so the second line of a message starts
  // after 11 spaces.
  std::string indent(prefix.size(), ' ');
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out + "\n";
}

int StatusOf(const Error& err) { return ExitStatus(err).value_or(1); }

void ReportAndExit(std::string_view program, const Error& err) {
  if (Is(err, cli::kExited)) ExitRoutine(StatusOf(err));
  if (auto fail_span = CurrentExitHooks().fail_span) fail_span(err);
  std::string report = FormatErrorReport(program, err);
  std::fflush(stdout);
  std::fwrite(report.data(), 1, report.size(), stderr);
  ExitRoutine(StatusOf(err));
}

namespace {

int g_signal_pipe[2] = {-1, -1};

// Only async-signal-safe calls such as write are allowed here. errno is restored so that the
// interrupted code does not see a value left by this write.
extern "C" void OnSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  ssize_t n = write(g_signal_pipe[1], &b, 1);
  (void)n;
  errno = saved;
}

}  // namespace

void StartSignalWatcher(ctx::CancelFunc cancel, std::function<void()> release_terminal) {
  // Close-on-exec: the processes qo starts must not inherit the pipe.
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::thread([cancel = std::move(cancel), release = std::move(release_terminal)] {
    auto wait_one = [] {
      unsigned char b;
      while (true) {
        ssize_t n = read(g_signal_pipe[0], &b, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
    };
    if (!wait_one()) return;
    cancel();
    if (!wait_one()) return;
    // Set before the releases, so that if the main thread exits while they run, ExitRoutine still
    // ends with 130.
    g_interrupted_twice.store(true);
    if (release) release();
    // What the command holds outside the process (containers, networks) is
    // released before the process ends.
    ctx::RunPendingReleases();
    ExitRoutine(130);
  }).detach();
}

std::string ExecutablePath() { return fs::Executable().value_or("qo"); }

int CheckOutput(int status) {
  if (status != 0) return status;
  std::optional<Error> err = fs::StreamError(stdout);
  if (!err) return status;
  if (auto fail_span = CurrentExitHooks().fail_span) fail_span(*err);
  std::string report = FormatErrorReport("qo", *err);
  (void)fs::WriteStream(stderr, report);
  return 1;
}

}  // namespace qo::cmd
