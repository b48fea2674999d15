/*
 * Runs one automated test: RunTestContext prepares the manifests, hands them to a Tester and
 * finally removes the test directory unless only rendering was asked for. ExecuteTests writes the
 * input and the rendered step files into the case folder, then runs the steps in order, in this
 * process or through bash. All steps draw on one timeout. While a step runs, a Collector thread
 * logs traces of the resources; it stops only when the step's context ends, so each runner cancels
 * that context before the Collector is destroyed.
 */
#include "internal/tavlin/tavlin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "internal/tavlin/chainsaw.h"
#include "internal/tavlin/log.h"
#include "internal/tavlin/tree.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/duration.h"
#include "lib/gofmt/quote.h"
#include "lib/proc/proc.h"
#include "lib/proc/shell.h"

namespace qo::tavlin {
namespace {

// The most command output without a line break that RunCommandStep holds back before logging it as
// a line.
constexpr size_t kMaxLine = 64 * 1024;

// The same folder that the Preparer empties, so preparing must come before any file is written
// here.
std::string CaseDir(const std::string& dir) { return fs::Join(dir, "case"); }

ctx::Clock::duration ClockDuration(Duration d) { return std::chrono::duration_cast<ctx::Clock::duration>(d); }

std::string Now() { return LocalTime("%Y-%m-%d %H:%M:%S %z"); }

// Runs `tick` at every interval from now until `ctx` ends, on a thread of
// its own; the destructor waits for it.
class Collector {
 public:
  Collector(const ctx::Ctx& ctx, Duration interval, std::function<void()> tick) {
    // With no positive interval no thread is started, and the destructor has nothing to wait for.
    if (interval <= Duration{0}) return;
    thread_ = std::thread([ctx, interval, tick = std::move(tick)] {
      auto next = ctx::Clock::now();
      while (true) {
        // Each due time is counted from the previous one, not from the end of the tick, so the
        // schedule does not drift. With a 10 s interval, a first tick lasting from 10 s to 35 s is
        // followed at once by those due at 20 s and 30 s.
        next += ClockDuration(interval);
        if (ctx.WaitUntil(next)) return;
        tick();
      }
    });
  }
  ~Collector() {
    // Blocks until the context has ended and a running tick is done. A caller that has not
    // cancelled by then waits for the deadline.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// A context that ends after `left`, at once when nothing is left.
std::pair<ctx::Ctx, ctx::CancelFunc> StepContext(const ctx::Ctx& parent, Duration left) {
  if (left <= Duration{0}) return ctx::WithDeadline(parent, ctx::Clock::now());
  return ctx::WithTimeout(parent, ClockDuration(left));
}

}  // namespace

Status Tester::WriteInput() const {
  std::string path = fs::Join(CaseDir(settings_.directory), "test-input.yaml");
  // O_NOFOLLOW makes the open fail if the file name is a symbolic link, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(New("open " + path + ": " + fs::ErrnoText(errno)));
  std::string buffer;
  buffer.reserve(4096);
  auto flush = [&]() -> Status {
    std::string_view rest = buffer;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        // An interrupted write is tried again, and a short one goes on with the remaining bytes.
        if (errno == EINTR) continue;
        return Fail(New("write " + path + ": " + fs::ErrnoText(errno)));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    buffer.clear();
    return Ok();
  };
  auto put = [&](std::string_view text, const char* what) -> Status {
    while (!text.empty()) {
      // The buffer is below 4096 bytes whenever this line is reached, so there is always room.
      // With 4000 bytes held and 200 arriving, 96 fill the buffer, it is flushed, and the other
      // 104 start the next block.
      size_t room = 4096 - buffer.size();
      buffer.append(text.substr(0, room));
      // The room can exceed what is left of the text, and removing more than its size would be
      // undefined.
      text.remove_prefix(std::min(room, text.size()));
      if (buffer.size() == 4096) {
        if (Status s = flush(); !s) return Fail(Wrap(s.error(), what));
      }
    }
    return Ok();
  };
  // The first failure is kept here and ends the loop instead of returning, so that the descriptor
  // is closed on this path too.
  Status st = Ok();
  for (const auto& m : manifests_) {
    if (st = put("---\n", "cannot write the manifest delimiter"); !st) break;
    if (st = put(m.YAML, "cannot write the manifest content"); !st) break;
    // This line break makes the next delimiter start a line of its own even if the YAML does not
    // end with one.
    if (st = put("\n", "cannot write the manifest content"); !st) break;
  }
  // Writes the last block, which is shorter than 4096 bytes and so was not flushed by put.
  if (st) st = flush();
  ::close(fd);
  return st;
}

Status Tester::ExecuteTests(const ctx::Ctx& ctx) {
  if (Status s = WriteInput(); !s) return Fail(Wrap(s.error(), "cannot write test manifest files"));

  TestCase test_case;
  std::vector<Resource> resources;
  {
    // Failures of building, rendering and writing meet in `st`, so that all of them get the same
    // outer message below.
    Status st = Ok();
    // Fills both `test_case`, whose Timeout limits the steps, and `resources`, which the
    // collectors trace.
    if (Status s = PrepareConfig(settings_, manifests_, test_case, resources); !s) {
      st = Fail(Wrap(s.error(), "cannot build examples config"));
    } else if (auto files = Render(test_case, resources, settings_.skip_delete); !files) {
      st = Fail(Wrap(files.error(), "cannot render chainsaw templates"));
    } else {
      auto os = fs::NewOsFs();
      for (const auto& [name, text] : *files) {
        if (Status w = fs::WriteFile(*os, fs::Join(CaseDir(settings_.directory), name), text, 0600); !w) {
          st = Fail(Wrapf(w.error(), "cannot write file {}", gofmt::Quote(name)));
          break;
        }
      }
    }
    if (!st) return Fail(Wrap(st.error(), "cannot write chainsaw test files"));
  }
  Logf("Written test files: {}", settings_.directory);
  if (settings_.render_only) return Ok();

  Log("Running chainsaw tests at " + settings_.directory);
  // Started once for all steps, on a clock that changes of the system time do not move.
  auto start = std::chrono::steady_clock::now();
  auto os = fs::NewOsFs();
  for (const auto& step : StepFiles()) {
    auto info = os->Stat(fs::Join(CaseDir(settings_.directory), step));
    // A step for which no file was rendered is passed over. Other Stat errors do not skip it.
    if (!info && Is(info.error(), fs::kNotExist)) {
      Log("Skipping test " + step);
      continue;
    }
    // With a Timeout of 20 minutes and 5 spent on earlier steps, this step gets 15. A result of
    // zero or less gives it a context that has already ended.
    Duration left = test_case.Timeout - std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    Status s = settings_.use_library_mode ? RunLibraryStep(ctx, step, left, resources)
                                          : RunCommandStep(ctx, step, left, resources);
    // The first failing step ends the run, and later step files are not started.
    if (!s) return Fail(Wrap(s.error(), "cannot execute test " + step));
  }
  return Ok();
}

Status Tester::RunLibraryStep(const ctx::Ctx& ctx, const std::string& step, Duration left,
                              const std::vector<Resource>& resources) const {
  Log("Loading default configuration...");
  chainsaw::Configuration config = chainsaw::DefaultConfiguration();
  // Each call handles a single step file. Cleanup is off, as --skip-delete asks for in command
  // mode.
  config.test_file = step;
  config.parallel = 1;
  config.cleanup = false;
  Logf("- Using test file: {}", config.test_file);
  Logf("- ApplyTimeout {}", gofmt::FormatDuration(config.timeouts.apply));
  Logf("- AssertTimeout {}", gofmt::FormatDuration(config.timeouts.assert_));
  Logf("- CleanupTimeout {}", gofmt::FormatDuration(config.timeouts.cleanup));
  Logf("- DeleteTimeout {}", gofmt::FormatDuration(config.timeouts.delete_));
  Logf("- ErrorTimeout {}", gofmt::FormatDuration(config.timeouts.error));
  Logf("- ExecTimeout {}", gofmt::FormatDuration(config.timeouts.exec));
  Logf("- Parallel {}", config.parallel);

  Log("Loading tests...");
  auto discovered = chainsaw::DiscoverTests(settings_.directory, config.test_file);
  if (!discovered) return Fail(Wrap(discovered.error(), "failed to discover test cases"));
  std::vector<chainsaw::Test> tests;
  for (auto& d : *discovered) {
    // A test that could not be loaded is logged and left out of the run; it does not by itself
    // fail the step.
    if (d.error) {
      Logf("- {} ({}) - ({})", d.test.name, d.test.folder, d.error->Message());
      continue;
    }
    Logf("- {} ({})", d.test.name, d.test.folder);
    tests.push_back(std::move(d.test));
  }

  Log("Running tests...");
  auto cluster = chainsaw::ClusterFromEnvironment();
  if (!cluster) return Fail(Wrap(cluster.error(), "failed to load Kubernetes config"));
  chainsaw::Runner runner(config, *cluster, [](const chainsaw::Test&) { Log("Test failed."); });

  auto [step_ctx, cancel] = StepContext(ctx, left);
  // Declared outside the block so that the result outlives the collector.
  Result<chainsaw::Report> report = chainsaw::Report{};
  {
    std::mutex mu;
    Collector collector(step_ctx, settings_.log_collection_interval, [&, step_ctx = step_ctx] {
      std::lock_guard lock(mu);
      for (const auto& r : resources) {
        auto tree = ResourceTree(step_ctx, *cluster, r.KindGroup, r.Name, r.Namespace);
        // A resource whose tree cannot be read is left out of this tick and tried again at the
        // next.
        if (tree) Logf("crossplane trace logs {}\n{}", Now(), *tree);
      }
    });
    report = runner.Run(step_ctx, tests);
    // Must come before the block ends: the collector's destructor joins a thread that stops only
    // with this context.
    cancel();
  }
  if (!report) return Fail(Wrap(report.error(), "test execution failed"));
  Log("Tests Summary:");
  Logf("- Passed: {}", report->passed);
  Logf("- Failed: {}", report->failed);
  Logf("- Skipped: {}", report->skipped);
  // A completed run with failed tests is an error of its own, apart from a run that could not be
  // carried out.
  if (report->failed > 0) return Fail(New("some tests failed"));
  return Ok();
}

Status Tester::RunCommandStep(const ctx::Ctx& ctx, const std::string& step, Duration left,
                              const std::vector<Resource>& resources) const {
  // Doubled braces are fmt's escape, so bash sees "${CHAINSAW}" and takes the program from the
  // environment. The paths are quoted because the line goes through a shell.
  std::string line = fmt::format("\"${{CHAINSAW}}\" test --test-dir {} --test-file {} --skip-delete --parallel 1 2>&1",
                                 proc::ShellQuote(fs::Clean(CaseDir(settings_.directory))),
                                 proc::ShellQuote(fs::Clean(step)));
  std::string errors_log = proc::ShellQuote(fs::Join(settings_.directory, "crossplane-trace-errors.log"));
  auto [step_ctx, cancel] = StepContext(ctx, left);
  // Shared by the output callback and the trace ticks, so a trace is not logged in the middle of a
  // chunk. Output handed to the callback waits while a tick runs its commands.
  std::mutex mu;
  std::string pending;
  auto emit = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    pending.append(chunk);
    size_t nl;
    // Chunks may end anywhere in a line: "ab\ncd" followed by "e\n" logs "ab" and then "cde". Text
    // without a line break is cut once it reaches kMaxLine.
    while ((nl = pending.find('\n')) != std::string::npos || pending.size() >= kMaxLine) {
      size_t cut = nl == std::string::npos ? kMaxLine : nl;
      Log(pending.substr(0, cut));
      // The line break is dropped along with its line, since Log adds one; a forced cut has none
      // to drop.
      pending.erase(0, nl == std::string::npos ? cut : cut + 1);
    }
  };
  proc::Command cmd;
  cmd.args = {"bash", "-c", line};
  cmd.stdout_sink = proc::Sink::Callback(emit);
  cmd.stderr_sink = proc::Sink::Stdout();
  cmd.new_process_group = true;
  auto child = proc::Process::Start(step_ctx, cmd);
  if (!child) return Fail(Wrap(child.error(), "cannot start chainsaw: " + line));
  proc::ExitState state;
  {
    Collector collector(step_ctx, settings_.log_collection_interval, [&, step_ctx = step_ctx] {
      std::lock_guard lock(mu);
      for (const auto& r : resources) {
        // The umask lets only the owner read an error log created here, and ">>" keeps the errors
        // of earlier ticks. Without a namespace the -n option is left out.
        std::string trace =
            r.Namespace.empty()
                ? fmt::format("umask 077; \"${{CROSSPLANE_CLI}}\" beta trace {} {} -o wide 2>>{}", proc::ShellQuote(r.KindGroup),
                              proc::ShellQuote(r.Name), errors_log)
                : fmt::format("umask 077; \"${{CROSSPLANE_CLI}}\" beta trace {} {} -n {} -o wide 2>>{}",
                              proc::ShellQuote(r.KindGroup), proc::ShellQuote(r.Name), proc::ShellQuote(r.Namespace),
                              errors_log);
        auto out = proc::Run(step_ctx, {.args = {"bash", "-c", trace}, .stderr_sink = proc::Sink::Stdout()});
        if (out && out->state.Success()) Logf("crossplane trace logs {}\n{}", Now(), out->stdout_data);
      }
    });
    // The order matters: the child is waited for first, as the context it was started with is the
    // one cancelled next, and cancelling then lets the collector finish.
    state = child->Wait();
    cancel();
  }
  // Output that ended without a line break is still held here and would otherwise be lost.
  if (!pending.empty()) Log(pending);
  if (!state.Success()) return Fail(Wrap(New(state.String()), "cannot wait for chainsaw: " + line));
  return Ok();
}

Status RunTestContext(const ctx::Ctx& ctx, const AutomatedTest& settings) {
  // Created before preparing starts, so the directory is removed on every return path, failures
  // included. A failed removal is only logged, as a destructor has no result to return.
  struct Cleaner {
    const AutomatedTest& s;
    ~Cleaner() {
      if (s.render_only) return;
      if (Status st = fs::NewOsFs()->RemoveAll(s.directory); !st) {
        Logf("Cannot clean the test directory: {}", st.error().Message());
      }
    }
  } cleaner{settings};
  // An empty data source path is fine here; the preparer treats it as no data.
  auto preparer = NewPreparer(settings.manifest_paths,
                              {WithDataSource(settings.data_source_path), WithTestDirectory(settings.directory)});
  auto manifests = preparer.PrepareManifests();
  if (!manifests) return Fail(Wrap(manifests.error(), "cannot prepare manifests"));
  Tester tester(settings, std::move(*manifests));
  if (Status s = tester.ExecuteTests(ctx); !s) return Fail(Wrap(s.error(), "cannot execute tests"));
  return Ok();
}

}  // namespace qo::tavlin
