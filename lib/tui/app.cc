/*
 * One thread runs a poll loop over the terminal input and the read end of a pipe; keys, resizes,
 * queued functions and drawing are handled there in turn. Other threads append a function to the
 * queue under mu_, write a byte to the pipe to end the poll, and sleep on cv_ until the loop has
 * run it. Stopping sets a flag under the same mutex, empties the queue and wakes both the loop and
 * the sleepers. A pass draws at most once, after its keys and queued functions, and terminal modes
 * are undone after the loop.
 */
#include "lib/tui/app.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/term/keys.h"
#include "lib/term/raw.h"
#include "lib/term/terminal.h"
#include "lib/tui/signals.h"

namespace qo::tui {
namespace {

// A write may take only part of the bytes, so the rest is offered again. EINTR and EAGAIN retry at
// once; on another error the remainder is dropped without a report.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Application::Application(Options options) : options_(options) {
  // Both ends are non-blocking: the loop reads until the pipe is empty, and a writer must not hang
  // on a full one. On failure both are -1, which poll ignores and Wake checks for.
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
}

Application::~Application() {
  Stop();
  if (wake_pipe_[0] >= 0) close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) close(wake_pipe_[1]);
}

void Application::SetRoot(PrimitivePtr root, bool fullscreen) {
  root_ = std::move(root);
  fullscreen_ = fullscreen;
  SetFocus(root_);
}

// focus_ is set before Focus is called because a container's Focus calls back into SetFocus with
// its child. The inner call then blurs the container and leaves focus_ on the child; assigning
// afterwards would overwrite that.
void Application::SetFocus(PrimitivePtr p) {
  if (focus_ == p) {
    if (p && !p->HasFocus()) p->Focus(FocusSetter());
    return;
  }
  if (focus_) focus_->Blur();
  focus_ = p;
  if (p) p->Focus(FocusSetter());
}

SetFocusFn Application::FocusSetter() {
  return [this](PrimitivePtr p) { SetFocus(std::move(p)); };
}

// A failed write on a full pipe can be ignored, since the bytes already in it will end the poll.
void Application::Wake() {
  if (wake_pipe_[1] >= 0) {
    char b = 'w';
    ssize_t n = write(wake_pipe_[1], &b, 1);
    (void)n;
  }
}

// Must not be called on the UI task, which would then wait for itself. The flag is shared with the
// queue entry, so it outlives a caller that returns early.
bool Application::Queue(std::function<void()> fn, bool draw, std::stop_token stop) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that Stop holds while clearing, so no entry can slip in after the
    // queue was emptied.
    if (stopped_.load()) return false;
    queue_.push_back({std::move(fn), draw, done});
  }
  Wake();
  // The callback takes the lock, so it is registered before the lock is
  // taken here and unregistered after it is released.
  std::stop_callback on_stop(stop, [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done->load() || stopped_.load() || stop.stop_requested(); });
  return done->load();
}

bool Application::QueueUpdate(std::function<void()> fn, std::stop_token stop) {
  return Queue(std::move(fn), false, std::move(stop));
}

bool Application::QueueUpdateDraw(std::function<void()> fn, std::stop_token stop) {
  return Queue(std::move(fn), true, std::move(stop));
}

void Application::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a waiter between testing its condition and falling asleep cannot
    // miss the notification.
    stopped_.store(true);
    queue_.clear();
    cv_.notify_all();
  }
  Wake();
}

bool Application::RunQueued() {
  bool draw = false;
  while (true) {
    Pending p;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) break;
      p = std::move(queue_.front());
      // The entry is taken out and the lock released before the function runs, because it may call
      // Stop, which locks mu_ too.
      queue_.pop_front();
    }
    if (p.fn) p.fn();
    draw = draw || p.draw;
    {
      std::lock_guard lock(mu_);
      p.done->store(true);
      cv_.notify_all();
    }
  }
  return draw;
}

void Application::HandleKey(const term::Key& key) {
  // The capture comes before the Ctrl+C test, so one that returns true for Ctrl+C keeps the
  // program running.
  if (capture_ && capture_(key)) return;
  if (key.type == term::KeyType::kCtrlC) {
    Stop();
    return;
  }
  // A handler may replace the root (a dialog closing itself): the root it
  // runs in stays alive until it returns.
  PrimitivePtr root = root_;
  if (root) root->InputHandler(key, FocusSetter());
}

