#include "testing/fakekube/query.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "lib/json/json.h"

namespace qo::fakekube {
namespace {

constexpr const char* kQueryGroup = "query.spaces.morvane.io";

const json::Value* Member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

std::string Text(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view k : path) {
    cur = Member(*cur, k);
    if (cur == nullptr) return "";
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

bool Flag(const json::Value& v, std::string_view key) {
  const json::Value* m = Member(v, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

// One object of a control plane.
struct Found {
  std::string group;  // the control plane's group
  std::string control_plane;
  const ResourceType* type;
  json::Value object;
  std::string id;
};

struct ControlPlaneRef {
  std::string group;
  std::string name;
  FakeKube* kube;
  std::vector<ResourceType> types;
};

std::string IDOf(const std::string& group, const std::string& ctp, const ResourceType& t, const json::Value& obj) {
  return fmt::format("{}/{}/{}/{}/{}/{}", group, ctp, t.gvr.group, t.gvr.resource, Text(obj, {"metadata", "namespace"}),
                     Text(obj, {"metadata", "name"}));
}

bool NamesType(const ResourceType& t, const std::string& word) {
  if (std::find(t.categories.begin(), t.categories.end(), word) != t.categories.end()) return true;
  std::string lower_kind;
  for (char c : t.kind) lower_kind += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == t.gvr.resource || word == lower_kind || word == t.singular) return true;
  return std::find(t.short_names.begin(), t.short_names.end(), word) != t.short_names.end();
}

bool Matches(const json::Value& filter, const Found& f) {
  const json::Value& obj = f.object;
  if (!Text(filter, {"id"}).empty() && Text(filter, {"id"}) != f.id) return false;
  if (!Text(filter, {"namespace"}).empty() && Text(filter, {"namespace"}) != Text(obj, {"metadata", "namespace"}))
    return false;
  if (!Text(filter, {"name"}).empty() && Text(filter, {"name"}) != Text(obj, {"metadata", "name"})) return false;
  std::string api_group = Text(filter, {"groupKind", "apiGroup"});
  if (!api_group.empty() && api_group != f.type->gvr.group) return false;
  std::string kind = Text(filter, {"groupKind", "kind"});
  if (!kind.empty() && kind != f.type->kind) return false;
  if (const json::Value* cats = Member(filter, "categories"); cats && cats->is_array() && !cats->empty()) {
    bool any = false;
    for (const auto& c : *cats) {
      if (c.is_string() && NamesType(*f.type, c.get<std::string>())) any = true;
    }
    if (!any) return false;
  }
  if (const json::Value* labels = Member(filter, "labels"); labels && labels->is_object()) {
    for (const auto& [k, v] : labels->items()) {
      if (!v.is_string() || Text(obj, {"metadata", "labels", k}) != v.get<std::string>()) return false;
    }
  }
  return true;
}

// Whether some filter can match objects of type `t` (by API group, kind and
// category), so that other types need not be read.
bool TypeMayMatch(const json::Value* filters, const ResourceType& t) {
  if (filters == nullptr || !filters->is_array() || filters->empty()) return true;
  for (const auto& flt : *filters) {
    std::string api_group = Text(flt, {"groupKind", "apiGroup"});
    std::string kind = Text(flt, {"groupKind", "kind"});
    if (!api_group.empty() && api_group != t.gvr.group) continue;
    if (!kind.empty() && kind != t.kind) continue;
    const json::Value* cats = Member(flt, "categories");
    if (cats && cats->is_array() && !cats->empty()) {
      bool any = false;
      for (const auto& c : *cats) any = any || (c.is_string() && NamesType(t, c.get<std::string>()));
      if (!any) continue;
    }
    return true;
  }
  return false;
}

bool MatchesAny(const json::Value* filters, const Found& f) {
  if (filters == nullptr || !filters->is_array() || filters->empty()) return true;
  for (const auto& flt : *filters) {
    if (Matches(flt, f)) return true;
  }
  return false;
}

// The fields of `obj` that `projection` selects (true: all of it).
json::Value Project(const json::Value& obj, const json::Value& projection) {
  if (projection.is_boolean()) return projection.get<bool>() ? obj : json::Value();
  if (!projection.is_object() || !obj.is_object()) return obj;
  json::Value out = json::Value::object();
  for (const auto& [k, sel] : projection.items()) {
    auto it = obj.find(k);
    if (it == obj.end()) continue;
    if (sel.is_boolean() && !sel.get<bool>()) continue;
    out[k] = Project(*it, sel);
  }
  return out;
}

class Evaluator {
 public:
  explicit Evaluator(std::vector<ControlPlaneRef> cps) : cps_(std::move(cps)) {}

  // Every object in scope that `filters` may match, in answer order.
  std::vector<Found> All(const json::Value* filters) const {
    std::vector<Found> out;
    for (const auto& cp : cps_) {
      for (const auto& t : cp.types) {
        if (!TypeMayMatch(filters, t)) continue;
        for (auto& obj : cp.kube->List(t.gvr)) {
          Found f{cp.group, cp.name, &t, std::move(obj), ""};
          f.id = IDOf(cp.group, cp.name, t, f.object);
          out.push_back(std::move(f));
        }
      }
    }
    return out;
  }

  // The answer (top level or a relation) for `matched` under the body
  // `body` (a QueryResources form).
  json::Value Answer(const std::vector<Found>& matched, const json::Value& body) const {
    json::Value out = json::Value::object();
    int64_t limit = 0;
    if (const json::Value* l = Member(body, "limit"); l && l->is_number_integer()) limit = l->get<int64_t>();
    int64_t position = 0;
    std::string cursor = Text(body, {"page", "cursor"});
    if (!cursor.empty()) {
      try {
        position = std::stoll(cursor);
      } catch (...) {
        position = 0;
      }
    }
    position = std::clamp<int64_t>(position, 0, static_cast<int64_t>(matched.size()));
    int64_t end = limit > 0 ? std::min<int64_t>(position + limit, matched.size()) : matched.size();
    if (Flag(body, "cursor")) {
      out["cursor"] = json::Value{{"next", end < static_cast<int64_t>(matched.size()) ? std::to_string(end) : ""},
                                  {"page", limit > 0 ? position / limit : 0},
                                  {"pageSize", limit},
                                  {"position", position}};
    }
    if (Flag(body, "count")) out["count"] = matched.size();
    const json::Value* objects = Member(body, "objects");
    if (objects == nullptr || !objects->is_object()) return out;
    if (Member(*objects, "table") != nullptr) {
      json::Value tables = json::Value::array();
      std::vector<std::pair<const ResourceType*, std::vector<json::Value>>> groups;
      for (int64_t i = position; i < end; ++i) {
        const Found& f = matched[i];
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
          return g.first->gvr == f.type->gvr;
        });
        if (it == groups.end()) {
          groups.push_back({f.type, {}});
          it = groups.end() - 1;
        }
        it->second.push_back(f.object);
      }
      for (const auto& [type, items] : groups) {
        json::Value table = TableFor(items, "Object");
        json::Value columns = json::Value::array();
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
    for (int64_t i = position; i < end; ++i) list.push_back(Describe(matched[i], *objects));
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
      if (f.type->builtin) {
        body["apiVersion"] = f.type->gvr.GroupVersion();
        body["kind"] = f.type->kind;
      }
      o["object"] = Project(body, *p);
    }
    if (const json::Value* rels = Member(what, "relations"); rels && rels->is_object()) {
      json::Value out = json::Value::object();
      for (const auto& [name, rel] : rels->items()) {
        bool recursive = !name.empty() && name.back() == '+';
        std::string base = recursive ? name.substr(0, name.size() - 1) : name;
        json::Value body = rel;
        if (recursive) {
          // Each related object asks again for the same relation.
          json::Value& objs = body["objects"];
          if (!objs.is_object()) objs = json::Value::object();
          objs["relations"][name] = rel;
        }
        std::vector<Found> related = Related(f, base);
        const json::Value* filters = Member(rel, "filters");
        std::vector<Found> kept;
        for (auto& r : related) {
          if (MatchesAny(filters, r)) kept.push_back(std::move(r));
        }
        out[base] = Answer(kept, body);
      }
      if (!out.empty()) o["relations"] = std::move(out);
    }
    return o;
  }

  const ControlPlaneRef* ControlPlaneOf(const Found& f) const {
    for (const auto& cp : cps_) {
      if (cp.group == f.group && cp.name == f.control_plane) return &cp;
    }
    return nullptr;
  }

  std::vector<Found> Related(const Found& f, const std::string& relation) const {
    std::vector<Found> out;
    const ControlPlaneRef* cp = ControlPlaneOf(f);
    if (cp == nullptr) return out;
    std::string ns = Text(f.object, {"metadata", "namespace"});
    std::string name = Text(f.object, {"metadata", "name"});
    if (relation == "events") {
      for (const auto& t : cp->types) {
        if (t.kind != "Event" || !t.gvr.group.empty()) continue;
        for (auto& ev : cp->kube->List(t.gvr)) {
          const json::Value* inv = Member(ev, "involvedObject");
          if (inv == nullptr) continue;
          if (Text(*inv, {"name"}) != name || Text(*inv, {"kind"}) != f.type->kind) continue;
          if (!Text(*inv, {"namespace"}).empty() && Text(*inv, {"namespace"}) != ns) continue;
          Found e{f.group, f.control_plane, &t, std::move(ev), ""};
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
      if (t->namespaced && ref_ns.empty()) ref_ns = ns;
      std::optional<json::Value> obj = cp->kube->Get(t->gvr, ref_ns, Text(ref, {"name"}));
      if (!obj) continue;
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
    if (kube == nullptr) continue;
    cps.push_back(ControlPlaneRef{g, n, kube, kube->Types()});
  }
  Evaluator eval(std::move(cps));
  json::Value spec = query.value("spec", json::Value::object());
  if (!spec.is_object()) spec = json::Value::object();
  const json::Value* filters = nullptr;
  if (const json::Value* f = Member(spec, "filter")) filters = Member(*f, "objects");
  std::vector<Found> matched;
  for (auto& f : eval.All(filters)) {
    if (MatchesAny(filters, f)) matched.push_back(std::move(f));
  }
  json::Value response = eval.Answer(matched, spec);
  // As a server lists one namespace without a namespace column, the cells
  // stay empty when every filter names a namespace.
  bool one_namespace = filters != nullptr && filters->is_array() && !filters->empty();
  if (one_namespace) {
    for (const auto& f : *filters) one_namespace = one_namespace && !Text(f, {"namespace"}).empty();
  }
  if (one_namespace && response.contains("tables")) {
    for (auto& table : response["tables"]) {
      for (auto& row : table["rows"]) row["cells"][0] = "";
    }
  }
  query["response"] = std::move(response);
  json::Value& meta = query["metadata"];
  if (!meta.is_object()) meta = json::Value::object();
  meta["creationTimestamp"] = nullptr;
  return Reply::JSON(201, query);
}

}  // namespace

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
  std::string version = options.version;
  hub.OnRequest([&space, version](const RequestInfo& info) -> std::optional<Reply> {
    if (info.gvr.group != kQueryGroup || info.verb != "create") return std::nullopt;
    if (info.gvr.version != version) return std::nullopt;
    return Answer(space, info);
  });
}

}  // namespace qo::fakekube
