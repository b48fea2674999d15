// The application loop of a full-screen program.
//
//   tui::Application app;
//   app.SetRoot(frame, true);
//   app.SetFocus(tree);
//   std::jthread poller([&](std::stop_token st) {
//     while (...) app.QueueUpdateDraw([&] { model.Update(answer); }, st);
//   });
//   Status st = app.Run();   // until Stop(), Ctrl+C or an input error
//
// Run owns the terminal while it runs: raw input, the alternate screen and
// a hidden cursor, all restored when it returns, and recorded with lib/term
// so that an exit that skips Run's return (a second interrupt, a crash
// signal, an exit routine) restores them too. Crash signals (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT) restore the terminal and then take their default
// action.
//
// An inline program (SetInlineView) draws a text in place below the cursor
// instead, on the normal screen: each frame replaces the lines of the one
// before, and the last frame is erased when Run returns.
//
// Threads: Run's thread is the UI task. Key handlers, drawing and queued
// updates run there one at a time; widgets are touched only there. Other
// threads talk to the UI through QueueUpdate/QueueUpdateDraw and Stop, which
// are thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "lib/errors/errors.h"
#include "lib/term/ansi.h"
#include "lib/tui/primitive.h"

namespace qo::tui {

class Application {
 public:
  struct Options {
    int in_fd = 0;
    int out_fd = 1;
    // Colours shown; decided from the terminal when not set.
    std::optional<term::Profile> profile;
  };

  Application() : Application(Options{}) {}
  explicit Application(Options options);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The widget drawn over the whole screen (or at its own rectangle when
  // `fullscreen` is false); it also takes the focus, which a container
  // hands on to its child. UI task only (or before Run).
  void SetRoot(PrimitivePtr root, bool fullscreen);
  PrimitivePtr GetRoot() const { return root_; }
  // Moves the focus (blurring the previous holder).
  void SetFocus(PrimitivePtr p);
  PrimitivePtr GetFocus() const { return focus_; }
  // A function that moves the focus, for widgets' handlers.
  SetFocusFn FocusSetter();
  // Offered every key before the root; returns true when it used the key.
  void SetInputCapture(std::function<bool(const term::Key&)> fn) { capture_ = std::move(fn); }
  // Makes the program inline: every frame is the text `view` gives (lines
  // separated by "\n", styled with escape sequences), drawn in place. Before
  // Run.
  void SetInlineView(std::function<std::string()> view) { inline_view_ = std::move(view); }
  // Called on the UI task with the terminal's columns and rows whenever they
  // change while Run runs.
  void SetResizeHandler(std::function<void(int, int)> fn) { on_resize_ = std::move(fn); }

  // Runs `fn` on the UI task and waits until it has run. Returns false,
  // without waiting further, once the application has stopped (or is not
  // running yet and stops), or when `stop` is requested: the caller never
  // blocks on an application that no longer runs queued work.
  bool QueueUpdate(std::function<void()> fn, std::stop_token stop = {});
  // The same, followed by a redraw.
  bool QueueUpdateDraw(std::function<void()> fn, std::stop_token stop = {});
  // Makes Run return. Thread-safe; safe before Run and more than once.
  void Stop();
  bool Stopped() const { return stopped_.load(); }

  // Takes the terminal and runs the loop until Stop. Fails when the input is
  // not a terminal.
  Status Run();

  // Draws the root on `screen` as Run would (UI task; also for tests).
  void DrawOn(Screen& screen);
  // Handles one key as Run would (UI task; also for tests).
  void HandleKey(const term::Key& key);
  // Runs the queued updates (UI task; also for tests). Returns whether any
  // of them asked for a redraw.
  bool RunQueued();

  // Frames written so far, and the bytes of the last one.
  uint64_t FramesWritten() const { return frames_.load(); }
  size_t LastFrameBytes() const { return last_frame_bytes_; }

 private:
  struct Pending {
    std::function<void()> fn;
    bool draw = false;
    std::shared_ptr<std::atomic<bool>> done;
  };
  bool Queue(std::function<void()> fn, bool draw, std::stop_token stop);
  void Wake();
  void Draw();

  Options options_;
  PrimitivePtr root_;
  bool fullscreen_ = true;
  PrimitivePtr focus_;
  std::function<bool(const term::Key&)> capture_;
  std::unique_ptr<Screen> screen_;
  std::function<std::string()> inline_view_;
  std::function<void(int, int)> on_resize_;
  // The inline frame on the terminal: its text and its lines (0: none yet).
  std::string inline_last_;
  int inline_lines_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  std::atomic<bool> stopped_{false};
  int wake_pipe_[2] = {-1, -1};
  std::atomic<uint64_t> frames_{0};
  size_t last_frame_bytes_ = 0;
};

}  // namespace qo::tui
