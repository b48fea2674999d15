/*
 * Draws spinners in place from a background thread and prints plain outcome lines where animation
 * is off. A Program loops over a SpinnerModel, calling Tick and View once per scheduled tick,
 * until Quit asks for a last frame or Release stops it at once. ProgramTask owns the thread, and
 * the spinner classes are models that callers change under their own mutex while the thread reads
 * them. DefaultSpinnerPrinter runs programs through RunProgram, which lists them as live so that
 * ReleaseTerminal can stop them all.
 */
#include "internal/qoterm/spinner.h"

#include <condition_variable>
#include <map>
#include <thread>

#include "internal/qoterm/terminal.h"
#include "internal/style/style.h"
#include "lib/term/raw.h"

namespace qo::qoterm {

namespace {

// "✓" or "✗" in the accent style (pretty) or as is.
std::string Mark(bool ok, bool pretty) {
  std::string_view mark = ok ? "✓" : "✗";
  return pretty ? style::AccentStyle.Render(mark, OutputRenderer()) : std::string(mark);
}

// The result is dropped on purpose, so a failed write does not stop the step being shown.
void Write(const std::shared_ptr<Writer>& out, std::string_view text) { (void)out->Write(text); }

}  // namespace

// ---------------------------------------------------------------------------
// program

Program::Program(std::shared_ptr<Writer> out, SpinnerModel* model, ctx::Scheduler* ticks)
    : out_(std::move(out)), model_(model), ticks_(ticks != nullptr ? ticks : &ctx::SteadyScheduler()) {}

// The lock is held across the write, so once Release has returned no frame can follow it. The line
// count is newlines plus one: "a\nb\n" counts as 3, including the empty line the cursor rests on,
// and the next frame erases that many.
void Program::Render(const std::string& view) {
  std::lock_guard lock(wake_->mu);
  if (wake_->released || view == last_) return;
  std::string buf;
  if (lines_ > 0) buf += term::EraseLines(lines_);
  buf += view;
  int lines = 1;
  for (char c : view) lines += c == '\n';
  lines_ = lines;
  last_ = view;
  Write(out_, buf);
}

void Program::ScheduleTick() {
  // Captures the shared Wake and not this, because the tick may fire after the Program is gone.
  tick_id_ = ticks_->After(kFrameInterval, [wake = wake_] {
    std::lock_guard lock(wake->mu);
    wake->tick = true;
    wake->cv.notify_all();
  });
}

void Program::Run() {
  {
    // Hiding the cursor under the lock means Release comes either before, and nothing is hidden,
    // or after, and shows it again.
    std::lock_guard lock(wake_->mu);
    if (wake_->released) return;
    Write(out_, term::kHideCursor);
    term::SetCursorHidden(out_->Fd(), true);
  }
  Render(model_->View());
  ScheduleTick();
  while (true) {
    bool quit = false;
    {
      std::unique_lock lock(wake_->mu);
      // The flags stay set until read, so a Quit that arrives before this wait, even before Run,
      // is not lost.
      wake_->cv.wait(lock, [&] { return wake_->tick || wake_->quit || wake_->released; });
      if (wake_->released) break;
      quit = wake_->quit;
      wake_->tick = false;
    }
    // Runs after a Quit as well, so the last frame shows an outcome recorded just before it. The
    // lock is free here because Render takes it itself.
    model_->Tick();
    Render(model_->View());
    if (quit) break;
    ScheduleTick();
  }
  // Quit may have woken the loop with a tick still pending.
  ticks_->Cancel(tick_id_);
  std::lock_guard lock(wake_->mu);
  if (wake_->released) return;
  // The runtime's last act: clear the line the cursor rests on.
  std::string buf = "\r";
  buf += term::kEraseLine;
  buf += term::kShowCursor;
  Write(out_, buf);
  term::SetCursorHidden(out_->Fd(), false);
  // Makes a later Release do nothing, since the cursor is already shown.
  wake_->released = true;
}

void Program::Quit() {
  std::lock_guard lock(wake_->mu);
  wake_->quit = true;
  wake_->cv.notify_all();
}

void Program::Release() {
  std::lock_guard lock(wake_->mu);
  if (wake_->released) return;
  wake_->released = true;
  Write(out_, term::kShowCursor);
  term::SetCursorHidden(out_->Fd(), false);
  wake_->cv.notify_all();
}

// ---------------------------------------------------------------------------
// ProgramTask

void ProgramTask::Start(std::shared_ptr<Writer> out, SpinnerModel* model, ctx::Scheduler* ticks, const RunFunc& run) {
  std::lock_guard lock(mu_);
  // program_ stays set after Stop, so a stopped task cannot be started again.
  if (program_) return;
  program_ = std::make_unique<Program>(std::move(out), model, ticks);
  task_ = std::make_unique<std::jthread>([run, p = program_.get()] {
    if (run) {
      run(*p);
    } else {
      p->Run();
    }
  });
}

void ProgramTask::Stop() {
  // Held through the join, so a second caller waits here and then finds the thread no longer
  // joinable. mu_ is held only to read the pointers. The drawing thread must not call this, as it
  // would join itself.
  std::lock_guard stopping(stop_mu_);
  Program* p = nullptr;
  std::jthread* t = nullptr;
  {
    std::lock_guard lock(mu_);
    p = program_.get();
    t = task_.get();
  }
  if (p == nullptr) return;
  p->Quit();
  if (t->joinable()) t->join();
}

// ---------------------------------------------------------------------------
// SuccessSpinner

SuccessSpinner::SuccessSpinner(std::string title, std::shared_ptr<Writer> out, bool pretty, RunFunc run,
                               ctx::Scheduler* ticks)
    : title_(std::move(title)), out_(std::move(out)), pretty_(pretty), run_(std::move(run)), ticks_(ticks) {}

// Ends the drawing before any member that View reads is destroyed.
SuccessSpinner::~SuccessSpinner() { Stop(); }

void SuccessSpinner::Start() {
  if (pretty_) task_.Start(out_, this, ticks_, run_);
}

void SuccessSpinner::UpdateText(std::string title) {
  std::lock_guard lock(mu_);
  title_ = std::move(title);
}

void SuccessSpinner::AddLog(std::string line) {
  std::lock_guard lock(mu_);
  log_.push_back("ℹ️ " + line);
}

void SuccessSpinner::Success() { Finish(true); }
void SuccessSpinner::Fail() { Finish(false); }

// The outcome is stored before Stop because the program's last frame reads it. The lock must be
// released first: View needs it, and Stop waits for the thread that calls View.
void SuccessSpinner::Finish(bool ok) {
  std::string title;
  {
    std::lock_guard lock(mu_);
    success_ = ok;
    title = title_;
  }
  if (pretty_) {
    Stop();
  } else {
    Write(out_, Mark(ok, false) + " " + title + "\n");
  }
}

void SuccessSpinner::Stop() { task_.Stop(); }

void SuccessSpinner::Tick() {
  std::lock_guard lock(mu_);
  // Wraps round the 8 frames: after index 7 comes (7 + 1) % 8 = 0.
  frame_ = (frame_ + 1) % std::size(kSpinnerFrames);
}

std::string SuccessSpinner::View() {
  std::lock_guard lock(mu_);
  std::string lead = success_ ? Mark(*success_, true) : style::AccentStyle.Render(kSpinnerFrames[frame_], OutputRenderer());
  std::string line = lead + " " + title_;
  // Without a final newline the cursor rests on the title line, which Run clears at the end. With
  // log lines, the newline added below leaves an empty line to be cleared instead.
  if (log_.empty()) return line;
  line += '\n';
  for (size_t i = 0; i < log_.size(); ++i) {
    if (i > 0) line += '\n';
    line += log_[i];
  }
  return line + "\n";
}

std::optional<bool> SuccessSpinner::success() const {
  std::lock_guard lock(mu_);
  return success_;
}

// ---------------------------------------------------------------------------
// MultiSpinner

MultiSpinner::~MultiSpinner() { Stop(); }

void MultiSpinner::Start() { task_.Start(out_, this, ticks_, run_); }

void MultiSpinner::Stop() { task_.Stop(); }

void MultiSpinner::Add(const std::string& title) {
  std::lock_guard lock(mu_);
  for (const auto& s : spinners_) {
    if (s->title() == title) return;
  }
  // The child is never started; it only holds state and text for the one program that draws the
  // whole stack.
  spinners_.push_back(std::make_unique<SuccessSpinner>(title, out_, true, run_, ticks_));
}

void MultiSpinner::Mark(const std::string& title, bool ok) {
  std::lock_guard lock(mu_);
  for (const auto& s : spinners_) {
    // Locks are taken list first, then child, the same order as in Tick and View.
    std::lock_guard child(s->mu_);
    if (s->title_ == title) {
      s->success_ = ok;
      return;
    }
  }
}

void MultiSpinner::Success(const std::string& title) { Mark(title, true); }
void MultiSpinner::Fail(const std::string& title) { Mark(title, false); }

void MultiSpinner::Tick() {
  std::lock_guard lock(mu_);
  for (const auto& s : spinners_) s->Tick();
}

std::string MultiSpinner::View() {
  std::lock_guard lock(mu_);
  std::string out;
  for (size_t i = 0; i < spinners_.size(); ++i) {
    if (i > 0) out += '\n';
    out += spinners_[i]->View();
  }
  // The closing newline gives Run an empty line to clear, so the last spinner stays visible.
  return out + "\n";
}

// ---------------------------------------------------------------------------
// DefaultSpinnerPrinter

void DefaultSpinnerPrinter::RunProgram(Program& p) {
  {
    // Released again before Run, which lasts as long as the spinner; otherwise ReleaseTerminal
    // would block until the drawing had ended.
    std::lock_guard lock(mu_);
    live_.insert(&p);
  }
  p.Run();
  std::lock_guard lock(mu_);
  live_.erase(&p);
}

std::unique_ptr<SuccessSpinner> DefaultSpinnerPrinter::NewSuccessSpinner(std::string title) {
  // The callback holds this, so the printer must outlive a spinner that is still drawing.
  return std::make_unique<SuccessSpinner>(
      std::move(title), out_, pretty_, [this](Program& p) { RunProgram(p); }, ticks_);
}

void DefaultSpinnerPrinter::ReleaseTerminal() {
  {
    std::lock_guard lock(mu_);
    // Holding mu_ keeps each program alive here, since RunProgram must take it to remove its entry
    // before returning. Terminals are restored only after drawing has stopped.
    for (Program* p : live_) p->Release();
  }
  term::RestoreTerminals();
}

namespace {

// The forms component's spinner: the frame and the title, one space apart
// (the frame carries it).
class FormsSpinner : public SpinnerModel {
 public:
  explicit FormsSpinner(std::string title) : title_(std::move(title)) {}
  void Tick() override {
    std::lock_guard lock(mu_);
    frame_ = (frame_ + 1) % std::size(kSpinnerFrames);
  }
  std::string View() override {
    std::lock_guard lock(mu_);
    return style::AccentStyle.Render(kSpinnerFrames[frame_], OutputRenderer()) + title_;
  }

