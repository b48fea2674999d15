// Runs the built `qo` the way a user would, for command tests.
//
//   qo::cmdtest::Sandbox s;                 // fresh HOME, KUBECONFIG, DOCKER_CONFIG
//   s.SetEnv("QO_PROFILE", "dev");
//   auto r = s.Run({"ctx", "list"});
//   EXPECT_EQ(r.exit_code, 0) << r.Describe();
//   EXPECT_EQ(r.stdout_text, "...");
//
//   auto t = s.Run({.args = {"login"}, .stdin_data = "y\n", .tty = true, .columns = 120});
//
// The program is $QO_BIN (set for every test by the build). The child sees
// only the sandbox's environment: PATH from the test, HOME, KUBECONFIG,
// DOCKER_CONFIG and TMPDIR inside the sandbox, DO_NOT_TRACK=1 (telemetry
// off), TERM under a terminal, plus what the test sets. The sandbox folder is removed on destruction.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/proc/proc.h"
#include "testing/peer/peer.h"

namespace qo::cmdtest {

// Under a terminal: once `expect` shows in the output, `type` is typed.
struct DialogueStep {
  std::string expect;
  std::string type;
};

struct RunOptions {
  std::vector<std::string> args;
  // Added to (or replacing in) the sandbox's environment for this run.
  std::map<std::string, std::string> env;
  // Bytes for stdin; without them stdin is /dev/null (or, under a terminal,
  // nothing is typed). Under a terminal they are typed: the terminal echoes
  // them and, in its default line mode, "\x04" at a line start ends input.
  std::optional<std::string> stdin_data;
  // Under a terminal: typed after stdin_data, each step once its `expect`
  // text appears in the output after the previous step's.
  std::vector<DialogueStep> dialogue;
  // The working directory; empty means the sandbox's work folder.
  std::string dir;
  // Run under a pseudo-terminal of this size (stdin, stdout and stderr are
  // the terminal, which is also the controlling terminal).
  bool tty = false;
  int columns = 80;
  int rows = 24;
  // The run is stopped (and timed_out set) after this long.
  std::chrono::milliseconds timeout{60000};
  // Another program to run in place of $QO_BIN.
  std::string program;
  // Not under a terminal: called on a thread of its own once the program
  // has started; when it returns, the program gets SIGINT (as from Ctrl+C)
  // unless it has ended by then. It must return by itself (a bounded wait
  // for what the test waits for).
  std::function<void()> interrupt_when;
  // How many SIGINTs interrupt_when brings, a tenth of a second apart
  // (signals of one kind sent together arrive as one).
  int interrupts = 1;
};

struct RunResult {
  // The exit code, or -1 when a signal ended the program (or it never ran).
  int exit_code = -1;
  int signal = 0;
  // The program's peak resident set in KiB (its waited-for children
  // included), for memory bounds; 0 when it never ran. Never below the
  // test process's own peak when it started the program (see
  // proc::ExitState::peak_rss_kib), so a bound must leave room for that.
  long peak_rss_kib = 0;
  std::string stdout_text;
  // Empty under a terminal, where both streams arrive in stdout_text with
  // the terminal's "\r\n" line ends turned back into "\n".
  std::string stderr_text;
  // Under a terminal: the bytes exactly as the terminal delivered them.
  std::string raw_tty;
  bool timed_out = false;
  // Why the program could not be run, when it could not.
  std::string start_error;
  // From the start to the end of the program (or of its time-out).
  std::chrono::milliseconds elapsed{0};
  // With interrupt_when: from the first SIGINT to the end; zero when the
  // program ended before it.
  std::chrono::milliseconds after_signal{0};

  // "exit 1" (or the signal, time-out, start error) then both streams, for
  // assertion messages.
  std::string Describe() const;
};

// The path in $QO_BIN; empty (after recording a test failure) when unset.
std::string QoBinary();

class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& Root() const { return dir_.path(); }
  std::filesystem::path Home() const { return Root() / "home"; }
  std::filesystem::path WorkDir() const { return Root() / "work"; }
  std::filesystem::path Kubeconfig() const { return Home() / ".kube" / "config"; }
  std::filesystem::path DockerConfigDir() const { return Home() / ".docker"; }

  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  void UnsetEnv(const std::string& name) { env_.erase(name); }
  // The environment a run starts from, sorted by name.
  const std::map<std::string, std::string>& Env() const { return env_; }

  // Writes `content` to a file below the sandbox root (folders are made as
  // needed) and returns its full path.
  std::filesystem::path WriteFile(std::string_view rel, std::string_view content) const;
  // The content of a file below the root, or nothing when unreadable.
  std::optional<std::string> ReadFile(std::string_view rel) const;

  RunResult Run(const RunOptions& options) const;
  RunResult Run(std::vector<std::string> args) const {
    return Run(RunOptions{.args = std::move(args)});
  }

  // Starts the program as Run would (no terminal; output discarded) and
  // kills it with SIGKILL `after` its start, unless it has ended by then.
  // The result tells how it ended (signal 9 when the kill came first).
  RunResult RunAndKill(const RunOptions& options, std::chrono::microseconds after) const;

  // The names in a folder below the root, sorted.
  std::vector<std::string> List(std::string_view rel) const;

 private:
  // The command Run starts: program, arguments, environment, folder.
  proc::Command MakeCommand(const RunOptions& options, std::string& start_error) const;

  peer::TempDir dir_{"qo-cmdtest"};
  std::map<std::string, std::string> env_;
};

// What a run against a hostile peer must keep to.
struct Bounds {
  int exit_code = 1;
  // A text stderr must hold (the peer's host, say).
  std::string names;
  // The run ends within this long, under this much peak memory.
  std::chrono::milliseconds within{5000};
  long max_rss_kib = 100 * 1000;
  // Interrupted (SIGINT, this many times) once the peer has begun its
  // reply, it ends within this long.
  std::chrono::milliseconds interrupted_within{1000};
  int interrupts = 1;
};

// Runs `options` twice: once to its end, checked against `bounds`, then
// again with interrupts once `begun()`, a count of the replies the peer has
// begun (such as faultproxy::FaultProxy::Answered), has grown, checked to
// end within bounds.interrupted_within (a run that ends before the signal
// is sent passes). Failures are recorded with the run's description.
void ExpectBounded(const Sandbox& s, RunOptions options, const Bounds& bounds, const std::function<int()>& begun);

}  // namespace qo::cmdtest
