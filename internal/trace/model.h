// The model of the trace screen: the tree of traced resources with the
// history of their Synced and Ready conditions, the time-line settings, the
// zoom flag, the last error and the type arguments being traced.
//
// Every poll answer is merged into the tree by `Tree::Update`, which keeps
// nodes (and with them the user's selection and expansion) stable across
// polls by query identifier, and grows each resource's condition history.
//
// Threads: the tree, the histories, the time-line settings and the zoom
// flag belong to the UI task. The type arguments and their maps are read by
// the poll task and replaced by the UI task, each as a whole, atomically.
// The error holder has its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/termui/error_holder.h"
#include "lib/tui/tree.h"
#include "sdk/apis/common/common.h"
#include "sdk/apis/query/v1alpha2/types.h"

namespace qo::trace {

namespace v1alpha2 = ::qo::query::v1alpha2;

// A point in time; the zero value (the Unix epoch) means "none".
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
inline constexpr Time kZeroTime{};

// RFC 3339 text to a time; nothing when it does not parse.
std::optional<Time> ParseTime(std::string_view text);
// A Kubernetes time to a time (the zero time when unset).
Time ToTime(const meta::Time& t);

// The group-kinds to trace, each with its object names (none: every object
// of the kind), and the same for categories.
using GroupKind = std::pair<std::string, std::string>;  // group, kind
using GroupKindNames = std::map<GroupKind, std::vector<std::string>>;
using CategoryNames = std::map<std::string, std::vector<std::string>>;

// A period in which a condition was "True"; a zero `to` is still open.
struct Interval {
  Time from;
  Time to;
  friend bool operator==(const Interval&, const Interval&) = default;
};

struct Event {
  Time last_timestamp;
  std::string message;
  int64_t count = 0;
  std::string type;
};

struct ControlPlane {
  std::string namespace_;
  std::string name;
};

// One traced resource.
struct Object {
  std::string id;
  std::string group;
  std::string kind;
  ControlPlane control_plane;
  std::string namespace_;
  std::string name;
  Time deletion_timestamp;
  Time creation_timestamp;
  std::vector<Interval> synced;
  std::vector<Interval> ready;
  // The projected object of the answer.
  std::shared_ptr<const common::JSONObject> json;
  // Its status as read once when the answer was merged (the object never
  // changes afterwards); nothing when it has none that reads as conditions.
  std::optional<crossplane::ConditionedStatus> status;
  std::vector<Event> events;
  std::vector<std::shared_ptr<Object>> children;

  // The text of the resource's tree line.
  std::string Title() const;
  // Whether `t` lies inside a Synced (Ready) period: from <= t < to, open
  // periods reaching into the future.
  bool IsSynced(Time t) const { return Inside(synced, t); }
  bool IsReady(Time t) const { return Inside(ready, t); }
  // The condition of type `type` from the resource's status, as
  // common::JSONObject::GetCondition reads it; empty without an object.
  crossplane::Condition GetCondition(std::string_view type) const;

  static bool Inside(const std::vector<Interval>& periods, Time t);
};

using ObjectPtr = std::shared_ptr<Object>;

// The object a tree node stands for; null for the root.
ObjectPtr ObjectOf(const tui::TreeNode& node);

class Tree {
 public:
  Tree();

  // The root node: empty text, expanded; never shown.
  const tui::TreeNodePtr& Root() const { return root_; }
  // Merges a poll answer below the root; returns the objects of the root's
  // children, in order.
  std::vector<ObjectPtr> Update(std::vector<v1alpha2::QueryResponseObject>&& answer);

  bool auto_collapse = false;

 private:
  tui::TreeNodePtr root_;
};

struct TimeLine {
  // The time ten columns of the time line span.
  std::chrono::nanoseconds scale = std::chrono::seconds(10);
  // The moment shown at the right edge; zero: the present.
  Time fixed_time = kZeroTime;
};

class App {
 public:
  App(std::vector<std::string> resources, GroupKindNames group_kinds, CategoryNames categories,
      termui::ErrorHolder::Clock clock = [] { return std::chrono::steady_clock::now(); });

  termui::ErrorHolder top_level;
  Tree tree;
  TimeLine time_line;
  bool zoomed = false;

  std::shared_ptr<const std::vector<std::string>> Resources() const { return resources_.load(); }
  std::shared_ptr<const GroupKindNames> GetGroupKindNames() const { return group_kinds_.load(); }
  std::shared_ptr<const CategoryNames> GetCategoryNames() const { return categories_.load(); }
  void SetResources(std::vector<std::string> r) {
    resources_.store(std::make_shared<const std::vector<std::string>>(std::move(r)));
  }
  void SetGroupKindNames(GroupKindNames m) { group_kinds_.store(std::make_shared<const GroupKindNames>(std::move(m))); }
  void SetCategoryNames(CategoryNames m) { categories_.store(std::make_shared<const CategoryNames>(std::move(m))); }

 private:
  std::atomic<std::shared_ptr<const std::vector<std::string>>> resources_;
  std::atomic<std::shared_ptr<const GroupKindNames>> group_kinds_;
  std::atomic<std::shared_ptr<const CategoryNames>> categories_;
};

}  // namespace qo::trace
