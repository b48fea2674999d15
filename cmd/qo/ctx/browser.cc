/*
 * Draws a list of entries inline on the terminal and walks from place to place as keys arrive.
 * Cmd::RunInteractive lists the first place, fills a BrowserModel and hands it to Browser::Run,
 * whose application loop calls View to draw and HandleKey for input. Entering a place or going
 * back starts a task that works on a copy of the navigation state and queues its result to the
 * loop, where Receive puts it into the model. Model changes go through the loop's callbacks, so
 * the model carries no lock. Run joins its threads before returning, and RunInteractive then acts
 * on the final model.
 */
#include "cmd/qo/ctx/browser.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/qoterm/terminal.h"
#include "internal/style/style.h"

namespace qo::cmd::ctxcmd {

namespace {

constexpr std::array<std::string_view, 10> kSpinnerFrames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
// Integer division gives 83 ms, so a full turn of the ten frames takes about 830 ms.
constexpr auto kSpinnerInterval = std::chrono::milliseconds(1000 / 12);

// Compares the key's printed name exactly, so case matters: "g" goes to the first entry and "G" to
// the last.
bool IsKey(const term::Key& key, std::initializer_list<std::string_view> names) {
  std::string name = key.String();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The terminal's rows on `fd`, or nothing.
std::optional<int> Rows(int fd) {
  // A terminal that was never given a size can report 0 rows with a successful ioctl, so 0 counts
  // as unknown and the caller's fallback applies.
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return std::nullopt;
}

// Accepting is an interface that only some states implement, so the cast is the test. The help
// line and the q/f10 key both ask here and therefore agree.
bool CanAccept(const navctx::StatePtr& s) { return dynamic_cast<const navctx::Accepting*>(s.get()) != nullptr; }

}  // namespace

// ---------------------------------------------------------------------------
// The model.

int BrowserModel::ListHeight() const {
  int h = 4;
  for (const auto& i : items) {
    // An entry "two\nlines" with a top padding of 1 adds 1 + 1 + 1 = 3.
    h += 1 + static_cast<int>(std::count(i.text.begin(), i.text.end(), '\n')) + i.padding.top + i.padding.bottom;
  }
  return h;
}

void BrowserModel::SetItems(std::vector<navctx::Item> next) {
  items = std::move(next);
  cursor = 0;
  // The first entry that is neither a parent entry nor unselectable; when
  // there is none below, back towards the top.
  MoveCursorUntil([](const navctx::Item& i) { return !i.back && !i.not_selectable; }, +1, true);
}

// Tests the current entry before stepping, so a caller that wants to leave it must move the cursor
// first. The retry passes false, which limits the search to one turn. With an unselectable last
// entry and only a parent entry above it, SetItems runs down to 1, turns, and ends at 0 although
// nothing matched.
void BrowserModel::MoveCursorUntil(const std::function<bool(const navctx::Item&)>& ok, int step, bool retry) {
  if (items.empty()) return;
  while (true) {
    if (ok(items[cursor])) return;
    int next = static_cast<int>(cursor) + step;
    if (next < 0 || next >= static_cast<int>(items.size())) break;
    cursor = static_cast<size_t>(next);
  }
  if (retry) MoveCursorUntil(ok, -step, false);
}

void BrowserModel::Resize(int rows, int reserve) {
  window_height = rows;
  // Depends on the current items, so it has to run again after they change. With 20 one-line
  // entries, 10 rows and a reserve of 4 this is min(24, 6) = 6, which leaves 2 visible entries.
  list_height = std::min(ListHeight(), rows - reserve);
}

// The 4 are the lines View puts around the entries: title, blank, blank, help. In a tiny window
// list_height can fall below 4 or even below 0; the floor of 1 also keeps View from dividing by
// zero in its paging.
int BrowserModel::VisibleRows() const { return std::max(1, list_height - 4); }

std::string BrowserModel::HelpLine(const term::Renderer& r) const {
  std::vector<std::pair<std::string, std::string>> keys = {
      {"↑/k", "up"}, {"↓/j", "down"}, {"←/h", "back"}, {"→/l/enter", "select"}};
  if (CanAccept(nav.state)) keys.emplace_back("q/f10", "switch context & quit");
  std::string out;
  for (const auto& [k, help] : keys) {
    if (!out.empty()) out += style::DimStyle.Render(" • ", r);
    out += style::MutedStyle.Render(k, r) + " " + style::DimStyle.Render(help, r);
  }
  return out;
}

std::string BrowserModel::View(const term::Renderer& r) const {
  if (nav.termination) return "";
  std::string out = "  " + nav.state->GetBreadcrumbs().StyledString(r);
  if (nav_disabled) out += " " + style::AccentStyle.Render(kSpinnerFrames[spinner_frame % kSpinnerFrames.size()], r);
  out += "\n\n";
  size_t rows = static_cast<size_t>(VisibleRows());
  // Shows whole pages, except that the last one is pulled up to stay full. With 20 entries, 6 rows
  // and the cursor on 19, the page would start at 18, but min(18, 14) starts it at 14 and shows 14
  // to 19.
  size_t first = items.size() <= rows ? 0 : std::min(cursor - cursor % rows, items.size() - rows);
  for (size_t i = first; i < items.size() && i < first + rows; ++i) {
    const navctx::Item& item = items[i];
    std::string label = item.kind.empty() ? "" : "[" + item.kind + "]";
    std::string text = std::string(static_cast<size_t>(item.padding.top), '\n') +
                       std::string(static_cast<size_t>(item.padding.left), ' ') + item.text;
    term::Style st = style::BaseStyle;
    if (i == cursor) st = style::SelectedStyle;
    // Comes after the cursor's style on purpose of order: an unselectable entry stays dim even
    // with the cursor on it.
    if (item.not_selectable) st = style::DimStyle;
    out += style::MutedStyle.Render(fmt::format("{:>15} ", label), r) + st.Render(text, r) + "\n";
  }
  out += "\n  " + HelpLine(r);
  if (err) out += "\nError: " + err->Message();
  return out;
}

// ---------------------------------------------------------------------------
// Updates.

Browser::Browser(BrowserModel model, BrowserIO io) : model_(std::move(model)), io_(std::move(io)) {}

// HandleKey can start a task without Run, so one may be left here. It captures `this` and must end
// before the members go.
Browser::~Browser() {
  if (task_.joinable()) task_.join();
}

void Browser::StartNavigation(const ctx::Ctx& ctx, navctx::KeyFunc action) {
  model_.nav_disabled = true;
  model_.spinner_frame = 0;
  // The task gets its own copy, so the loop can go on drawing model_.nav meanwhile.
  navctx::Model copy = model_.nav;
  int window = model_.window_height;
  // HandleKey starts nothing while nav_disabled is set, so an earlier task has already delivered
  // its result and the join is short. Assigning over a running jthread would also join it, after
  // asking it to stop.
  if (task_.joinable()) task_.join();
  task_ = std::jthread([this, ctx, action = std::move(action), copy, window]() mutable {
    Delivered d;
    auto next = action(ctx, copy);
    if (!next) {
      d.nav = copy;
      d.err = next.error();
    } else {
      d.nav = std::move(*next);
      auto items = d.nav.state->Items(ctx, d.nav.qo_ctx, d.nav.nav);
      if (!items) {
        d.err = items.error();
      } else {
        d.items = std::move(*items);
      }
    }
    d.window = window;
    // Once the loop has ended the result is dropped.
    if (tui::Application* app = app_) {
      // Receive runs on the loop, not on this task, so the model is not written while View reads
      // it. The shared_ptr lets the callback be copied without copying the entries.
      app->QueueUpdateDraw([this, app, result = std::make_shared<Delivered>(std::move(d))] {
        Receive(std::move(*result));
        // An action may return a model that already carries a termination; the browser then ends
        // without another key.
        if (model_.nav.termination) app->Stop();
      });
    }
  });
}

void Browser::Receive(Delivered d) {
  model_.nav = std::move(d.nav);
  // Cleared on failure too, or the keys would stay dead after an error.
  model_.nav_disabled = false;
  // When the action itself failed, d.nav is the copy taken at the start, so place, entries and
  // cursor stay as they were.
  if (d.err) {
    model_.err = d.err;
    return;
  }
  model_.err.reset();
  if (d.items) {
    model_.SetItems(std::move(*d.items));
    // Must follow SetItems, because the height is computed from the new entries.
    model_.Resize(d.window, 2);
  }
}

// The order of the tests matters: esc and ctrl+c come first, so they work even while a navigation
// runs.
bool Browser::HandleKey(const ctx::Ctx& ctx, const term::Key& key) {
  if (IsKey(key, {"esc", "ctrl+c"})) {
    model_.nav.termination = navctx::Termination{};
    model_.left = true;
    return true;
  }
  if (IsKey(key, {"q", "f10"}) && CanAccept(model_.nav.state)) {
    if (model_.nav_disabled) return false;
    const auto* acc = dynamic_cast<const navctx::Accepting*>(model_.nav.state.get());
    auto msg = navctx::AcceptState(ctx, *acc, *model_.nav.state, model_.nav.nav, model_.nav.renderer);
    if (!msg) {
      // A failed accept keeps the browser open with the error under the list, so the user can try
      // again or go elsewhere.
      model_.err = msg.error();
      return false;
    }
    model_.nav.termination = navctx::Termination{.Err = std::nullopt, .Message = *msg};
    return true;
  }
  if (IsKey(key, {"right", "enter", "l"})) {
    // While a navigation runs, another one does not start; an entry
    // without an action (an unreachable Space) does nothing.
    if (model_.nav_disabled || model_.items.empty()) return false;
    const navctx::Item& item = model_.items[model_.cursor];
    if (item.on_enter) StartNavigation(ctx, item.on_enter);
    return false;
  }
  if (IsKey(key, {"left", "h"})) {
    if (model_.nav_disabled) return false;
    // The lambda shares ownership of the state, which keeps it alive on the task whatever happens
    // to the model.
    if (auto back = std::dynamic_pointer_cast<const navctx::BackState>(model_.nav.state)) {
      StartNavigation(ctx, [back](const ctx::Ctx&, navctx::Model m) { return back->Back(std::move(m)); });
      return false;
    }
    // At a root the key pages back, as in any list.
    MovePage(-1);
    return false;
  }
  if (model_.nav_disabled) return false;
  if (IsKey(key, {"up", "k"})) {
    // Steps first, since MoveCursorUntil would stop at once on the current entry. If only
    // unselectable entries lie above, the retry brings the cursor back down.
    if (model_.cursor > 0) --model_.cursor;
    model_.MoveCursorUntil([](const navctx::Item& i) { return !i.not_selectable; }, -1, true);
  } else if (IsKey(key, {"down", "j"})) {
    if (model_.cursor + 1 < model_.items.size()) ++model_.cursor;
    model_.MoveCursorUntil([](const navctx::Item& i) { return !i.not_selectable; }, +1, true);
  } else if (IsKey(key, {"pgup", "b", "u"})) {
    MovePage(-1);
  } else if (IsKey(key, {"pgdown", "f", "d"})) {
    MovePage(+1);
  } else if (IsKey(key, {"home", "g"})) {
    model_.cursor = 0;
  } else if (IsKey(key, {"end", "G"})) {
    if (!model_.items.empty()) model_.cursor = model_.items.size() - 1;
  }
  return false;
}

void Browser::MovePage(int direction) {
  // Needed before the clamp: with no entries its upper bound would be -1, below the lower one,
  // which std::clamp does not allow.
  if (model_.items.empty()) return;
  int rows = model_.VisibleRows();
  int next = static_cast<int>(model_.cursor) + direction * rows;
  // With 20 entries, 6 visible and the cursor on 17, paging down aims at 23 and lands on 19.
  next = std::clamp(next, 0, static_cast<int>(model_.items.size()) - 1);
  model_.cursor = static_cast<size_t>(next);
}

Status Browser::Run(const ctx::Ctx& ctx) {
  if (!qoterm::IsConsole(io_.in_fd)) return Fail("refusing to prompt in non-interactive terminal");
  // The application loop owns the terminal: raw input, a hidden cursor, and
  // their restoring on a crash or a second interrupt.
  tui::Application app({.in_fd = io_.in_fd, .out_fd = io_.out_fd});
  term::Renderer r = model_.nav.renderer;
  app.SetInlineView([this, &r] { return model_.View(r); });
  app.SetResizeHandler([this](int, int rows) { model_.Resize(rows, 4); });
  app.SetInputCapture([this, &ctx, &app](const term::Key& key) {
    if (HandleKey(ctx, key)) app.Stop();
    return true;
  });
  // Set before the loop starts, so that a navigation begun by the first key can already deliver.
  app_ = &app;
  // The spinner in the title turns while a navigation runs.
  std::jthread spinner([this, &app](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies cv: each wait ends by timeout, which turns the spinner, or at once when a
    // stop is requested, which ends the loop.
    while (!cv.wait_for(lock, stop, kSpinnerInterval, [&stop] { return stop.stop_requested(); })) {
      app.QueueUpdateDraw(
          [this] {
            if (model_.nav_disabled) ++model_.spinner_frame;
          },
          stop);
    }
  });
  Status st = app.Run();
  app.Stop();
  spinner.request_stop();
  spinner.join();
  // A navigation still running finds the loop gone and drops its result.
  if (task_.joinable()) task_.join();
  // Cleared only after the join, since the task reads app_ from its own thread and app is
  // destroyed when this function returns.
  app_ = nullptr;
  // The terminal went away: as if the user had left.
  if (!model_.nav.termination) {
    model_.nav.termination = navctx::Termination{};
    model_.left = true;
  }
  return st;
}

// ---------------------------------------------------------------------------

Status Cmd::RunInteractive(const qo::ctx::Ctx& c, qo::cli::Context&, const std::shared_ptr<morvane::Context>& qo_ctx,
                           const navctx::NavContext& nav, const navctx::StatePtr& state) const {
  qo_ctx->HideLogging();
  // The first place is listed before anything is drawn, so a failure here returns as a plain
  // command error.
  auto items = QO_TRY(state->Items(c, qo_ctx, nav));
  BrowserModel model;
  model.nav = navctx::Model{.state = state, .termination = std::nullopt, .qo_ctx = qo_ctx, .nav = nav,
                            .renderer = qoterm::OutputRenderer()};
  model.SetItems(std::move(items));
  model.Resize(Rows(STDOUT_FILENO).value_or(24), 4);
  Browser browser(std::move(model), BrowserIO{});
  QO_TRY(browser.Run(c));
  const BrowserModel& done = browser.model();
  // Leaving with esc is a success, but returns before UpdateProfile, so the stored profile stays
  // untouched.
  if (!done.nav.termination || done.left) return Ok();
  if (!done.nav.termination->Message.empty()) {
    (void)!write(STDOUT_FILENO, done.nav.termination->Message.data(), done.nav.termination->Message.size());
  }
  // Checked after the message is written, so a termination carrying both still shows its text.
  if (done.nav.termination->Err) return Fail(*done.nav.termination->Err);
  return navctx::UpdateProfile(*qo_ctx, done.nav.state->GetBreadcrumbs());
}

}  // namespace qo::cmd::ctxcmd
