// The program frame: start, error report, signal watcher and the exit
// routine every exit goes through.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/cli/complete.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/stream.h"

namespace qo::cmd {

// What the exit routine does before the process ends. Replaced by the root
// after-apply hook of each run (telemetry: end the command span, shut the
// exporter down within 1 second). Both may be empty.
struct ExitHooks {
  // Marks the current command span failed with the error's innermost cause.
  std::function<void(const Error&)> fail_span;
  std::function<void()> end_span;
  std::function<void()> shutdown_telemetry;
};
// Changes the process's hooks through `change`, under the lock that
// CurrentExitHooks takes: nested command runs rewrite them while the signal
// watcher's thread may be reading them.
void UpdateExitHooks(const std::function<void(ExitHooks&)>& change);
// A copy of the process's hooks, taken under that lock (run it outside).
ExitHooks CurrentExitHooks();

// Ends the command's span, shuts telemetry down and exits with `status`.
// Safe to call from any thread: the first call exits, a call racing it
// (the signal watcher's and the main thread's) waits for that exit. Output
// that could not be written turns a status 0 into 1 (CheckOutput).
[[noreturn]] void ExitRoutine(int status);

// When `status` is 0 and a write to standard output failed (a full disk, a
// closed descriptor), reports that failure ("qo: error: write /dev/stdout:
// no space left on device") on standard error, marks the command span
// failed and returns 1; otherwise returns `status`.
int CheckOutput(int status);

// "qo: error: <message>", later lines of the message indented by the length
// of the prefix; ends with a line break.
std::string FormatErrorReport(std::string_view program, const Error& err);

// The exit status for an error: the first status carried in its chain, else 1.
int StatusOf(const Error& err);

// Writes the report of `err` to standard error and exits with its status.
[[noreturn]] void ReportAndExit(std::string_view program, const Error& err);

// Watches interrupt and termination signals in a background task: the first
// cancels the run through `cancel`, the second calls `release_terminal` (when
// set), runs the pending release actions (ctx::RunPendingReleases) and exits
// with 130 through the exit routine.
void StartSignalWatcher(ctx::CancelFunc cancel, std::function<void()> release_terminal);

// The executable's absolute path.
std::string ExecutablePath();

struct MainOptions {
  std::string name = "qo";
  qo::cli::HelpPrinter help;
  std::function<void(qo::cli::Completion&)> register_predictors;
  // Long description attached to the root after parsing.
  std::string root_detail;
  // Releases the terminal on the second interrupt.
  std::function<void()> release_terminal;
};

// Runs the program on `root`: answers a completion request, prints help when
// there are no arguments, parses, runs the selected command and exits.
template <typename Root>
[[noreturn]] void Main(Root& root, std::vector<std::string> args, MainOptions options) {
  // A closed standard descriptor must not be taken by a file opened later.
  fs::GuardStandardDescriptors();
  auto [run_ctx, cancel] = ctx::WithCancel(ctx::Background());
  qo::cli::Options po;
  po.name = options.name;
  po.help = options.help;
  po.exit = [](int status) { ExitRoutine(status); };
  po.bindings.push_back([c = run_ctx](qo::cli::Bindings& b) { b.Bind(std::make_shared<ctx::Ctx>(c)); });
  auto parser = qo::cli::Parser::New(root, std::move(po));
  if (!parser) {
    std::fprintf(stderr, "%s: command declarations: %s\n", options.name.c_str(), parser.error().Message().c_str());
    std::abort();
  }
  qo::cli::Completion completion;
  if (options.register_predictors) options.register_predictors(completion);
  auto getenv = [](const std::string& k) -> std::optional<std::string> {
    const char* v = std::getenv(k.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  if (completion.Answer((*parser)->Model(), getenv, args, stdout)) ExitRoutine(0);
  if (args.empty()) {
    auto r = (*parser)->Parse({"--help"});
    if (!r) ReportAndExit(options.name, r.error());
    ExitRoutine(0);
  }
  auto parsed = (*parser)->Parse(std::move(args));
  if (!parsed) ReportAndExit(options.name, parsed.error());
  (*parser)->Model().detail = options.root_detail;
  StartSignalWatcher(cancel, options.release_terminal);
  if (auto st = (*parsed)->Run(); !st) ReportAndExit(options.name, st.error());
  cancel();
  ExitRoutine(0);
}

}  // namespace qo::cmd
