// Spinners: a line whose frame turns while a step runs and then shows a
// check mark or a cross. In pretty mode spinners are drawn by a small
// terminal program in a task of its own (one frame every 100 ms, redrawn in
// place); in plain mode they print one line per outcome and never move the
// cursor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <thread>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/async/async.h"
#include "internal/qoterm/writer.h"
#include "lib/ctx/scheduler.h"
#include "lib/errors/errors.h"
#include "lib/gofmt/sprintf.h"

namespace qo::qoterm {

// The dot spinner's frames, one every kFrameInterval.
inline constexpr std::string_view kSpinnerFrames[] = {"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "};
inline constexpr std::chrono::milliseconds kFrameInterval{100};

// What a spinner program draws.
class SpinnerModel {
 public:
  virtual ~SpinnerModel() = default;
  // Advances the frame (a tick).
  virtual void Tick() = 0;
  // The text of the current frame; lines separated by "\n".
  virtual std::string View() = 0;
};

// Draws a model in place on a writer until asked to quit. Reads no input and
// installs no signal handler. Its frames are timed by `ticks` (the steady
// clock unless given): each frame schedules the next tick kFrameInterval
// later.
class Program {
 public:
  Program(std::shared_ptr<Writer> out, SpinnerModel* model, ctx::Scheduler* ticks = nullptr);
  // Draws the first frame, then one frame per tick until Quit; then draws the
  // final frame and clears the line the cursor rests on (the last line of
  // that frame). Returns when done.
  void Run();
  // Asks Run to tick once more (drawing the outcome) and end.
  void Quit();
  // Stops drawing at once and shows the cursor; Run returns soon after.
  void Release();

 private:
  // What the drawing loop waits for; shared with the scheduled tick, which
  // may run after the program has ended.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool tick = false;
    bool quit = false;
    bool released = false;
  };
  void Render(const std::string& view);
  void ScheduleTick();
  std::shared_ptr<Writer> out_;
  SpinnerModel* model_;
  ctx::Scheduler* ticks_;
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  uint64_t tick_id_ = 0;
  int lines_ = 0;
  std::string last_;
};

// Runs a spinner program to its end; the spinner printer's RunProgram.
using RunFunc = std::function<void(Program&)>;

// A spinner program drawing on a task of its own: started once; Stop from
// several threads at once ends and joins the task once (callers on other
// threads wait until it has ended).
class ProgramTask {
 public:
  ~ProgramTask() { Stop(); }
  // Starts drawing `model` unless started before.
  void Start(std::shared_ptr<Writer> out, SpinnerModel* model, ctx::Scheduler* ticks, const RunFunc& run);
  // Asks the program to draw its last frame and waits for the task.
  void Stop();

 private:
  std::mutex mu_;  // guards program_ and task_
  std::mutex stop_mu_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<std::jthread> task_;
};

// One spinner line. Thread-safe.
class SuccessSpinner : public SpinnerModel {
 public:
  SuccessSpinner(std::string title, std::shared_ptr<Writer> out, bool pretty, RunFunc run,
                 ctx::Scheduler* ticks = nullptr);
  ~SuccessSpinner() override;

  // Pretty mode: starts drawing in a new task. Plain mode: nothing.
  void Start();
  // Replaces the title; the next frame or the outcome line shows it.
  void UpdateText(std::string title);
  // Adds "ℹ️ " and the formatted text to the lines shown under the title
  // (pretty mode only shows them).
  template <typename... Args>
  void Logf(std::string_view format, const Args&... args) {
    AddLog(gofmt::Sprintf(format, args...));
  }
  void AddLog(std::string line);
  // Records the outcome; pretty mode draws it and ends the program (a line
  // without log lines is then removed), plain mode writes "✓ title" or
  // "✗ title".
  void Success();
  void Fail();

  void Tick() override;
  std::string View() override;

  // The outcome: absent while running.
  std::optional<bool> success() const;
  const std::string& title() const { return title_; }

 private:
  friend class MultiSpinner;
  void Finish(bool ok);
  void Stop();

  std::string title_;
  std::shared_ptr<Writer> out_;
  bool pretty_;
  std::optional<bool> success_;
  size_t frame_ = 0;
  std::vector<std::string> log_;
  mutable std::mutex mu_;
  RunFunc run_;
  ctx::Scheduler* ticks_;
  // Declared last: stopped first on destruction, while what it draws lives.
  ProgramTask task_;
};

// A stack of spinner lines drawn by one program; finished lines keep their
// mark, so every line stays on the terminal after Stop.
class MultiSpinner : public SpinnerModel {
 public:
  MultiSpinner(std::shared_ptr<Writer> out, RunFunc run, ctx::Scheduler* ticks = nullptr)
      : out_(std::move(out)), run_(std::move(run)), ticks_(ticks) {}
  ~MultiSpinner() override;
  void Start();
  // Ends the drawing task and waits for it; safe from several threads at
  // once, and more than once.
  void Stop();
  // Adds a spinner line unless one with this title exists.
  void Add(const std::string& title);
  // Marks the first line with this title; unknown titles change nothing.
  void Success(const std::string& title);
  void Fail(const std::string& title);

  void Tick() override;
  std::string View() override;

 private:
  void Mark(const std::string& title, bool ok);
  std::vector<std::unique_ptr<SuccessSpinner>> spinners_;
  std::mutex mu_;
  std::shared_ptr<Writer> out_;
  RunFunc run_;
  ctx::Scheduler* ticks_;
  // Declared last: stopped first on destruction, while what it draws lives.
  ProgramTask task_;
};

// The spinner part of the Printer.
class SpinnerPrinter {
 public:
  virtual ~SpinnerPrinter() = default;
  // A spinner on the spinner writer, not started.
  virtual std::unique_ptr<SuccessSpinner> NewSuccessSpinner(std::string title) = 0;
  // Stops every running spinner program and puts the terminal back (cursor
  // shown, modes restored). Safe to call from another thread.
  virtual void ReleaseTerminal() = 0;
  // Runs `work` in a task of its own and shows one spinner line per step it
  // reports; returns its error.
  virtual Status WrapAsyncWithSuccessSpinners(std::function<Status(async::EventChannel*)> work) = 0;
  // Runs `work` under one spinner line, then writes "✓ title" or "✗ title";
  // returns its error. The work is always waited for: an interrupt reaches it
  // through the command's context.
  virtual Status WrapWithSuccessSpinner(std::string title, std::function<Status()> work) = 0;
};

// The SpinnerPrinter of every Printer: pretty (animated) or plain, drawing on
// `out`, its frames timed by `ticks` (the steady clock unless given).
class DefaultSpinnerPrinter : public SpinnerPrinter {
 public:
  DefaultSpinnerPrinter(bool pretty, std::shared_ptr<Writer> out, ctx::Scheduler* ticks = nullptr)
      : pretty_(pretty), out_(std::move(out)), ticks_(ticks) {}
  std::unique_ptr<SuccessSpinner> NewSuccessSpinner(std::string title) override;
  void ReleaseTerminal() override;
  Status WrapAsyncWithSuccessSpinners(std::function<Status(async::EventChannel*)> work) override;
  Status WrapWithSuccessSpinner(std::string title, std::function<Status()> work) override;

 private:
  void RunProgram(Program& p);
  void AsyncPlain(async::EventChannel& events);

  bool pretty_;
  std::shared_ptr<Writer> out_;
  ctx::Scheduler* ticks_;
  std::mutex mu_;
  std::set<Program*> live_;
};

}  // namespace qo::qoterm
