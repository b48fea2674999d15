/*
 * Merges query answers into the tree, one level of children at a time. For each answer object a
 * fresh Object is built, matched by identifier to an existing node or given a new one, and handed
 * the condition histories of its predecessor before they are extended. The merge then descends
 * into the "resources" relation and at the end removes the nodes that no object claimed. Missing
 * or mistyped JSON members read as empty; an unreadable creation or deletion time drops the whole
 * object.
 */
#include "internal/trace/model.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

namespace qo::trace {
namespace {

const tui::Color kPrimaryText = tui::Color::Ansi256(15);

// A string member of a JSON object; empty when missing or not a string.
std::string StringAt(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The result points into `obj`, so it is valid only while `obj` lives unchanged.
const json::Value* ObjectAt(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Grows a history by the condition's state now.
void Track(std::vector<Interval>& history, const crossplane::Condition& c) {
  // A new period starts only when none is open. Polls that repeat "True" since 10:00 therefore
  // leave one period, and its start is not moved.
  if (c.status == crossplane::kConditionTrue) {
    if (history.empty() || history.back().to != kZeroTime) history.push_back({ToTime(c.last_transition_time), kZeroTime});
    return;
  }
  // Any other status, a missing condition included, closes the open period, but only at a known
  // transition time. Without one the period stays open, since a zero `to` would mean just that.
  if (!history.empty() && history.back().to == kZeroTime) {
    Time at = ToTime(c.last_transition_time);
    if (at != kZeroTime) history.back().to = at;
  }
}

std::vector<Event> EventsOf(const v1alpha2::QueryResponseObject& answer) {
  std::vector<Event> events;
  const v1alpha2::QueryResponseRelation* rel = answer.Relation("events");
  if (!rel) return events;
  for (const auto& o : rel->objects) {
    if (!o.object) continue;
    const json::Value& v = o.object->object;
    Event e;
    e.message = StringAt(v, "message");
    e.type = StringAt(v, "type");
    if (v.is_object()) {
      auto c = v.find("count");
      if (c != v.end() && c->is_number_integer()) e.count = c->get<int64_t>();
    }
    std::string ts = StringAt(v, "lastTimestamp");
    if (!ts.empty()) {
      auto t = ParseTime(ts);
      // An unreadable timestamp drops the event, while an absent one keeps it with the zero time,
      // which sorts it first.
      if (!t) continue;
      e.last_timestamp = *t;
    }
    events.push_back(std::move(e));
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.last_timestamp < b.last_timestamp; });
  return events;
}

// Merges `answer` into the children of `node`; returns the children's
// objects in order.
std::vector<ObjectPtr> Merge(tui::TreeNode& node, std::vector<v1alpha2::QueryResponseObject>& answer) {
  auto& children = node.Children();
  // Children by identifier, each list in tree order; an entry is taken by
  // the first answer object with that identifier. Every child left over is
  // removed, also one whose identifier appeared twice in an earlier answer.
  std::unordered_map<std::string, std::vector<tui::TreeNodePtr>> index;
  index.reserve(children.size());
  std::unordered_map<const tui::TreeNode*, bool> kept;
  kept.reserve(children.size());
  for (const auto& child : children) {
    if (ObjectPtr o = ObjectOf(*child)) index[o->id].push_back(child);
  }
  for (auto& a : answer) {
    if (!a.object) continue;
    const json::Value& v = a.object->object;
    auto obj = std::make_shared<Object>();
    std::string api_version = StringAt(v, "apiVersion");
    if (auto slash = api_version.find('/'); slash != std::string::npos) obj->group = api_version.substr(0, slash);
    obj->kind = StringAt(v, "kind");
    static const json::Value kEmpty = json::Value::object();
    const json::Value* md = ObjectAt(v, "metadata");
    const json::Value& meta = md ? *md : kEmpty;
    obj->namespace_ = StringAt(meta, "namespace");
    obj->name = StringAt(meta, "name");
    auto created = ParseTime(StringAt(meta, "creationTimestamp"));
    // Skipping happens before a node is claimed below. An object already in the tree whose time no
    // longer parses thus loses its node, history and subtree in this merge.
    if (!created) continue;
    obj->creation_timestamp = *created;
    if (std::string del = StringAt(meta, "deletionTimestamp"); !del.empty()) {
      auto t = ParseTime(del);
      if (!t) continue;
      obj->deletion_timestamp = *t;
    }
    obj->id = a.id;
    if (a.control_plane) obj->control_plane = {a.control_plane->namespace_, a.control_plane->name};
    // `v` and `meta` refer into the object moved from here, so whatever is needed from them must
    // be read before this step.
    obj->json = std::make_shared<const common::JSONObject>(std::move(*a.object));

    tui::TreeNodePtr child;
    if (auto it = index.find(obj->id); it != index.end() && !it->second.empty()) {
      child = it->second.front();
      it->second.erase(it->second.begin());
      if (ObjectPtr old = ObjectOf(*child)) {
        // The histories are moved, not copied: an Object kept from an earlier update loses its
        // periods here. This has to precede SetReference, which replaces the node's old object.
        obj->synced = std::move(old->synced);
        obj->ready = std::move(old->ready);
      }
    } else {
      child = std::make_shared<tui::TreeNode>();
      // Set for new nodes only; repeating it on a matched node would undo the user's collapsing.
      child->SetExpanded(true).SetSelectable(true).SetIndent(2);
      child->SetTextStyle(tui::Style().Foreground(kPrimaryText));
      child->SetSelectedTextStyle(tui::Style().Foreground(kPrimaryText).Reverse());
      children.push_back(child);
    }
    kept[child.get()] = true;
    child->SetText(obj->Title());
    child->SetReference(obj);
    obj->status = obj->json->GetConditionedStatus();
    Track(obj->synced, obj->GetCondition("Synced"));
    Track(obj->ready, obj->GetCondition("Ready"));
    obj->events = EventsOf(a);
    // An object without "resources" is still merged, against an empty list, so that children from
    // an earlier poll are removed.
    std::vector<v1alpha2::QueryResponseObject> none;
    auto rel = a.relations.find("resources");
    obj->children = Merge(*child, rel == a.relations.end() ? none : rel->second.objects);
  }
  // What the answer no longer holds leaves the tree.
  std::erase_if(children, [&](const tui::TreeNodePtr& c) { return !kept.contains(c.get()); });
  // Built from the tree rather than the answer: kept nodes stay in place and new ones follow,
  // whatever order the answer had.
  std::vector<ObjectPtr> out;
  out.reserve(children.size());
  for (const auto& c : children) {
    if (ObjectPtr o = ObjectOf(*c)) out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

std::optional<Time> ParseTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto t = meta::Time::Parse(text);
  if (!t) return std::nullopt;
  return ToTime(*t);
}

Time ToTime(const meta::Time& t) {
  // Unset and the epoch itself give the same value, so a real time of exactly zero counts as none.
  if (!t.time) return kZeroTime;
  return Time(std::chrono::seconds(t.time->unix_seconds) + std::chrono::nanoseconds(t.time->nanos));
}

std::string Object::Title() const {
  std::string prefix = deletion_timestamp != kZeroTime ? "[:#ff0000]💀[:-] " : "";
  if (!namespace_.empty()) {
    return fmt::format("{}{} [darkgrey]{}[-][::b]/[::-][darkgrey]{}[-]", prefix, kind, namespace_, name);
  }
  return fmt::format("{}{} [darkgrey]{}[-]", prefix, kind, name);
}

bool Object::Inside(const std::vector<Interval>& periods, Time t) {
  for (const Interval& p : periods) {
    // Stopping here relies on periods being in order of `from`. With 10:00 to 10:05 and an open
    // period from 10:07, the time 10:06 passes the first and ends at the second.
    if (p.from > t) return false;
    if (p.to == kZeroTime || p.to > t) return true;
  }
  return false;
}

crossplane::Condition Object::GetCondition(std::string_view type) const {
  if (!status) return {};
  return status->GetCondition(type);
}

// The cast is unchecked: a reference set on a node of this tree must be an Object.
ObjectPtr ObjectOf(const tui::TreeNode& node) { return std::static_pointer_cast<Object>(node.GetReference()); }

Tree::Tree() : root_(std::make_shared<tui::TreeNode>("")) { root_->SetExpanded(true); }

std::vector<ObjectPtr> Tree::Update(std::vector<v1alpha2::QueryResponseObject>&& answer) {
  return Merge(*root_, answer);
}

App::App(std::vector<std::string> resources, GroupKindNames group_kinds, CategoryNames categories,
         termui::ErrorHolder::Clock clock)
    : top_level(std::move(clock)) {
  SetResources(std::move(resources));
  SetGroupKindNames(std::move(group_kinds));
  SetCategoryNames(std::move(categories));
}

}  // namespace qo::trace
