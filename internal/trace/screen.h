// The trace screen: the tree of traced resources with their time lines, a
// status column, a details panel and the key help, polled once a second,
// with the types dialog (F2), the YAML view (F3), zoom and time travel.
//
//   trace::Screen screen("morvane trace", args, group_kinds, categories, poll, fetch, parse);
//   Status st = screen.Run(ctx);   // polls once, then runs until the user quits
//
// Tasks while it runs: the UI loop on the caller's thread, a clock task that
// asks for a redraw every second, a poll task that polls a second after the
// previous merge was drawn, and a watcher that stops the screen when `ctx`
// ends. The clock and poll tasks never touch widgets (they queue their work
// on the UI task), never wait for a UI that has stopped, and are stopped and
// joined before Run returns; a poll in flight is cancelled.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/termui/frame.h"
#include "internal/trace/model.h"
#include "internal/trace/views.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/tui/app.h"

namespace qo::trace {

// Fetches every traced resource with its related resources and events.
using PollFn = std::function<Result<std::vector<v1alpha2::QueryResponseObject>>(
    const ctx::Ctx&, const GroupKindNames&, const CategoryNames&)>;
// Fetches one resource whole by its query identifier.
using FetchFn = std::function<Result<json::Value>(const ctx::Ctx&, const std::string& id)>;
// Parses type arguments into the two maps.
using ParseFn = std::function<Result<std::pair<GroupKindNames, CategoryNames>>(const std::vector<std::string>&)>;

// The time scales offered, shortest first.
inline constexpr std::chrono::seconds kScales[] = {std::chrono::seconds(10), std::chrono::seconds(30),
                                                   std::chrono::minutes(1),  std::chrono::minutes(5),
                                                   std::chrono::minutes(15), std::chrono::minutes(30)};

class Screen {
 public:
  struct Options {
    views::Clock now = views::SystemNow;
    termui::ErrorHolder::Clock error_clock = [] { return std::chrono::steady_clock::now(); };
    tui::Application::Options app;
    // The pause between polls and between clock redraws.
    std::chrono::milliseconds interval{1000};
  };

  Screen(std::string title, std::vector<std::string> resources, GroupKindNames group_kinds, CategoryNames categories,
         PollFn poll, FetchFn fetch, ParseFn parse, Options options);
  Screen(std::string title, std::vector<std::string> resources, GroupKindNames group_kinds, CategoryNames categories,
         PollFn poll, FetchFn fetch, ParseFn parse)
      : Screen(std::move(title), std::move(resources), std::move(group_kinds), std::move(categories),
               std::move(poll), std::move(fetch), std::move(parse), Options{}) {}

  // Polls once (its error is returned and nothing is shown), then runs the
  // screen until it stops and returns the loop's result.
  Status Run(const ctx::Ctx& ctx);

  // The time line over the status column, and back.
  void Zoom();
  void Unzoom();
  // The screen's own keys, offered every key first; true when used.
  bool TopLevelInputHandler(const term::Key& key, const tui::SetFocusFn& set_focus);

  // Parts, for tests and benchmarks.
  tui::Application& app() { return app_; }
  App& model() { return model_; }
  views::Tree& tree() { return *tree_; }
  // Merges a poll answer as the poll task does (UI task).
  void Merge(std::vector<v1alpha2::QueryResponseObject>&& answer) { model_.tree.Update(std::move(answer)); }
  // The first poll and merge, as Run does before the loop starts.
  Status FirstPoll(const ctx::Ctx& ctx);

 private:
  void ShowTypesDialog();
  // Shows the current resource's YAML; false when nothing was shown.
  bool ShowYAML();
  void DrawTimeLabels(tui::Screen& screen, int x, int y, int w);
  void DrawModeFlags(tui::Screen& screen, int x, int y, int w);

  Options options_;
  App model_;
  PollFn poll_;
  FetchFn fetch_;
  ParseFn parse_;
  ctx::Ctx ctx_;
  tui::Application app_;
  std::shared_ptr<tui::TextView> header_;
  std::shared_ptr<views::Tree> tree_;
  std::shared_ptr<views::TimeLine> timeline_;
  std::shared_ptr<views::Status> status_;
  std::shared_ptr<views::Details> details_;
  std::shared_ptr<tui::Grid> grid_;
  std::shared_ptr<termui::TopLevel> top_level_;
};

}  // namespace qo::trace
