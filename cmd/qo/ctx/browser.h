// The interactive context browser of `qo ctx`: an inline list of the
// current place's entries, titled with its path, through which the user
// walks the navigation states and finally switches the kubeconfig.
//
// Keys: ↑/k and ↓/j move (skipping entries that only inform), →/l/enter
// enters the entry, ←/h goes to the parent, q/f10 switches the kubeconfig to
// the place shown and quits, esc/ctrl+c leaves without switching. Entering
// a place lists it on a task of its own while a spinner turns in the title;
// until it is done, the keys other than esc/ctrl+c do nothing.
#pragma once

#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/qo/ctx/ctx.h"
#include "internal/ctx/nav.h"
#include "lib/term/ansi.h"
#include "lib/term/keys.h"
#include "lib/tui/app.h"

namespace qo::cmd::ctxcmd {

// The browser's state.
struct BrowserModel {
  navctx::Model nav;
  std::vector<navctx::Item> items;
  size_t cursor = 0;
  int window_height = 24;
  int list_height = 3;
  // True while a navigation runs.
  bool nav_disabled = false;
  size_t spinner_frame = 0;
  // The last failure, shown under the list until a navigation succeeds.
  std::optional<Error> err;
  // The user left with esc or ctrl+c.
  bool left = false;

  // 4 plus, for each entry, its lines and vertical padding.
  int ListHeight() const;
  // Entry rows shown at once.
  int VisibleRows() const;
  // The list height for a window of `rows`, less `reserve` rows.
  void Resize(int rows, int reserve);
  // New entries; the cursor on the first entry that is neither a parent
  // entry nor unselectable (back towards the top when there is none).
  void SetItems(std::vector<navctx::Item> next);
  // Moves by `step` until `ok` holds; at the end of the list, once the
  // other way when `retry`.
  void MoveCursorUntil(const std::function<bool(const navctx::Item&)>& ok, int step, bool retry);
  std::string HelpLine(const term::Renderer& r) const;
  // Empty once the browser is to end.
  std::string View(const term::Renderer& r) const;
};

struct BrowserIO {
  int in_fd = STDIN_FILENO;
  int out_fd = STDOUT_FILENO;
};

class Browser {
 public:
  Browser(BrowserModel model, BrowserIO io);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Draws and reads keys on the terminal until the user leaves or accepts.
  // Fails when the input is not a terminal.
  Status Run(const ctx::Ctx& ctx);
  // Applies one key; true when the browser is to end.
  bool HandleKey(const ctx::Ctx& ctx, const term::Key& key);
  const BrowserModel& model() const { return model_; }

 private:
  // What a navigation task hands back to the loop.
  struct Delivered {
    navctx::Model nav;
    std::optional<std::vector<navctx::Item>> items;
    std::optional<Error> err;
    int window = 24;
  };
  void StartNavigation(const ctx::Ctx& ctx, navctx::KeyFunc action);
  void Receive(Delivered d);
  void MovePage(int direction);

  BrowserModel model_;
  BrowserIO io_;
  // The application loop while Run runs; navigations deliver through it.
  tui::Application* app_ = nullptr;
  // Declared last: joined first on destruction, while what it uses lives.
  std::jthread task_;
};

}  // namespace qo::cmd::ctxcmd
