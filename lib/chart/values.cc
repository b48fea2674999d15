// Value coalescing and dependency processing, with Helm 3's rules.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "lib/chart/chart.h"
#include "lib/json/parse.h"

namespace qo::chart {
namespace {

using json = nlohmann::json;
constexpr const char* kGlobal = "global";

bool IsTable(const json& v) { return v.is_object(); }

// Fills dst from src in place: a key dst already has keeps its value, a missing one is copied, and
// two tables are joined key by key. With merge false a null in dst deletes the key; with merge
// true the null stays. For example, dst {a: null, b: 1} and src {a: 5, b: 2, c: 3} give {b: 1, c:
// 3}, or {a: null, b: 1, c: 3} when merging. src is written to as well, so callers pass a copy.
void CoalesceTablesFullKey(json& dst, json& src, bool merge) {
  if (src.is_null()) return;
  if (dst.is_null()) {
    dst = src;
    return;
  }
  if (!dst.is_object() || !src.is_object()) return;
  // A null in dst is passed down so that it also removes src's key.
  for (auto& [k, v] : dst.items()) {
    // The loop below visits src's keys, so a null that only dst has would otherwise be missed and
    // not erased.
    if (v.is_null()) src[k] = nullptr;
  }
  for (auto& [key, val] : src.items()) {
    auto dv = dst.find(key);
    if (dv != dst.end() && !merge && dv->is_null()) {
      dst.erase(dv);
    } else if (dv == dst.end()) {
      dst[key] = val;
    } else if (IsTable(val)) {
      if (IsTable(*dv)) CoalesceTablesFullKey(*dv, val, merge);
    }
  }
}

bool IsDependencyName(const Chart& c, const std::string& key) {
  return std::any_of(c.dependencies.begin(), c.dependencies.end(),
                     [&](const auto& d) { return d->Name() == key; });
}

// Passes the parent's globals in src down into the child's values in dest, the parent winning.
// Parent {a: 1, t: {x: 1}} over child {a: 2, t: {x: 5, y: 6}} gives {a: 1, t: {x: 1, y: 6}}. Where
// a table meets a scalar, the child's value stays; if either side's global is not a table, dest is
// left unchanged.
void CoalesceGlobals(json& dest, const json& src) {
  json dg = json::object();
  json sg = json::object();
  if (auto it = dest.find(kGlobal); it != dest.end()) {
    if (!it->is_object()) return;
    dg = *it;
  }
  if (auto it = src.find(kGlobal); it != src.end()) {
    if (!it->is_object()) return;
    sg = *it;
  }
  for (auto& [key, val] : sg.items()) {
    if (IsTable(val)) {
      json vv = val;
      auto d = dg.find(key);
      if (d == dg.end()) {
        dg[key] = vv;
      } else if (d->is_object()) {
        // The parent's table is the destination, so its keys win and the child's only fill gaps.
        CoalesceTablesFullKey(vv, *d, true);
        dg[key] = vv;
      }
    } else if (auto d = dg.find(key); d != dg.end() && IsTable(*d)) {
      // A table in the child is not replaced by a scalar.
    } else {
      dg[key] = val;
    }
  }
  dest[kGlobal] = dg;
}

Status Coalesce(const Chart& c, json& dest, bool merge);

void CoalesceChartValues(const Chart& c, json& v, bool merge) {
  // A copy, because CoalesceTablesFullKey writes nulls into its source and the chart must keep its
  // defaults.
  json vc = c.values.is_object() ? c.values : json::object();
  for (auto& [key, val] : vc.items()) {
    auto it = v.find(key);
    if (it == v.end()) {
      v[key] = val;
      continue;
    }
    if (it->is_null() && !merge) {
      v.erase(it);
    } else if (it->is_object()) {
      if (val.is_object()) {
        // Nulls under a subchart's name must outlive this step, since CoalesceDeps hands that
        // table to the subchart, whose own default the null is to remove. With {sub: {x: null}},
        // erasing x here would let the subchart's default for x come back.
        bool m = merge || IsDependencyName(c, key);
        CoalesceTablesFullKey(*it, val, m);
      }
    }
  }
}

// A subchart's values live in dest under its name; a missing or null entry becomes an empty table,
// and another non-table value is an error.
Status CoalesceDeps(const Chart& c, json& dest, bool merge) {
  for (const auto& sub : c.dependencies) {
    const std::string& name = sub->Name();
    auto it = dest.find(name);
    if (it == dest.end()) {
      dest[name] = json::object();
    } else if (!it->is_object()) {
      if (it->is_null()) {
        dest[name] = json::object();
      } else {
        return Fail(fmt::format("type mismatch on {}: %!t({}={})", name, it->type_name(), it->dump()));
      }
    }
    json& dv = dest[name];
    // Globals go in before the subchart's own defaults, so that they win over those and are in
    // place when its own dependencies are handled.
    CoalesceGlobals(dv, dest);
    QO_TRY(Coalesce(*sub, dv, merge));
  }
  return Ok();
}

// The chart's own defaults come first, since they may hold settings and globals that CoalesceDeps
// then hands to the subcharts.
Status Coalesce(const Chart& c, json& dest, bool merge) {
  CoalesceChartValues(c, dest, merge);
  return CoalesceDeps(c, dest, merge);
}

// The value at a dotted path, or nothing.
const json* PathValue(const json& v, std::string_view path) {
  const json* cur = &v;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string part(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(part);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

// Wraps data in one table per path part, built from the innermost out: "a.b" with {x: 1} gives {a:
// {b: {x: 1}}}. Empty parts are dropped, so "" returns data as it is, like ".".
json PathToMap(std::string_view path, const json& data) {
  if (path == ".") return data;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string part(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!part.empty()) parts.push_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  json out = data;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out = json{{*it, out}};
  return out;
}

std::vector<std::string> SplitTrim(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    std::string part(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    auto b = part.find_first_not_of(" \t");
    auto e = part.find_last_not_of(" \t");
    out.push_back(b == std::string::npos ? "" : part.substr(b, e - b + 1));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Prunes the dependency tree in place, this level before the next. path is the prefix of c's own
// values as seen from the root chart, "" at the top and then "sub." and so on.
Status ProcessEnabled(Chart& c, const json& v, const std::string& path) {
  // Dependencies listed in Chart.yaml, under their alias where one is given;
  // charts in charts/ that are not listed stay as they are.
  std::vector<std::shared_ptr<Chart>> kept;
  std::set<const Chart*> listed;
  for (auto& req : c.metadata->dependencies) {
    for (const auto& d : c.dependencies) {
      if (d->Name() != req.name) continue;
      listed.insert(d.get());
      if (!req.alias.empty()) {
        // The rename is made on a clone, so the original keeps its name and one chart can be
        // listed again under another alias.
        auto copy = d->Clone();
        copy->metadata->name = req.alias;
        kept.push_back(copy);
      } else {
        kept.push_back(d);
      }
      break;
    }
  }
  for (const auto& d : c.dependencies) {
    if (!listed.count(d.get())) kept.push_back(d);
  }
  // Must precede Coalesce, which finds a subchart's values under its name, here already the alias.
  c.dependencies = kept;

  json cvals = v;
  QO_TRY(Coalesce(c, cvals, false));
  // Tags, then conditions (which win).
  const json* tags = PathValue(cvals, "tags");
  for (auto& req : c.metadata->dependencies) {
    req.enabled = true;
    bool has_true = false, has_false = false;
    if (tags && tags->is_object()) {
      for (const auto& t : req.tags) {
        auto it = tags->find(t);
        if (it == tags->end() || !it->is_boolean()) continue;
        (it->get<bool>() ? has_true : has_false) = true;
      }
    }
    // One true tag is enough to keep a dependency; it is switched off only by a false tag with no
    // true one beside it.
    if (!has_true && has_false) req.enabled = false;
    if (!req.condition.empty()) {
      for (const auto& cond : SplitTrim(req.condition, ',')) {
        // The first path that holds a boolean decides; missing or non-boolean values fall through
        // to the next one in the list.
        const json* b = PathValue(cvals, path + cond);
        if (b && b->is_boolean()) {
          req.enabled = b->get<bool>();
          break;
        }
      }
    }
  }
  std::vector<std::shared_ptr<Chart>> enabled;
  for (const auto& d : c.dependencies) {
    bool on = true;
    for (const auto& req : c.metadata->dependencies) {
      std::string n = req.alias.empty() ? req.name : req.alias;
      if (n == d->Name()) {
        on = req.enabled;
        break;
      }
    }
    if (on) enabled.push_back(d);
  }
  c.dependencies = enabled;
  for (auto& d : c.dependencies) {
    QO_TRY(ProcessEnabled(*d, cvals, path + d->Name() + "."));
  }
  return Ok();
}

// Works from the leaves up, so that what a subchart imported from its own dependencies is already
// in its values when its parent imports from it.
Status ProcessImports(Chart& c) {
  for (auto& d : c.dependencies) QO_TRY(ProcessImports(*d));
  bool any = std::any_of(c.metadata->dependencies.begin(), c.metadata->dependencies.end(),
                         [](const Dependency& d) { return !d.import_values.empty(); });
  if (!any) return Ok();
  json cvals = json::object();
  // Merging keeps nulls, so they remain in c.values for a later coalescing to act on.
  QO_TRY(Coalesce(c, cvals, true));
  json b = json::object();
  for (auto& req : c.metadata->dependencies) {
    // An aliased dependency's values live under its alias.
    const std::string dep_name = req.alias.empty() ? req.name : req.alias;
    json out = json::array();
    for (const auto& iv : req.import_values) {
      if (iv.is_object()) {
        std::string child = iv.contains("child") && iv["child"].is_string() ? iv["child"].get<std::string>() : "";
        std::string parent = iv.contains("parent") && iv["parent"].is_string() ? iv["parent"].get<std::string>() : "";
        out.push_back({{"child", child}, {"parent", parent}});
        const json* vv = PathValue(cvals, dep_name + "." + child);
        if (!vv || !vv->is_object()) continue;
        // MergeMaps lets its second argument win, so a later import overrides an earlier one on
        // the same key.
        b = MergeMaps(b, PathToMap(parent, *vv));
      } else if (iv.is_string()) {
        std::string child = "exports." + iv.get<std::string>();
        out.push_back({{"child", child}, {"parent", "."}});
        const json* vm = PathValue(cvals, dep_name + "." + child);
        if (!vm || !vm->is_object()) continue;
        b = MergeMaps(b, *vm);
      }
    }
    req.import_values = out;
  }
  // The parent's own values win over imported ones.
  c.values = MergeMaps(b, cvals);
  return Ok();
}

}  // namespace

Values CoalesceTables(Values dst, const Values& src) {
  json s = src;
  CoalesceTablesFullKey(dst, s, false);
  return dst;
}

// The opposite of CoalesceTables: src wins, and only table pairs are joined. {a: 1, t: {x: 1}}
// with {a: null, t: {y: 2}} gives {a: null, t: {x: 1, y: 2}}.
Values MergeMaps(Values dst, const Values& src) {
  if (!dst.is_object()) dst = json::object();
  if (!src.is_object()) return dst;
  for (const auto& [k, v] : src.items()) {
    auto it = dst.find(k);
    if (v.is_object() && it != dst.end() && it->is_object()) {
      *it = MergeMaps(*it, v);
    } else {
      dst[k] = v;
    }
  }
  return dst;
}

// Here a null in vals removes the chart's default: {a: null} over defaults {a: 1} drops a, while
// MergeValues would keep a as null.
Result<Values> CoalesceValues(const Chart& c, const Values& vals) {
  json v = vals.is_object() ? vals : json::object();
  QO_TRY(Coalesce(c, v, false));
  return v;
}

Result<Values> MergeValues(const Chart& c, const Values& vals) {
  json v = vals.is_object() ? vals : json::object();
  QO_TRY(Coalesce(c, v, true));
  return v;
}

// Disabled dependencies are dropped first, so that ProcessImports coalesces only the charts that
// remain. Both steps change c itself.
Status ProcessDependencies(Chart& c, const Values& vals) {
  if (!c.metadata) return Fail("chart has no metadata");
  QO_TRY(ProcessEnabled(c, vals.is_object() ? vals : json::object(), ""));
  return ProcessImports(c);
}

}  // namespace qo::chart
