/*
 * Answers create requests for the three query kinds by reading the stores of a space's control
 * planes and returning the query with a response added. The free Answer picks the control planes
 * from the request, Evaluator::Match scans them and copies the objects of one page, and
 * Evaluator::Answer turns those copies into tables or a list. Relations recurse: Describe collects
 * related objects and passes them to Evaluator::Answer again. Match and Answer must get the same
 * body, since both work out the page bounds from it. Matched objects point at types held by the
 * Evaluator, so they must not outlive it.
 */
#include "testing/fakekube/query.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "lib/json/json.h"

namespace qo::fakekube {
namespace {

constexpr const char* kQueryGroup = "query.spaces.morvane.io";

// Returns a pointer into `v`, valid while `v` lives unchanged, or null when `v` is not an object
// or lacks the key.
const json::Value* Member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

// A missing member, a value of another type and an empty text all give "", so callers cannot tell
// them apart.
std::string Text(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view k : path) {
    cur = Member(*cur, k);
    if (cur == nullptr) return "";
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

// Text at `path`, read in place ("" when missing or not a string).
std::string_view TextView(const json::Value& v, std::initializer_list<std::string_view> path) {
  // The view points into `v` and must not outlive it. Matching runs for every scanned object, so
  // this avoids copying each text compared.
  const json::Value* cur = &v;
  for (std::string_view k : path) {
    if (!cur->is_object()) return {};
    auto it = cur->find(k);
    if (it == cur->end()) return {};
    cur = &*it;
  }
  return cur->is_string() ? std::string_view(cur->get_ref<const std::string&>()) : std::string_view();
}

// Strict about the type: 1 or "true" counts as false, like a missing member.
bool Flag(const json::Value& v, std::string_view key) {
  const json::Value* m = Member(v, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

// One object of a control plane.
struct Found {
  std::string group;  // the control plane's group
  std::string control_plane;
  // Points into the types of the Evaluator's control planes, not owned here.
  const ResourceType* type;
  json::Value object;
  std::string id;
};

// What a filter looks at: an object of a control plane, seen in place. Its
// id is made only when a filter names one.
struct ObjectView {
  const ResourceType* type;
  const json::Value& object;
  std::function<std::string()> id;
};

// The view and its id function refer to `f`, which must stay in place while the view is used.
ObjectView ViewOf(const Found& f) {
  return {f.type, f.object, [&f] { return f.id; }};
}

// The matched objects of one answer: how many matched (in all, or up to
// the first one past the page when the scan could stop there), and copies
// of those from `offset` on that the answer's page may show.
struct Matched {
  size_t total = 0;
  // The position of items[0] among all matches, so match i is items[i - offset]. It stays 0 for
  // relations, which hold all their matches.
  int64_t offset = 0;
  std::vector<Found> items;
  // The cursor of the next page when the scan stopped past the page: it
  // names where the page ended, so the next page's scan starts there.
  std::optional<std::string> next;
};

// Where a page ended: its position, and the control plane, type and store
// key of its last object. Written into cursors as "position|cp|type|key".
struct ResumePoint {
  int64_t position = 0;
  // Indexes into lists that are built anew for each query, so a cursor fits as long as control
  // planes and types keep their order.
  size_t cp = 0, type = 0;
  std::string key;

  // A page that ended after 20 matches, in control plane 0, type 3, at key k, gives "20|0|3|k".
  std::string Cursor() const { return fmt::format("{}|{}|{}|{}", position, cp, type, key); }

  // A plain number such as "40" has no bar and gives nothing here. Match then scans from the start
  // and skips by position.
  static std::optional<ResumePoint> Parse(const std::string& cursor) {
    ResumePoint r;
    size_t a = cursor.find('|');
    if (a == std::string::npos) return std::nullopt;
    size_t b = cursor.find('|', a + 1);
    // Without this check a missing second bar would make b + 1 wrap to 0, and the search would
    // find the first bar again.
    size_t c = b == std::string::npos ? b : cursor.find('|', b + 1);
    if (c == std::string::npos) return std::nullopt;
    try {
      r.position = std::stoll(cursor.substr(0, a));
      r.cp = std::stoul(cursor.substr(a + 1, b - a - 1));
      r.type = std::stoul(cursor.substr(b + 1, c - b - 1));
    } catch (...) {
      return std::nullopt;
    }
    // The key comes last and takes the whole rest, so it may contain bars itself.
    r.key = cursor.substr(c + 1);
    return r;
  }
};

struct ControlPlaneRef {
  std::string group;
  std::string name;
  FakeKube* kube;
  // A snapshot taken when the query starts. Found::type points into it, so it must not change
  // while results are in use.
  std::vector<ResourceType> types;
};

// An empty API group or namespace leaves an empty segment: pod "p" in namespace "web" of control
// plane "c" in group "g" becomes "g/c//pods/web/p".
std::string IDOf(const std::string& group, const std::string& ctp, const ResourceType& t, const json::Value& obj) {
  return fmt::format("{}/{}/{}/{}/{}/{}", group, ctp, t.gvr.group, t.gvr.resource, Text(obj, {"metadata", "namespace"}),
                     Text(obj, {"metadata", "name"}));
}

bool NamesType(const ResourceType& t, const std::string& word) {
  // A type may have no singular name, and an unreadable category is kept as "". Without this line
  // the two would match each other.
  if (word.empty()) return false;
  if (std::find(t.categories.begin(), t.categories.end(), word) != t.categories.end()) return true;
  std::string lower_kind;
  for (char c : t.kind) lower_kind += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The kind is lowered but the word is not, so a kind has to be asked for in lower case here.
  if (word == t.gvr.resource || word == lower_kind || word == t.singular) return true;
  return std::find(t.short_names.begin(), t.short_names.end(), word) != t.short_names.end();
}

// One filter of a query, read once: a query's filters are checked against
// every object in scope.
struct Filter {
  // An empty text places no condition on the object.
  std::string id, ns, name, api_group, kind;
  std::vector<std::string> categories;
  std::vector<std::pair<std::string, std::string>> labels;  // a label with a non-text value matches nothing
  bool never = false;

  explicit Filter(const json::Value& f)
      : id(Text(f, {"id"})),
        ns(Text(f, {"namespace"})),
        name(Text(f, {"name"})),
        api_group(Text(f, {"groupKind", "apiGroup"})),
        kind(Text(f, {"groupKind", "kind"})) {
    if (const json::Value* cats = Member(f, "categories"); cats && cats->is_array()) {
      // A category that is not text is kept as "", which names no type. Dropping it could leave
      // the list empty, and an empty list accepts every type.
      for (const auto& c : *cats) categories.push_back(c.is_string() ? c.get<std::string>() : "");
    }
    if (const json::Value* l = Member(f, "labels"); l && l->is_object()) {
      for (const auto& [k, v] : l->items()) {
        if (!v.is_string()) never = true;
        else labels.emplace_back(k, v.get<std::string>());
      }
    }
  }

  // Looks at the type alone, which lets Match skip a whole store without reading its objects.
  // Group and kind must both fit, while one fitting category is enough.
  bool TypeMayMatch(const ResourceType& t) const {
    if (!api_group.empty() && api_group != t.gvr.group) return false;
    if (!kind.empty() && kind != t.kind) return false;
    if (categories.empty()) return true;
    return std::any_of(categories.begin(), categories.end(), [&](const std::string& c) { return NamesType(t, c); });
  }

  bool Matches(const ObjectView& f) const {
    if (never || !TypeMayMatch(*f.type)) return false;
    // Building an id formats six parts, so it happens just for filters that name one.
    if (!id.empty() && id != f.id()) return false;
    if (!ns.empty() && ns != TextView(f.object, {"metadata", "namespace"})) return false;
    if (!name.empty() && name != TextView(f.object, {"metadata", "name"})) return false;
    for (const auto& [k, v] : labels) {
      // The label name is one step of the path, so dots and slashes in it are not split.
      if (TextView(f.object, {"metadata", "labels", k}) != v) return false;
    }
    return true;
  }
};

// A query's filters; none match everything.
class Filters {
 public:
  // No filters, something other than an array, and an empty array all end up the same: everything
  // matches.
  explicit Filters(const json::Value* filters) {
    if (filters == nullptr || !filters->is_array()) return;
    for (const auto& f : *filters) filters_.emplace_back(f);
  }

  bool TypeMayMatch(const ResourceType& t) const {
    return filters_.empty() ||
           std::any_of(filters_.begin(), filters_.end(), [&](const Filter& f) { return f.TypeMayMatch(t); });
  }

  bool Matches(const ObjectView& v) const {
    // Filters are alternatives: one that accepts the object is enough, while the conditions inside
    // a filter must all hold.
    return filters_.empty() ||
           std::any_of(filters_.begin(), filters_.end(), [&](const Filter& f) { return f.Matches(v); });
  }

 private:
  std::vector<Filter> filters_;
};

// The fields of `obj` that `projection` selects (true: all of it).
json::Value Project(const json::Value& obj, const json::Value& projection) {
  if (projection.is_boolean()) return projection.get<bool>() ? obj : json::Value();
  // A selection that is neither a boolean nor an object takes the whole value. So does a nested
  // selection on a text, number or array: arrays are not descended into.
  if (!projection.is_object() || !obj.is_object()) return obj;
  json::Value out = json::Value::object();
  for (const auto& [k, sel] : projection.items()) {
    auto it = obj.find(k);
    if (it == obj.end()) continue;
    // A false member is left out altogether. Passing it on to Project would put a null there
    // instead.
    if (sel.is_boolean() && !sel.get<bool>()) continue;
    // Selecting {"metadata": {"name": true}} from an object with a name and a uid gives a metadata
    // holding just the name.
    out[k] = Project(*it, sel);
  }
  return out;
}

class Evaluator {
 public:
  explicit Evaluator(std::vector<ControlPlaneRef> cps) : cps_(std::move(cps)) {}

  // The objects in scope that `filters` match, in answer order: all are
  // counted, and only those of the page `body` asks for are copied. The
  // stores are read in place, so a page of a large answer costs one pass
  // over the objects rather than a copy of each of them.
  // A page that does not ask for the count stops the scan at the first
  // match past it, and its cursor lets the next page start where it ended.
  Matched Match(const Filters& filters, const json::Value& body) const {
    auto [first, last] = PageBounds(body);
    const bool count = Flag(body, "count");
    std::optional<ResumePoint> resume;
    // An exact count needs every match, so a query that asks for it ignores the resume point and
    // scans from the start.
    if (!count) resume = ResumePoint::Parse(Text(body, {"page", "cursor"}));
    Matched out;
    out.offset = first;
    ResumePoint end;  // where the page's last object lies
    size_t cp_index = 0, type_index = 0;
    if (resume) {
      // Counting goes on from the earlier pages, so positions stay comparable with `first` and
      // `last`.
      out.total = static_cast<size_t>(resume->position);
      cp_index = resume->cp;
      type_index = resume->type;
    }
    // The type index is reset in the step and not at the start of the loop body, so the first
    // control plane begins at the resumed type.
    for (; cp_index < cps_.size(); ++cp_index, type_index = 0) {
      const ControlPlaneRef& cp = cps_[cp_index];
      for (; type_index < cp.types.size(); ++type_index) {
        const ResourceType& t = cp.types[type_index];
        if (!filters.TypeMayMatch(t)) continue;
        std::string after;
        // The stored key applies to the type where the page ended. Later types are scanned without
        // one.
        if (resume && resume->cp == cp_index && resume->type == type_index) after = resume->key;
        cp.kube->Scan(t.gvr, after, [&](const std::string& key, const json::Value& obj) {
          if (!filters.Matches(ObjectView{&t, obj, [&] { return IDOf(cp.group, cp.name, t, obj); }})) return true;
          auto index = static_cast<int64_t>(out.total++);
          if (index < first) return true;
          // With limit 2 and no cursor, matches 0 and 1 are copied. Match 2 shows that there is
          // more: it stops the scan with a cursor naming match 1 and position 2, and leaves total
          // at 3.
          if (last >= 0 && index >= last) {
            if (count) return true;
            out.next = end.Cursor();
            return false;
          }
          Found f{cp.group, cp.name, &t, obj, IDOf(cp.group, cp.name, t, obj)};
          // The copy is given the version its type is served under, whatever the stored object
          // says.
          if (f.object.is_object()) f.object["apiVersion"] = t.gvr.GroupVersion();
          out.items.push_back(std::move(f));
          end = ResumePoint{index + 1, cp_index, type_index, key};
          return true;
        });
        // Returning false ends the scan of one store. This ends the loops over the other types and
        // control planes.
        if (out.next) return out;
      }
    }
    return out;
  }

  // The positions [first, last) of the page that `body` asks for, before
  // they are bounded by the number of matches; `last` is -1 without a limit.
  static std::pair<int64_t, int64_t> PageBounds(const json::Value& body) {
    int64_t limit = 0;
    // A missing, non-integer, zero or negative limit means no limit.
    if (const json::Value* l = Member(body, "limit"); l && l->is_number_integer()) limit = l->get<int64_t>();
    int64_t position = 0;
    std::string cursor = Text(body, {"page", "cursor"});
    if (!cursor.empty()) {
      try {
        // Reads both cursor forms, since stoll stops at the first bar: "20|0|3|k" and "20" both
        // give 20. An unreadable cursor falls back to the first page.
        position = std::max<int64_t>(0, std::stoll(cursor));
      } catch (...) {
        position = 0;
      }
    }
    return {position, limit > 0 ? position + limit : -1};
  }

  // The answer (top level or a relation) for `matched` under the body
  // `body` (a QueryResources form).
  json::Value Answer(Matched& matched, const json::Value& body) const {
    // Tables move the objects out of `matched`, so a Matched serves for one answer.
    json::Value out = json::Value::object();
    int64_t limit = 0;
    if (const json::Value* l = Member(body, "limit"); l && l->is_number_integer()) limit = l->get<int64_t>();
    const auto total = static_cast<int64_t>(matched.total);
    auto [position, last] = PageBounds(body);
    // A cursor past the matches gives an empty page. With 5 matches, cursor "4" and limit 3, the
    // bounds [4, 7) shrink to [4, 5).
    position = std::min(position, total);
    int64_t end = last >= 0 ? std::min(last, total) : total;
    // The copies held cover the page (a relation's answer holds them all).
    auto at = [&](int64_t i) -> Found& { return matched.items[static_cast<size_t>(i - matched.offset)]; };
    if (Flag(body, "cursor")) {
      // Prefers the cursor of a stopped scan. Otherwise a plain position is given while matches
      // remain after the page, and "" on the last one. The page number is the position divided by
      // the limit: 40 / 20 is page 2.
      out["cursor"] = json::Value{{"next", matched.next ? *matched.next : end < total ? std::to_string(end) : ""},
                                  {"page", limit > 0 ? position / limit : 0},
                                  {"pageSize", limit},
                                  {"position", position}};
    }
    if (Flag(body, "count")) out["count"] = matched.total;
    const json::Value* objects = Member(body, "objects");
    // Without a selection of objects the answer holds at most the cursor and the count.
    if (objects == nullptr || !objects->is_object()) return out;
    // Asking for a table wins over the other selections, since this branch returns before the list
    // is built.
    if (Member(*objects, "table") != nullptr) {
      json::Value tables = json::Value::array();
      // A vector rather than a map, so the tables come in the order in which their types first
      // appear in the page.
      std::vector<std::pair<const ResourceType*, std::vector<json::Value>>> groups;
      for (int64_t i = position; i < end; ++i) {
        Found& f = at(i);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
          return g.first->gvr == f.type->gvr;
        });
        if (it == groups.end()) {
          groups.push_back({f.type, {}});
          it = groups.end() - 1;
        }
        it->second.push_back(std::move(f.object));
      }
      for (auto& [type, items] : groups) {
        json::Value table = TableFor(std::move(items), "Object");
        json::Value columns = json::Value::array();
        // The namespace column goes first, and each row below gets a matching first cell. The two
        // must change together, or the cells shift against their columns.
        columns.push_back(json::Value{{"name", "Namespace"},
                                      {"type", "string"},
                                      {"format", ""},
                                      {"description", "The namespace of the object."},
                                      {"priority", 0}});
        for (const auto& c : table["columnDefinitions"]) columns.push_back(c);
        json::Value rows = json::Value::array();
        for (auto& row : table["rows"]) {
          json::Value cells = json::Value::array();
          cells.push_back(Text(row["object"], {"metadata", "namespace"}));
          for (const auto& c : row["cells"]) cells.push_back(c);
          row["cells"] = std::move(cells);
          rows.push_back(std::move(row));
        }
        tables.push_back(json::Value{
            {"groupVersionKind", {{"group", type->gvr.group}, {"version", type->gvr.version}, {"kind", type->kind}}},
            {"columns", std::move(columns)},
            {"rows", std::move(rows)}});
      }
      if (!tables.empty()) out["tables"] = std::move(tables);
      return out;
    }
    json::Value list = json::Value::array();
    for (int64_t i = position; i < end; ++i) list.push_back(Describe(at(i), *objects));
    // Tables and objects are left out, not sent as empty arrays, when the page is empty.
    if (!list.empty()) out["objects"] = std::move(list);
    return out;
  }

 private:
  json::Value Describe(const Found& f, const json::Value& what) const {
    json::Value o = json::Value::object();
    if (Flag(what, "id")) o["id"] = f.id;
    if (Flag(what, "mutablePath"))
      o["mutablePath"] = json::Value{{"group", f.type->gvr.group},
                                     {"version", f.type->gvr.version},
                                     {"resource", f.type->gvr.resource}};
    if (Flag(what, "controlPlane")) o["controlPlane"] = json::Value{{"name", f.control_plane}, {"namespace", f.group}};
    if (Flag(what, "resource")) o["resource"] = f.type->gvr.resource;
    if (const json::Value* p = Member(what, "object")) {
      json::Value body = f.object;
      // Sets the version and kind of built-in types on the copy, so that a projection can select
      // them.
      if (f.type->builtin) {
        body["apiVersion"] = f.type->gvr.GroupVersion();
        body["kind"] = f.type->kind;
      }
      o["object"] = Project(body, *p);
    }
    if (const json::Value* rels = Member(what, "relations"); rels && rels->is_object()) {
      json::Value out = json::Value::object();
      for (const auto& [name, rel] : rels->items()) {
        // A trailing plus asks for the relation at every depth. "resources+" is looked up as
        // "resources", and its answer is stored under that name too.
        bool recursive = !name.empty() && name.back() == '+';
        std::string base = recursive ? name.substr(0, name.size() - 1) : name;
        json::Value body = rel;
        if (recursive) {
          // Each related object asks again for the same relation.
          json::Value& objs = body["objects"];
          if (!objs.is_object()) objs = json::Value::object();
          // Adds one level at a time: the related objects get the unextended `rel` under the same
          // name with its plus, and Describe extends it again for them. A branch ends at an object
          // with no related ones that pass the filters.
          objs["relations"][name] = rel;
        }
        std::vector<Found> related = Related(f, base);
        Filters filters(Member(rel, "filters"));
        Matched kept;
        for (auto& r : related) {
          if (filters.Matches(ViewOf(r))) kept.items.push_back(std::move(r));
        }
        // All kept objects are passed on with offset 0, and Answer applies the relation's own
        // limit and cursor.
        kept.total = kept.items.size();
        out[base] = Answer(kept, body);
      }
      if (!out.empty()) o["relations"] = std::move(out);
    }
    return o;
  }

  // Found carries names and no pointer to its control plane, so it is searched for again.
  const ControlPlaneRef* ControlPlaneOf(const Found& f) const {
    for (const auto& cp : cps_) {
      if (cp.group == f.group && cp.name == f.control_plane) return &cp;
    }
    return nullptr;
  }

  // Knows two relations, "events" and "resources"; another name gives an empty result.
  std::vector<Found> Related(const Found& f, const std::string& relation) const {
    std::vector<Found> out;
    const ControlPlaneRef* cp = ControlPlaneOf(f);
    if (cp == nullptr) return out;
    std::string ns = Text(f.object, {"metadata", "namespace"});
    std::string name = Text(f.object, {"metadata", "name"});
    if (relation == "events") {
      for (const auto& t : cp->types) {
        // Takes events of the core group, whose name is empty, and not those of another API group
        // with the same kind.
        if (t.kind != "Event" || !t.gvr.group.empty()) continue;
        for (auto& ev : cp->kube->List(t.gvr)) {
          const json::Value* inv = Member(ev, "involvedObject");
          if (inv == nullptr) continue;
          if (Text(*inv, {"name"}) != name || Text(*inv, {"kind"}) != f.type->kind) continue;
          // The namespace is compared when the event gives one. Otherwise name and kind decide.
          if (!Text(*inv, {"namespace"}).empty() && Text(*inv, {"namespace"}) != ns) continue;
          Found e{f.group, f.control_plane, &t, std::move(ev), ""};
          // The id is read from e.object because `ev` has been moved from by now.
          e.id = IDOf(f.group, f.control_plane, t, e.object);
          out.push_back(std::move(e));
        }
      }
      return out;
    }
    if (relation != "resources") return out;
    std::vector<json::Value> refs;
    const json::Value* spec = Member(f.object, "spec");
    if (spec != nullptr) {
      const json::Value* list = Member(*spec, "resourceRefs");
      // References under spec.crossplane replace those directly under spec; they are not merged. A
      // single spec.resourceRef is added after either list.
      if (const json::Value* xp = Member(*spec, "crossplane"); xp && Member(*xp, "resourceRefs"))
        list = Member(*xp, "resourceRefs");
      if (list && list->is_array()) refs.insert(refs.end(), list->begin(), list->end());
      if (const json::Value* one = Member(*spec, "resourceRef"); one && one->is_object()) refs.push_back(*one);
    }
    for (const auto& ref : refs) {
      std::string api_version = Text(ref, {"apiVersion"});
      std::string kind = Text(ref, {"kind"});
      std::optional<ResourceType> t = cp->kube->Lookup(api_version, kind);
      if (!t) continue;
      std::string ref_ns = t->namespaced ? Text(ref, {"namespace"}) : "";
      // A namespaced reference without a namespace means the one of the object that holds it.
      // Cluster-wide types are looked up with an empty one.
      if (t->namespaced && ref_ns.empty()) ref_ns = ns;
      std::optional<json::Value> obj = cp->kube->Get(t->gvr, ref_ns, Text(ref, {"name"}));
      if (!obj) continue;
      // `t` is a local copy that ends with this round, so the result must point at the equal entry
      // in the snapshot. A type missing from the snapshot is skipped.
      const ResourceType* stored = nullptr;
      for (const auto& known : cp->types) {
        if (known.gvr == t->gvr) stored = &known;
      }
      if (stored == nullptr) continue;
      Found child{f.group, f.control_plane, stored, std::move(*obj), ""};
      child.id = IDOf(f.group, f.control_plane, *stored, child.object);
      out.push_back(std::move(child));
    }
    return out;
  }

  std::vector<ControlPlaneRef> cps_;
};

std::optional<Reply> Answer(FakeSpace& space, const RequestInfo& info) {
  auto body = json::Parse(info.body);
  if (!body || !body->is_object())
    return Reply::Status(400, "BadRequest", "the query is not a JSON object");
  json::Value query = std::move(*body);
  std::string group;
  std::string ctp;
  // A group query narrows by namespace, a query by namespace and name, and a space query leaves
  // both empty.
  if (info.gvr.resource == "groupqueries") {
    group = info.namespace_;
  } else if (info.gvr.resource == "queries") {
    group = info.namespace_;
    ctp = Text(query, {"metadata", "name"});
    if (ctp.empty()) return Reply::Status(422, "Invalid", "Query.query.spaces.morvane.io \"\" is invalid: name required");
  }
  std::vector<ControlPlaneRef> cps;
  for (const auto& obj : space.Hub().List(ControlPlaneType().gvr, group)) {
    std::string g = Text(obj, {"metadata", "namespace"});
    std::string n = Text(obj, {"metadata", "name"});
    if (!ctp.empty() && n != ctp) continue;
    FakeKube* kube = space.ControlPlane(g, n);
    // Control planes with no cluster behind them are passed over. A query naming one gets an
    // answer without objects, not an error.
    if (kube == nullptr) continue;
    cps.push_back(ControlPlaneRef{g, n, kube, kube->Types()});
  }
  Evaluator eval(std::move(cps));
  json::Value spec = query.value("spec", json::Value::object());
  if (!spec.is_object()) spec = json::Value::object();
  const json::Value* filters = nullptr;
  // Points into the local `spec`, which is a copy, so it stays valid when `query` is changed
  // further down.
  if (const json::Value* f = Member(spec, "filter")) filters = Member(*f, "objects");
  Matched matched = eval.Match(Filters(filters), spec);
  json::Value response = eval.Answer(matched, spec);
  // As a server lists one namespace without a namespace column, the cells
  // stay empty when every filter names a namespace.
  bool one_namespace = filters != nullptr && filters->is_array() && !filters->empty();
  if (one_namespace) {
    // One filter without a namespace is enough to keep the cells filled, since its matches may lie
    // in several.
    for (const auto& f : *filters) one_namespace = one_namespace && !Text(f, {"namespace"}).empty();
  }
  if (one_namespace && response.contains("tables")) {
    for (auto& table : response["tables"]) {
      // Cell 0 is the namespace cell that Evaluator::Answer put in front. The column itself stays.
      for (auto& row : table["rows"]) row["cells"][0] = "";
    }
  }
  // The reply is the query as sent, with the response added. Nothing is stored, and the creation
  // time is null.
  query["response"] = std::move(response);
  json::Value& meta = query["metadata"];
  if (!meta.is_object()) meta = json::Value::object();
  meta["creationTimestamp"] = nullptr;
  return Reply::JSON(201, query);
}

}  // namespace

// The handler keeps a reference to `space`, which must live as long as its hub serves requests.
void ServeQueryAPI(FakeSpace& space, QueryAPIOptions options) {
  FakeKube& hub = space.Hub();
  for (auto [resource, kind, namespaced] : {std::tuple{"spacequeries", "SpaceQuery", false},
                                            std::tuple{"groupqueries", "GroupQuery", true},
                                            std::tuple{"queries", "Query", true}}) {
    hub.Register(ResourceType{.gvr = {kQueryGroup, options.version, resource},
                              .kind = kind,
                              .namespaced = namespaced,
                              .builtin = false});
  }
  // Copied into the handler, which runs after `options` is gone.
  std::string version = options.version;
  hub.OnRequest([&space, version](const RequestInfo& info) -> std::optional<Reply> {
    if (info.gvr.group != kQueryGroup || info.verb != "create") return std::nullopt;
    // Other versions are passed on, so calls of this function with different versions do not
    // answer for each other.
    if (info.gvr.version != version) return std::nullopt;
    return Answer(space, info);
  });
}

}  // namespace qo::fakekube