void Application::DrawOn(Screen& screen) {
  screen.Clear();
  if (!root_) return;
  PrimitivePtr root = root_;
  if (fullscreen_) root->SetRect(0, 0, screen.width(), screen.height());
  root->Draw(screen);
}

void Application::Draw() {
  if (inline_view_) {
    std::string text = inline_view_();
    // The line count is tested too, so that a first frame is written even when its text is empty
    // and equals the initial inline_last_.
    if (inline_lines_ > 0 && text == inline_last_) return;
    std::string frame = inline_lines_ > 0 ? term::EraseLines(inline_lines_) : std::string();
    frame += text;
    WriteAll(options_.out_fd, frame);
    // Text without a newline still fills one line: "a\nb" gives 2, the number the next frame
    // erases.
    inline_lines_ = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    inline_last_ = std::move(text);
    last_frame_bytes_ = frame.size();
    frames_.fetch_add(1);
    return;
  }
  if (!screen_) return;
  DrawOn(*screen_);
  size_t n = screen_->Show();
  if (n > 0) {
    last_frame_bytes_ = n;
    frames_.fetch_add(1);
  }
}

Status Application::Run() {
  if (stopped_.load()) return Ok();
  if (!isatty(options_.in_fd)) return Fail("the terminal interface needs a terminal on standard input");
  auto raw = QO_TRY(term::RawMode::Enter(options_.in_fd));
  term::RestoreTerminalsAtExit();
  int out = options_.out_fd;
  const bool inline_mode = static_cast<bool>(inline_view_);
  if (!inline_mode) term::SetAlternateScreen(out, true);
  // Modes are recorded before their sequences are written, and the records are cleared only after
  // the sequences that undo them.
  term::SetCursorHidden(out, true);
  WriteAll(out, inline_mode ? "\x1b[?25l" : "\x1b[?1049h\x1b[?25l");
  term::Profile profile = options_.profile.value_or(term::Default().ProfileFor(out));

  auto size = [&]() -> std::pair<int, int> {
    struct winsize ws {};
    if (ioctl(out, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return {80, 24};
    return {ws.ws_col, ws.ws_row};
  };
  std::pair<int, int> shown = size();
  if (!inline_mode) {
    screen_ = std::make_unique<Screen>(shown.first, shown.second);
    screen_->SetOutput(profile, [out](std::string_view bytes) { WriteAll(out, bytes); });
  }

  Status result = Ok();
  {
    SignalScope signals(wake_pipe_[1]);
    term::KeyDecoder decoder;
    if (root_ && !focus_) SetFocus(root_);
    // Updates queued before Run are applied here, so the first frame shows them.
    RunQueued();
    Draw();
    while (!stopped_.load()) {
      struct pollfd fds[2] = {{options_.in_fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = Fail("read terminal input: " + std::string(strerror(errno)));
        break;
      }
      bool draw = false;
      if (fds[1].revents & POLLIN) {
        char buf[64];
        // Drained before RunQueued: a byte written later ends the next poll, while draining
        // afterwards could swallow the wake-up of a new entry.
        while (read(wake_pipe_[0], buf, sizeof buf) > 0) {
        }
        auto now = size();
        if (now != shown) {
          shown = now;
          if (screen_) screen_->Resize(now.first, now.second);
          if (on_resize_) on_resize_(now.first, now.second);
          draw = true;
        }
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        ssize_t got = read(options_.in_fd, buf, sizeof buf);
        if (got <= 0) {
          if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          break;  // the terminal went away
        }
        for (const term::Key& key : decoder.Feed(std::string_view(buf, static_cast<size_t>(got)))) {
          HandleKey(key);
          // One read can hold several keys; those after the one that stopped the program are
          // dropped.
          if (stopped_.load()) break;
        }
        draw = true;
      }
      if (stopped_.load()) break;
      if (RunQueued()) draw = true;
      if (draw) Draw();
    }
  }
  // An input error or end of input leaves the loop without Stop having been called; this releases
  // threads still waiting in Queue.
  Stop();
  if (inline_mode) {
    WriteAll(out, (inline_lines_ > 0 ? term::EraseLines(inline_lines_) : std::string()) + "\x1b[0m\x1b[?25h");
    inline_lines_ = 0;
  } else {
    WriteAll(out, "\x1b[0m\x1b[?25h\x1b[?1049l");
  }
  term::SetCursorHidden(out, false);
  if (!inline_mode) term::SetAlternateScreen(out, false);
  (void)raw.Restore();
  screen_.reset();
  return result;
}

}  // namespace qo::tui
