/*
 * Runs a query from arguments to gathered items. Query parses the arguments, checks that the
 * server offers the API while a second task discovers which types are cluster-scoped, builds one
 * spec per type and name, and sends the specs in turn through ForEachPage. TableItem and
 * ObjectItem convert each page, moving data out of the response. The discovery result is shared
 * between the task and Query, which reads it only after waiting for the task. An error in parsing,
 * the API check or a page ends the work, and items gathered so far are dropped.
 */
#include "internal/query/query.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "internal/query/args.h"
#include "lib/ctx/task_group.h"
#include "lib/json/parse.h"
#include "lib/kube/client.h"
#include "lib/kube/errors.h"
#include "lib/yaml/writer.h"

namespace qo::query {

namespace {

void Write(std::FILE* f, std::string_view text) {
  if (f != nullptr && !text.empty()) std::fwrite(text.data(), 1, text.size(), f);
}

v1alpha2::QuerySpec CreateQuerySpec(const std::string& ns, const std::string& name, const std::string& group,
                                    const std::string& kind, const std::vector<std::string>& categories,
                                    const std::string& output, const std::string& tmpl) {
  v1alpha2::QuerySpec spec;
  auto& objects = spec.objects.emplace();
  objects.control_plane = true;
  // Output and template choose the shape of the answer: tables for the default and wide output
  // without a template, just the identifying fields for name, and the whole object otherwise, for
  // example when a template is used with the default output.
  bool table = (output.empty() || output == "wide") && tmpl.empty();
  if (table) {
    objects.table.emplace();
  } else if (output == "name") {
    objects.object = common::JSON{json::Value{
        {"kind", true}, {"apiVersion", true}, {"metadata", {{"name", true}, {"namespace", true}}}}};
  } else {
    objects.object = common::JSON{json::Value(true)};
  }
  spec.filter.objects.push_back(resource::ObjectFilter(ns, name, group, kind, categories));
  // ForEachPage follows the cursor in each answer and stops at the first answer without one, so
  // results past the limit depend on asking for cursors here.
  spec.limit = 500;
  spec.cursor = true;
  return spec;
}

// What discovery of a control plane says of its cluster-scoped types: their
// group-kinds, and the names a type argument sent as a category can give
// one of them (plural, singular, kind in lower case, short names) where no
// namespaced type answers to the same name.
struct ClusterScoped {
  std::set<std::pair<std::string, std::string>> kinds;
  std::set<std::string> names;

