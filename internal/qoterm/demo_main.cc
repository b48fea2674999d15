// A test-only program that runs one spinner or form on the console, for the
// interactive tests (driven through tmux). Not part of qo.
//
//   qoterm_demo wrap pretty|plain [fail]   one spinner around a short step
//   qoterm_demo wait                       a spinner whose step waits for an interrupt
//   qoterm_demo multi                      a spinner per reported step
//   qoterm_demo confirm|prompt|select|multiselect
//   qoterm_demo password|line             the line prompter
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "internal/input/input.h"
#include "internal/qoterm/forms.h"
#include "internal/qoterm/printer.h"
#include "internal/qoterm/terminal.h"
#include "lib/ctx/ctx.h"

using namespace qo;

namespace {

int g_pipe[2];
extern "C" void OnSignal(int signo) {
  unsigned char b = static_cast<unsigned char>(signo);
  ssize_t n = write(g_pipe[1], &b, 1);
  (void)n;
}

// The first interrupt cancels `cancel`, the second releases the terminal and
// exits with 130, as the program's signal watcher does.
void WatchSignals(ctx::CancelFunc cancel, std::shared_ptr<qoterm::Printer> printer) {
  if (pipe(g_pipe) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::thread([cancel, printer] {
    unsigned char b;
    if (read(g_pipe[0], &b, 1) != 1) return;
    cancel();
    if (read(g_pipe[0], &b, 1) != 1) return;
    printer->ReleaseTerminal();
    std::fflush(nullptr);
    _exit(130);
  }).detach();
}

int Report(const Status& st) {
  std::fflush(stdout);
  if (!st) {
    std::printf("ERROR=%s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("OK\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  std::string arg = argc > 2 ? argv[2] : "";
  qoterm::SetExitFunc([](int status) {
    std::printf("EXIT ROUTINE %d\n", status);
    std::fflush(nullptr);
    _exit(status);
  });
  auto out = qoterm::FileWriter(stdout);
  auto [run_ctx, cancel] = ctx::WithCancel(ctx::Background());
  auto printer = qoterm::NewPrinter(out, out, "default", mode != "wrap" || arg != "plain");
  WatchSignals(cancel, printer);

  if (mode == "wrap") {
    bool fail = argc > 3 && std::string(argv[3]) == "fail";
    return Report(printer->WrapWithSuccessSpinner("Building", [&]() -> Status {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      if (fail) return Fail("build failed");
      return Ok();
    }));
  }
  if (mode == "wait") {
    bool ended = false;
    Status st = printer->WrapWithSuccessSpinner("Waiting for interrupt", [&]() -> Status {
      run_ctx.Wait();
      // The step takes a moment to wind down after the cancellation.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ended = true;
      return Fail("context canceled");
    });
    std::printf("STEP ENDED=%s\n", ended ? "yes" : "no");
    return Report(st);
  }
  if (mode == "multi") {
    return Report(printer->WrapAsyncWithSuccessSpinners([&](async::EventChannel* ch) -> Status {
      async::SendEvent(ch, "Step one", async::EventStatusStarted);
      async::SendEvent(ch, "Step two", async::EventStatusStarted);
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      async::SendEvent(ch, "Step one", async::EventStatusSuccess);
      std::this_thread::sleep_for(std::chrono::milliseconds(2000));
      async::SendEvent(ch, "Step two", async::EventStatusFailure);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return Ok();
    }));
  }
  if (mode == "confirm") {
    auto r = qoterm::Confirm("Continue?", false);
    if (!r) return Report(Fail(r.error()));
    std::printf("ANSWER=%s\n", *r ? "yes" : "no");
    return 0;
  }
  if (mode == "prompt") {
    auto r = qoterm::Prompt("Name:", "def");
    if (!r) return Report(Fail(r.error()));
    std::printf("ANSWER=[%s]\n", r->c_str());
    return 0;
  }
  if (mode == "select") {
    auto r = qoterm::Selection("Pick a language", {"go", "python", "kcl"}, "python");
    if (!r) return Report(Fail(r.error()));
    std::printf("ANSWER=%s\n", r->c_str());
    return 0;
  }
  if (mode == "multiselect") {
    auto r = qoterm::MultiSelection("Pick languages", {"go", "python", "kcl"}, {"go"});
    if (!r) return Report(Fail(r.error()));
    std::string joined;
    for (const auto& s : *r) joined += (joined.empty() ? "" : ",") + s;
    std::printf("ANSWER=[%s]\n", joined.c_str());
    return 0;
  }
  if (mode == "password" || mode == "line") {
    auto r = input::NewPrompter()->Prompt(mode == "password" ? "Password" : "Username", mode == "password");
    if (!r) return Report(Fail(r.error()));
    std::printf("ANSWER=[%s]\n", r->c_str());
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