 private:
  std::mutex mu_;
  std::string title_;
  size_t frame_ = 0;
};

}  // namespace

Status DefaultSpinnerPrinter::WrapWithSuccessSpinner(std::string title, std::function<Status()> work) {
  Status result = Ok();
  if (pretty_) {
    FormsSpinner model(title);
    Program p(out_, &model, ticks_);
    // Drawing moves to another thread while the work stays on the caller's. The join must come
    // before the outcome line, which takes the place of the cleared spinner line.
    std::jthread drawer([&] { RunProgram(p); });
    result = work();
    p.Quit();
    drawer.join();
  } else {
    bool console = IsConsole(out_->Fd());
    std::string line = title;
    // "Build" is shown as "Build...", while "Build..." is kept as it is. The outcome line uses the
    // title unchanged.
    if (!line.ends_with("...")) line += "...";
    if (console) {
      Write(out_, std::string(term::kHideCursor) + line);
      term::SetCursorHidden(out_->Fd(), true);
    } else {
      Write(out_, line + "\n");
    }
    result = work();
    if (console) {
      Write(out_, std::string(term::kShowCursor) + "\r" + std::string(term::kEraseLine));
      term::SetCursorHidden(out_->Fd(), false);
    }
  }
  Write(out_, Mark(result.has_value(), pretty_) + " " + title + "\n");
  return result;
}

// Drops repeats for each text: it is announced as started once at most, and an outcome is printed
// only if it differs from the last status printed. Started, failure, failure, success gives three
// lines. Other statuses print nothing.
void DefaultSpinnerPrinter::AsyncPlain(async::EventChannel& events) {
  std::map<std::string, std::string> last_status;
  std::map<std::string, bool> started;
  while (auto e = events.Receive()) {
    const std::string& text = e->Text;
    const std::string& status = e->Status;
    std::string line;
    if (status == async::EventStatusFailure) {
      if (last_status[text] == status) continue;
      line = "✗ " + text + "\n";
    } else if (status == async::EventStatusStarted) {
      if (started[text]) continue;
      line = text + "...\n";
      started[text] = true;
    } else if (status == async::EventStatusSuccess) {
      if (last_status[text] == status) continue;
      line = "✓ " + text + "\n";
    } else {
      continue;
    }
    Write(out_, line);
    last_status[text] = status;
  }
}

Status DefaultSpinnerPrinter::WrapAsyncWithSuccessSpinners(std::function<Status(async::EventChannel*)> work) {
  async::EventChannel events(10);
  Status result = Ok();
  std::jthread worker([&] {
    Status st = work(&events);
    // Closing the channel ends the receiving loop. The result is set after that, so it may be read
    // only once the worker has been joined.
    events.Close();
    result = std::move(st);
  });
  if (pretty_) {
    MultiSpinner multi(out_, [this](Program& p) { RunProgram(p); }, ticks_);
    multi.Start();
    while (auto e = events.Receive()) {
      if (e->Status == async::EventStatusFailure) {
        multi.Fail(e->Text);
      } else if (e->Status == async::EventStatusStarted) {
        multi.Add(e->Text);
      } else if (e->Status == async::EventStatusSuccess) {
        multi.Success(e->Text);
      }
    }
    worker.join();
    // Comes after the last event has been applied, so the final frame shows every mark.
    multi.Stop();
  } else {
    AsyncPlain(events);
    worker.join();
  }
  return result;
}

}  // namespace qo::qoterm