  bool HasKind(const std::string& group, const std::string& kind) const {
    // The core API group is the empty string in discovery, so both spellings must reach the same
    // key.
    std::string g = group == "core" ? "" : group;
    return kinds.contains({g, kind});
  }
};

std::string LowerASCII(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Best effort: a group-version that cannot be read is skipped, and a control
// plane whose discovery fails keeps every namespace filter.
ClusterScoped DiscoverClusterScoped(const qo::ctx::Ctx& ctx, const kubeconfig::RestConfig& rest) {
  ClusterScoped out;
  auto client = kube::Client::New(rest);
  if (!client) return out;
  auto gvs = client->ServerGroupVersions(ctx);
  if (!gvs) return out;
  std::set<std::string> namespaced_names;
  for (const auto& gv : *gvs) {
    auto list = client->ServerResourcesForGroupVersion(ctx, gv);
    if (!list) continue;
    for (const auto& r : list->resources) {
      if (r.name.find('/') != std::string::npos) continue;  // subresources
      std::vector<std::string> names = {r.name, r.singular_name, LowerASCII(r.kind)};
      names.insert(names.end(), r.short_names.begin(), r.short_names.end());
      if (r.namespaced) {
        namespaced_names.insert(names.begin(), names.end());
        continue;
      }
      out.kinds.insert({gv.group, r.kind});
      // The plural is stored beside the kind because a type in a built-in group that KindForPlural
      // does not know keeps its plural as its kind, and HasKind must match that too.
      out.kinds.insert({gv.group, r.name});
      for (auto& n : names)
        if (!n.empty()) out.names.insert(n);
    }
  }
  // Done after all groups are read, since a namespaced type may come later than a cluster-scoped
  // one of the same name; a shared name keeps the namespace filter.
  for (const auto& n : namespaced_names) out.names.erase(n);
  return out;
}

// Asked on the client that then sends the queries, so that they reuse its
// connection.
Status CheckQueryAPIAvailability(const qo::ctx::Ctx& ctx, kube::Client& client) {
  // Stays empty when the server answers not found, which then ends in the message about missing
  // support; other errors are reported as discovery failures.
  std::vector<kube::APIGroup> groups;
  if (auto g = client.ServerGroups(ctx); g) {
    groups = std::move(*g);
  } else if (!kube::IsNotFound(g.error())) {
    return Fail(Wrap(g.error(), "failed to discover server groups"));
  }
  const std::string group(v1alpha2::kGroup), version(v1alpha2::kVersion);
  bool seen = false;
  for (const auto& g : groups) {
    if (g.name != group) continue;
    seen = true;
    if (std::find(g.versions.begin(), g.versions.end(), version) != g.versions.end()) return Ok();
  }
  if (seen) {
    return Fail(fmt::format("server does not support the {}/{} API anymore; update 'qo' to a later version", group,
                            version));
  }
  return Fail(fmt::format(
      "server does not support the {}/{} API; make sure the 'tessel' tech preview feature is enabled on the Space",
      group, version));
}

// The table answer as a meta.k8s.io Table, its namespace column dropped
// when no row fills it.
Result<Item> TableItem(v1alpha2::QueryResponseTable& t, size_t id) {
  Item item;
  item.table = true;
  item.group = t.group_version_kind.group;
  item.version = t.group_version_kind.version;
  item.kind = t.group_version_kind.kind;
  // Query passes the index of the query plus the position of the table, so a table keeps its
  // number from page to page: query 2 numbers its first table 2 on each page, and those pages can
  // share a printer.
  item.resource_id = fmt::format("{}/{}/table-{}", item.group, item.version, id);
  json::Value columns = json::Value::array();
  for (const auto& c : t.columns) columns.push_back(json::Value(json::ToJSON(c)));
  json::Value rows = json::Value::array();
  // Cells and row objects are moved out, so the rows of t cannot be used afterwards; its columns
  // stay intact and are read again below.
  for (auto& r : t.rows) {
    json::Value cells = json::Value::array();
    cells.get_ref<json::Value::array_t&>() = std::move(r.cells);
    json::Value row = json::Value::object();
    row["cells"] = std::move(cells);
    json::Value obj = std::move(r.object);
    // An object may arrive as JSON text and is then parsed into a value; a null object leaves the
    // key out of the row.
    if (obj.is_string()) {
      auto parsed = json::Parse(obj.get<std::string>());
      if (!parsed) return Fail(Wrap(parsed.error(), "failed to unmarshal object"));
      obj = std::move(*parsed);
    }
    if (!obj.is_null()) row["object"] = std::move(obj);
    rows.push_back(std::move(row));
  }
  int ns_column = -1;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (t.columns[i].name == "Namespace") {
      ns_column = static_cast<int>(i);
      break;
    }
  }
  if (ns_column >= 0) {
    bool filled = false;
    for (const auto& r : rows) {
      const json::Value& cells = r["cells"];
      if (static_cast<size_t>(ns_column) < cells.size()) {
        const json::Value& v = cells[ns_column];
        if (!v.is_null() && !(v.is_string() && v.get<std::string>().empty())) filled = true;
      }
    }
    // Heading and cells are dropped together so that later cells stay under their headings:
    // without column 0 of Namespace and Name, the cells "" and "a" become just "a". A table with
    // no rows loses the column too.
    if (!filled) {
      columns.erase(static_cast<size_t>(ns_column));
      for (auto& r : rows) {
        if (static_cast<size_t>(ns_column) < r["cells"].size()) r["cells"].erase(static_cast<size_t>(ns_column));
      }
    }
  }
  item.object = {{"kind", "Table"},
                 {"apiVersion", "meta.k8s.io/v1"},
                 {"metadata", json::Value::object()},
                 {"columnDefinitions", std::move(columns)},
                 {"rows", std::move(rows)}};
  return item;
}

// Takes the object out of o and splits its apiVersion at the first slash: apps/v1 gives group apps
// and version v1, plain v1 gives an empty group. A missing or null object is an error, not an
// empty item.
Result<Item> ObjectItem(v1alpha2::QueryResponseObject& o) {
  if (!o.object || o.object->object.is_null()) return Fail("received unexpected nil object in response");
  Item item;
  item.object = std::move(o.object->object);
  std::string api_version = kube::NestedString(item.object, {"apiVersion"});
  size_t slash = api_version.find('/');
  item.group = slash == std::string::npos ? "" : api_version.substr(0, slash);
  item.version = slash == std::string::npos ? api_version : api_version.substr(slash + 1);
  item.kind = kube::NestedString(item.object, {"kind"});
  // The group alone is the identity, so consecutive objects of different kinds in one group count
  // as the same.
  item.resource_id = item.group;
  return item;
}

}  // namespace

std::string KindText(const Item& item) { return item.group.empty() ? item.kind : item.kind + "." + item.group; }

Result<QueryResult> Query(const ctx::Ctx& ctx, const kubeconfig::RestConfig& rest,
                          const resource::QueryObject& scope, const QueryOptions& options) {
  // Bad arguments fail here, before any request is made.
  auto parsed = ParseTypesAndNames(options.resources, options.program);
  if (!parsed) return Fail(parsed.error());
  GroupKindNames group_kinds;
  CategoryNames categories;
  SplitGroupKindAndCategories(*parsed, group_kinds, categories);

  const std::string& ns = options.namespace_;
  // As kubectl does, a cluster-scoped type is listed whole whatever the
  // namespace: its query carries no namespace filter. The control plane's
  // discovery runs beside the Space's API check, which does not need it;
  // a failed check cancels it.
  auto [discovery_ctx, cancel_discovery] = qo::ctx::WithCancel(ctx);
  ClusterScoped cluster_scoped;
  // The task writes cluster_scoped through a reference, so that variable is declared before the
  // group and must not be read until Wait has returned.
  qo::ctx::TaskGroup discovery(discovery_ctx);
  // Without a namespace there is no filter to lift, so discovery would be wasted.
  if (!ns.empty() && options.control_plane_rest) {
    discovery.Go([&](const qo::ctx::Ctx& c) -> Status {
      // The task returns Ok whatever discovery found, so a failed discovery does not fail the
      // query.
      cluster_scoped = DiscoverClusterScoped(c, *options.control_plane_rest);
      return Ok();
    });
  }
  auto client = kube::Client::New(rest);
  if (!client) {
    cancel_discovery();
    return Fail(Wrap(client.error(), "failed to create client"));
  }
  if (Status st = CheckQueryAPIAvailability(ctx, *client); !st) {
    cancel_discovery();
    return Fail(st.error());
  }
  QO_TRY(discovery.Wait());

  std::vector<v1alpha2::QuerySpec> specs;
  const std::string& output = options.output;
  const std::string& tmpl = options.template_text;
  // Map order decides the order of the queries, kinds before categories, not the order of the
  // arguments. A type without names gives one query, a type with names x and y gives two, and no
  // types at all give none.
  for (const auto& [gk, names] : group_kinds) {
    const std::string type_ns = cluster_scoped.HasKind(gk.group, gk.kind) ? std::string() : ns;
    if (names.empty()) specs.push_back(CreateQuerySpec(type_ns, "", gk.group, gk.kind, {}, output, tmpl));
    for (const auto& n : names) specs.push_back(CreateQuerySpec(type_ns, n, gk.group, gk.kind, {}, output, tmpl));
  }
  for (const auto& [cat, names] : categories) {
    std::vector<std::string> cats;
    // The word all sends no category, so only the name and namespace narrow the query.
    if (cat != "all") cats.push_back(cat);
    const std::string type_ns = cluster_scoped.names.contains(cat) ? std::string() : ns;
    if (names.empty()) specs.push_back(CreateQuerySpec(type_ns, "", "", "", cats, output, tmpl));
    for (const auto& n : names) specs.push_back(CreateQuerySpec(type_ns, n, "", "", cats, output, tmpl));
  }

  QueryResult result;
  std::vector<Item>& items = result.items;
  std::set<std::pair<std::string, std::string>> seen_kinds;
  for (size_t i = 0; i < specs.size(); ++i) {
    // Set by the callbacks for errors of their own, which are then returned as they are; an error
    // from sending leaves it unset and gets the request-failed prefix.
    std::optional<Error> page_error;
    auto st = resource::ForEachPage(
        ctx, *client, scope, specs[i],
        [&](int, v1alpha2::QueryResponse& r) -> Status {
          if (options.on_warning) {
            for (const auto& w : r.warnings) options.on_warning(w);
          }
          if (!r.tables.empty()) {
            for (size_t k = 0; k < r.tables.size(); ++k) {
              auto item = TableItem(r.tables[k], i + k);
              if (!item) {
                page_error = item.error();
                return Fail(item.error());
              }
              seen_kinds.insert({item->group, item->kind});
              items.push_back(std::move(*item));
            }
          } else {
            for (auto& o : r.objects) {
              auto item = ObjectItem(o);
              if (!item) {
                page_error = item.error();
                return Fail(item.error());
              }
              seen_kinds.insert({item->group, item->kind});
              items.push_back(std::move(*item));
            }
          }
          return Ok();
        },
        [&](int page, const resource::QueryObject& req) -> Status {
          if (options.debug < 1) return Ok();
          // Pages count from 0, so the second request prints "Fetching page 1". This runs before
          // sending, so a request that fails has already been printed.
          if (page > 0) Write(options.debug_out, fmt::format("Fetching page {}\n", page));
          auto text = yaml::JSONToYAML(resource::RequestBody(req));
          if (!text) {
            page_error = Wrap(text.error(), "failed to marshal query");
            return Fail(*page_error);
          }
          Write(options.debug_out, fmt::format("Sending query:\n\n{}\n", *text));
          return Ok();
        });
    if (!st) {
      if (page_error) return Fail(*page_error);
      return Fail(Wrap(st.error(), "SpaceQuery request failed"));
    }
  }
  // The arguments bucket/a bucket/b share one key and count as one type, but a single category may
  // still answer with several kinds, which seen_kinds catches.
  result.several_kinds = seen_kinds.size() >= 2 || group_kinds.size() + categories.size() > 1;
  return result;
}

}  // namespace qo::query
