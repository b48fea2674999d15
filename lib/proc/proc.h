// Child processes, run without a shell.
//
//   qo::proc::Command cmd{.args = {"git", "rev-parse", "HEAD"}, .dir = repo};
//   auto out = QO_TRY(qo::proc::Output(ctx, cmd));      // stdout; error on non-zero exit
//
//   auto res = QO_TRY(qo::proc::Run(ctx, cmd));         // both streams and the exit state
//   if (!res.state.Success()) ... res.stderr_data ...
//
// Program lookup, error texts and exit descriptions follow Go's os/exec
// ("exec: \"x\": executable file not found in $PATH", "exit status 2",
// "signal: killed").
//
// Children are started with posix_spawn: no descriptor other than 0, 1 and 2
// is inherited, the signal mask is emptied and SIGPIPE is reset to its
// default action.
//
// Cancellation: when the context given to Run (or Process::Start) ends, the
// child gets `cancel_signal` (SIGTERM by default) and, if it is still alive
// `kill_grace` later (2 s by default), SIGKILL. A zero grace sends SIGKILL at
// once. Run then returns the context's error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::proc {

// Errors for a program that could not be found or started ("*exec.Error").
inline constexpr ErrorKind kExecError{"*exec.Error"};
// Errors for a child that exited unsuccessfully ("*exec.ExitError").
inline constexpr ErrorKind kExitError{"*exec.ExitError"};

// Where a child's output goes.
class Sink {
 public:
  enum class Kind { kCapture, kDiscard, kInherit, kFd, kFile, kCallback, kStdout };
  // Collected into the result (the default).
  static Sink Capture() { return Sink(Kind::kCapture); }
  // /dev/null.
  static Sink Discard() { return Sink(Kind::kDiscard); }
  // The parent's own stream.
  static Sink Inherit() { return Sink(Kind::kInherit); }
  // A descriptor of the caller's, which stays the caller's to close.
  static Sink Fd(int fd);
  // A file, created (mode 0644) or truncated, or appended to.
  static Sink File(std::string path, bool append = false);
  // Chunks as they arrive, on the thread that runs the child's I/O.
  static Sink Callback(std::function<void(std::string_view)> fn);
  // For stderr only: the same destination as stdout (Go's CombinedOutput).
  static Sink Stdout() { return Sink(Kind::kStdout); }

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool append() const { return append_; }
  const std::function<void(std::string_view)>& callback() const { return callback_; }

 private:
  explicit Sink(Kind kind) : kind_(kind) {}
  Kind kind_;
  int fd_ = -1;
  std::string path_;
  bool append_ = false;
  std::function<void(std::string_view)> callback_;
};

// Where a child's input comes from.
class Source {
 public:
  enum class Kind { kNone, kInherit, kBytes, kFd };
  // /dev/null (the default).
  static Source None() { return Source(Kind::kNone); }
  static Source Inherit() { return Source(Kind::kInherit); }
  // These bytes, then end of file.
  static Source Bytes(std::string data);
  // A descriptor of the caller's, which stays the caller's to close.
  static Source Fd(int fd);

  Kind kind() const { return kind_; }
  const std::string& data() const { return data_; }
  int fd() const { return fd_; }

 private:
  explicit Source(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string data_;
  int fd_ = -1;
};

struct Command {
  // args[0] names the program: looked up on the parent's PATH unless it
  // contains a '/'. The remaining elements are its arguments.
  std::vector<std::string> args;
  // The program to execute, when it should differ from the lookup of
  // args[0] (args[0] is still passed as the child's argv[0]).
  std::string path;
  // The whole environment ("KEY=value" entries); nothing means the parent's.
  std::optional<std::vector<std::string>> env;
  // Entries added to that environment, replacing same-named ones.
  std::vector<std::string> extra_env;
  // The working directory; empty means the parent's.
  std::string dir;
  Source stdin_source = Source::None();
  Sink stdout_sink = Sink::Capture();
  Sink stderr_sink = Sink::Capture();
  // Start the child as the leader of a new session (setsid).
  bool new_session = false;
  // Start the child in a process group of its own; signals on cancellation
  // then go to the whole group.
  bool new_process_group = false;
  // A terminal device to open as the child's stdin, stdout and stderr and
  // controlling terminal (implies new_session; the three stdio settings are
  // then ignored).
  std::string terminal;
  int cancel_signal = SIGTERM;
  std::chrono::milliseconds kill_grace{2000};
};

// How a child ended.
struct ExitState {
  // The exit code, or -1 when a signal ended the child.
  int code = -1;
  // The signal that ended the child, or 0.
  int signal = 0;
  bool core_dumped = false;
  // The largest resident set the child (or a descendant it waited for)
  // reached, in KiB; 0 when unknown. The kernel counts the child from its
  // start, when it still shares this process's memory, so the figure is
  // never below this process's own peak at the spawn: it bounds a child's
  // memory only when the spawning process is the smaller (a bench starts
  // what it measures through bench/startup's rss_probe for that reason).
  long peak_rss_kib = 0;

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string String() const;
  static ExitState FromWaitStatus(int status);
};

// The payload of a kExitError: how the child ended and its captured stderr.
struct ExitErrorInfo : ErrorPayload {
  ExitState state;
  std::string stderr_data;
};

// An error for an unsuccessful exit: ExitState::String() as its text, kind
// kExitError, the exit code as exit status, ExitErrorInfo as payload.
Error ExitError(const ExitState& state, std::string stderr_data = {});

struct Completed {
  ExitState state;
  std::string stdout_data;  // when stdout was captured
  std::string stderr_data;  // when stderr was captured

  // Ok for a successful exit, otherwise ExitError(state, stderr_data).
  Status Check() const;
};

// Runs the command to completion. Fails when the program cannot be started,
// on an I/O failure, or (after stopping the child) with the context's error
// when `ctx` ends first. An unsuccessful exit is not a failure here; see
// Completed::Check.
Result<Completed> Run(const ctx::Ctx& ctx, const Command& cmd);

// Runs the command with stdout captured and returns it; an unsuccessful exit
// fails with ExitError carrying the captured stderr.
Result<std::string> Output(const ctx::Ctx& ctx, Command cmd);

// Go's exec.LookPath on the parent's PATH: a name with a '/' is used as is
// when it is an executable file; otherwise the first executable file of that
// name in PATH. Errors: exec: "x": executable file not found in $PATH;
// exec: "./x": stat ./x: no such file or directory.
Result<std::string> LookPath(std::string_view file);
// The same with an explicit PATH value.
Result<std::string> LookPathIn(std::string_view file, std::string_view path_env);

// A started child that runs until it exits or is stopped, such as a server
// used by tests. Output sinks work as with Run; captured output is readable
// while it runs. Destroying the handle stops the child (see Stop). A
// moved-from handle has no child: it waits for nothing and reports nothing.
class Process {
 public:
  // Starts the command. Ending `ctx` stops the child as Run would.
  static Result<Process> Start(const ctx::Ctx& ctx, const Command& cmd);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t Pid() const;
  // True while the child has not been reaped.
  bool Running() const;
  // Blocks until the child has exited and its output is drained.
  ExitState Wait();
  // Waits up to `timeout`; nothing when the child is still running.
  std::optional<ExitState> WaitFor(std::chrono::milliseconds timeout);
  // Sends `sig` to the child (or its group when it has one of its own).
  Status Signal(int sig);
  // Sends the cancel signal, then SIGKILL after the grace, and waits.
  ExitState Stop();

  // Output captured so far.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qo::proc
