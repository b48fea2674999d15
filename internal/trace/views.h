// The widgets of the trace screen: the resource tree, the time line and the
// status table that follow it line by line, the details table of the
// current resource, the key help header and the YAML view; the palette they
// share and the age format.
//
// All widget calls run on the UI task; nothing here locks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/trace/model.h"
#include "lib/tui/table.h"
#include "lib/tui/text_view.h"
#include "lib/tui/tree.h"

namespace qo::trace::views {

// The trace palette.
inline const tui::Color kLabelColor = tui::ParseColor("#A9A9A9");
inline const tui::Color kGradientStart = tui::ParseColor("#5A56E0");
inline const tui::Color kGradientEnd = tui::ParseColor("#EE6FF8");
inline const tui::Color kTreeGraphicsColor = tui::ParseColor("#9a5efc");

// The time-line cell styles of ordinary lines and of the selected line:
// 0 "<" marker, 1 ">" marker, 2 before creation, 3 from deletion on,
// 4 not synced, 5 synced but not ready, 6 synced and ready.
extern const tui::Style kTimeLineStyles[7];
extern const tui::Style kTimeLineSelectedStyles[7];

// The current time, injectable for tests.
using Clock = std::function<Time()>;
Time SystemNow();

// Kubernetes' short age form of `d` ("0s", "1m30s", "2h", "3d4h", "<invalid>").
std::string ShortAge(std::chrono::nanoseconds d);

// A widget that follows the tree's scrolling and selection.
class Scroller {
 public:
  virtual ~Scroller() = default;
  virtual void Select(int line) = 0;
  virtual void SetOffset(int line) = 0;
};

// The tree as the widgets that follow it see it.
class Scrolling {
 public:
  virtual ~Scrolling() = default;
  virtual void AddScroller(std::vector<Scroller*> scrollers) = 0;
  // The current node's line; -1 when the current node is the root.
  virtual int GetCurrentLine() const = 0;
  virtual tui::TreeNodePtr GetCurrentNode() const = 0;
  // The visible lines of the last layout.
  virtual int GetRowCount() const = 0;
  virtual int GetScrollOffset() const = 0;
  // The resource on screen line `i` (visible line offset + i); null outside
  // the lines or for a line without one.
  virtual ObjectPtr ObjectAt(int i) const = 0;
};

// The resource tree.
class Tree : public tui::TreeView, public Scrolling {
 public:
  explicit Tree(trace::Tree& model);

  void AddScroller(std::vector<Scroller*> scrollers) override;
  int GetCurrentLine() const override;
  tui::TreeNodePtr GetCurrentNode() const override { return tui::TreeView::GetCurrentNode(); }
  int GetRowCount() const override { return tui::TreeView::GetRowCount(); }
  int GetScrollOffset() const override { return tui::TreeView::GetScrollOffset(); }
  ObjectPtr ObjectAt(int i) const override;

  // Right/"+" open, Left/"-" close (or go to the parent and close it), "a"
  // toggles auto-collapse, the rest as the tree view; the scrollers are told
  // the offset and current line after every key handled.
  bool InputHandler(const term::Key& key, const tui::SetFocusFn& set_focus) override;
  // Lays the lines out as soon as the tree is placed, so that the widgets
  // drawn beside it in the same frame follow the current lines.
  void SetRect(int x, int y, int w, int h) override;

 private:
  void UpdateScrollers();

  trace::Tree& model_;
  std::vector<Scroller*> scrollers_;
};

// The time line: each tree line's Synced and Ready history, ten columns per
// time-line scale, the right edge at the fixed time or now.
class TimeLine : public tui::Box, public Scroller {
 public:
  TimeLine(App& model, Scrolling& scrolling, Clock now = SystemNow)
      : model_(model), scrolling_(scrolling), now_(std::move(now)) {}

  void SetOffset(int line) override { offset_ = line; }
  void Select(int line) override { selected_ = line; }
  int GetOffset() const { return offset_; }
  int GetSelected() const { return selected_; }

  void Draw(tui::Screen& screen) override;
  // The column of `ts` in a line starting at column `x` of `width` columns.
  int MapTS(Time ts, int x, int width) const;
  // The time a column stands for (the inverse of MapTS).
  Time MapY(int column, int x, int width) const;
  // The right edge's time: the fixed time, or now.
  Time Reference() const;

 private:
  App& model_;
  Scrolling& scrolling_;
  Clock now_;
  int offset_ = 0;
  int selected_ = 0;
};

// The condition texts of the status and details tables.
namespace cells {
// The condition types shown as Synced and as Ready, first set one wins.
inline constexpr std::string_view kSyncedTypes[] = {"Synced", "Installed"};
inline constexpr std::string_view kReadyTypes[] = {"Ready", "Healthy"};
// `text` fitted to `width`: cut to width-2 characters and ".." when longer,
// centred with blanks when shorter; unchanged at width 0.
std::string Shorten(int width, std::string_view text);
// The first condition of `types` that is set (status other than "Unknown",
// or a reason, or a message); none when no type gives one.
std::optional<crossplane::Condition> FirstSet(const Object& o, std::span<const std::string_view> types);
// A style tag and the status centred in `width`.
std::string Status(const std::optional<crossplane::Condition>& c, int width);
// "[darkgrey]" and the condition's type (the first of `types` when none).
std::string Type(const std::optional<crossplane::Condition>& c, std::span<const std::string_view> types);
// "message (reason)", the reason alone without a message; empty for none.
std::string Message(const std::optional<crossplane::Condition>& c);
// The readiness bar of a resource with children: the ready share of the
// resource and its direct children in 12 cells; 13 blanks for a leaf.
std::string Progress(const Object& o);
}  // namespace cells

// The status table: progress, Synced, Ready and a failure message for each
// tree line.
class Status : public tui::Table, public Scroller {
 public:
  explicit Status(Scrolling& scrolling);
  void SetOffset(int line) override { tui::Table::SetOffset(line, 0); }
  void Select(int line) override { tui::Table::Select(line, 0); }
};

// The details table of the tree's current resource.
class Details : public tui::Table {
 public:
  explicit Details(Scrolling& scrolling, Clock now = SystemNow);
};

// The one-line key help.
std::shared_ptr<tui::TextView> NewHeader();
inline constexpr std::string_view kHeaderText =
    " ↑↓ up/down   ←→ time   +- expand/collapse   enter,space toggle   a auto-collapse   tab focus   f zoom   "
    "t,T time-scale   F3 yaml   end now   q,F10 quit";

// The full-screen YAML view of one resource; `text` is the highlighted
// YAML (RenderYAML).
std::shared_ptr<tui::TextView> NewYAML(const Object& o, std::string text);

// The object as YAML in the toolkit's colour tags, without
// "metadata.managedFields"; empty when it cannot be written.
std::string RenderYAML(const json::Value& object);

}  // namespace qo::trace::views
