#include "cmd/qo/query/query.h"

#include <errno.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "cmd/qo/query/printers/printers.h"
#include "internal/profile/profile.h"
#include "internal/query/args.h"
#include "lib/gofmt/quote.h"
#include "lib/kube/client.h"
#include "lib/kube/errors.h"
#include "lib/yaml/writer.h"

namespace qo::cmd::querycmd {

namespace v1alpha2 = ::qo::query::v1alpha2;
namespace resource = ::qo::query::resource;
namespace printers = ::qo::query::printers;

namespace {

void Write(std::FILE* f, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
}

// One printed object or table.
struct Item {
  json::Value object;
  bool table = false;
  std::string group, version, kind;
  // Consecutive items with the same identity share a printer.
  std::string resource_id;
};

v1alpha2::QuerySpec CreateQuerySpec(const std::string& ns, const std::string& name, const std::string& group,
                                    const std::string& kind, const std::vector<std::string>& categories,
                                    const std::string& output, const std::string& tmpl) {
  v1alpha2::QuerySpec spec;
  auto& objects = spec.objects.emplace();
  objects.control_plane = true;
  bool table = (output.empty() || output == "wide") && tmpl.empty();
  if (table) {
    objects.table.emplace();
  } else if (output == "name") {
    objects.object = common::JSON{json::Value{
        {"kind", true}, {"apiVersion", true}, {"metadata", {{"name", true}, {"namespace", true}}}}};
  } else {
    objects.object = common::JSON{json::Value(true)};
  }
  v1alpha2::QueryFilter f;
  f.namespace_ = ns;
  f.name = name;
  f.group_kind.api_group = group;
  f.group_kind.kind = kind;
  f.categories = categories;
  spec.filter.objects.push_back(std::move(f));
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
      out.kinds.insert({gv.group, r.name});
      for (auto& n : names)
        if (!n.empty()) out.names.insert(n);
    }
  }
  for (const auto& n : namespaced_names) out.names.erase(n);
  return out;
}

Status CheckQueryAPIAvailability(const qo::ctx::Ctx& ctx, const kubeconfig::RestConfig& rest) {
  auto client = kube::Client::New(rest);
  if (!client) return Fail(Wrap(client.error(), "failed to create client"));
  std::vector<kube::APIGroup> groups;
  if (auto g = client->ServerGroups(ctx); g) {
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
  item.resource_id = fmt::format("{}/{}/table-{}", item.group, item.version, id);
  json::Value columns = json::Value::array();
  for (const auto& c : t.columns) columns.push_back(json::Value(json::ToJSON(c)));
  json::Value rows = json::Value::array();
  for (auto& r : t.rows) {
    json::Value cells = json::Value::array();
    cells.get_ref<json::Value::array_t&>() = std::move(r.cells);
    json::Value row = json::Value::object();
    row["cells"] = std::move(cells);
    json::Value obj = std::move(r.object);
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

Result<Item> ObjectItem(v1alpha2::QueryResponseObject& o) {
  if (!o.object || o.object->object.is_null()) return Fail("received unexpected nil object in response");
  Item item;
  item.object = std::move(o.object->object);
  std::string api_version = item.object.value("apiVersion", "");
  size_t slash = api_version.find('/');
  item.group = slash == std::string::npos ? "" : api_version.substr(0, slash);
  item.version = slash == std::string::npos ? api_version : api_version.substr(slash + 1);
  item.kind = item.object.value("kind", "");
  item.resource_id = item.group;
  return item;
}

std::string KindText(const Item& item) { return item.group.empty() ? item.kind : item.kind + "." + item.group; }

}  // namespace

std::string NotFoundLine(const Scope& s) {
  if (s.get) {
    if (!s.namespace_.empty())
      return fmt::format("No resources found in {} namespace in control plane {}/{}.\n", gofmt::Quote(s.namespace_),
                         s.group, s.control_plane);
    return fmt::format("No resources found in control plane {}/{}.\n", s.group, s.control_plane);
  }
  if (!s.namespace_.empty()) {
    if (s.group.empty())
      return fmt::format("No resources found in {} namespace in any control plane.\n", gofmt::Quote(s.namespace_));
    if (!s.control_plane.empty())
      return fmt::format("No resources found in {} namespace in control plane {}/{}.\n", gofmt::Quote(s.namespace_),
                         s.group, s.control_plane);
    return fmt::format("No resources found in {} namespace in control plane group {}.\n", s.namespace_,
                       gofmt::Quote(s.group));
  }
  if (s.group.empty()) return "No resources found in any control plane.\n";
  if (!s.control_plane.empty())
    return fmt::format("No resources found in control plane {}/{}.\n", s.group, s.control_plane);
  return fmt::format("No resources found in control plane group {}.\n", gofmt::Quote(s.group));
}

void cmd::Describe(qo::cli::Schema<cmd>& s) {
  s.Flag(&cmd::OutputFormat, "output")
      .Short('o')
      .Help("Output format. One of: json,yaml,name,go-template,go-template-file,template,templatefile,jsonpath,"
            "jsonpath-as-json,jsonpath-file,custom-columns,custom-columns-file,wide");
  s.Flag(&cmd::NoHeaders, "no-headers")
      .Help("When using the default or custom-column output format, don't print headers.");
  s.Flag(&cmd::ShowLabels, "show-labels")
      .Help("When printing, show all labels as the last column (default hide labels column)");
  s.Flag(&cmd::SortBy, "sort-by")
      .Help("If non-empty, sort list types using this field.  The field is given as a JSONPath expression "
            "(e.g. '{.metadata.name}'). The field in the API resource named by this JSONPath expression must be an "
            "integer or a string.");
  s.Flag(&cmd::ColumnLabels, "label-columns")
      .Short('L')
      .Sep(',')
      .Help("Accepts a comma separated list of labels that are going to be presented as columns. Names are "
            "case-sensitive. You can also use multiple flag options like -L label1 -L label2...");
  s.Flag(&cmd::ShowKind, "show-kind").Help("If present, list the resource type for the requested object(s).");
  s.Flag(&cmd::Template, "template")
      .Short('t')
      .Help("Template string or path to template file to use when -o=go-template, -o=go-template-file. The template "
            "format is golang templates [http://golang.org/pkg/text/template/#pkg-overview].");
  s.Flag(&cmd::AllowMissingKeys, "allow-missing-template-keys")
      .Help("If true, ignore any errors in templates when a field or map key is missing in the template. Only "
            "applies to golang and jsonpath output formats.");
  s.Flag(&cmd::ShowManagedFields, "show-managed-fields")
      .Help("If true, keep the managedFields when printing objects in JSON or YAML format.");
  // Commas belong to the type list; arguments are never split.
  s.Arg(&cmd::Resources, "resources")
      .Optional()
      .Sep(0)
      .Help("Type(s) (resource, singular or plural, category, short-name) and names: "
            "TYPE[.GROUP][,TYPE[.GROUP]...] [NAME ...] | TYPE[.GROUP]/NAME .... The type \"all\" queries "
            "every kind.");
  s.Embed(&cmd::requirer);
}

Status cmd::afterApply() const {
  if (ShowLabels && !OutputFormat.empty() && OutputFormat != "wide")
    return Fail(fmt::format("--show-labels option cannot be used with {} printer", OutputFormat));
  return Ok();
}

void QueryCmd::Describe(qo::cli::Schema<QueryCmd>& s) {
  s.Embed(&QueryCmd::core);
  s.Flag(&QueryCmd::Namespace, "namespace")
      .Short('n')
      .EnvUnprefixed({"MORVANE_NAMESPACE"})
      .Help("Namespace name for resources to query. By default, it's all namespaces if not on a control plane "
            "profile   the profiles current namespace or \"default\".");
  s.Flag(&QueryCmd::Group, "group")
      .Short('g')
      .EnvUnprefixed({"MORVANE_GROUP"})
      .Help("Control plane group. By default, it's the kubeconfig's current namespace or \"default\".");
  s.Flag(&QueryCmd::ControlPlane, "controlplane")
      .Short('c')
      .EnvUnprefixed({"MORVANE_CONTROLPLANE"})
      .Help("Control plane name. Defaults to the current kubeconfig context if it points to a control plane.");
  s.Flag(&QueryCmd::AllGroups, "all-groups").Short('A').Help("Query in all groups.");
}

Status QueryCmd::AfterApply(morvane::Context& c) {
  c.SetupLogging();
  core.debug_ = c.DebugLevel;
  auto rest = c.GetKubeconfig();
  if (!rest) return Fail(rest.error());
  morvane::Context::SpaceContextScope scope = c.GetCurrentSpaceContextScope();
  if (!scope.found)
    return Fail("not connected to a Space; use 'qo ctx' to switch to a Space or control plane context");
  if (!scope.group.empty() && !scope.control_plane.empty()) {
    if (AllGroups)
      return Fail("cannot use --all-groups in a control plane context; use `qo ctx ..' to switch to the Space");
    if (!Group.empty())
      return Fail("cannot use --group in a control plane context; use `qo ctx ..' to switch to the Space");
    Group = scope.group;
    ControlPlane = scope.control_plane;
    rest->host = "https://" + scope.host;
    rest->api_path.clear();
  } else if (Group.empty() && !AllGroups && !scope.group.empty()) {
    Group = scope.group;
  }
  core.rest_ = std::move(*rest);
  core.query_ = resource::ForScope(Group, Group.empty() ? "" : ControlPlane);
  core.scope_ = Scope{Namespace, Group, Group.empty() ? "" : ControlPlane, false};
  return core.afterApply();
}

void GetCmd::Describe(qo::cli::Schema<GetCmd>& s) {
  s.Embed(&GetCmd::core);
  s.Flag(&GetCmd::Namespace, "namespace")
      .Short('n')
      .Help("If present, the namespace scope for this CLI request.");
  s.Flag(&GetCmd::AllNamespaces, "all-namespaces")
      .Short('A')
      .Help("If present, list the requested object(s) across all namespaces. Namespace in current context is "
            "ignored even if specified with --namespace.");
}

Status GetCmd::AfterApply(morvane::Context& c) {
  c.SetupLogging();
  core.debug_ = c.DebugLevel;
  // The current context with --kubeconfig and --kubecontext applied, as
  // `query` reads it.
  auto rest = c.GetKubeconfig();
  if (!rest) return Fail(Wrap(rest.error(), "failed to get rest config from kubeconfig"));
  profile::SpacesK8sURL url = profile::ParseSpacesK8sURL(rest->host);
  if (!url.matched) return Fail("you are not connected to a control plane");
  core.control_plane_rest_ = *rest;
  rest->host = url.base;
  std::string ns;
  if (!AllNamespaces) {
    ns = Namespace;
    if (ns.empty()) {
      auto current = c.GetCurrentContextNamespace();
      if (!current) return Fail(Wrap(current.error(), "failed to get current namespace"));
      ns = *current;
    }
    if (ns.empty()) ns = "default";
  }
  core.rest_ = std::move(*rest);
  core.query_ = resource::ForScope(url.group, url.name);
  core.scope_ = Scope{ns, url.group, url.name, true};
  return core.afterApply();
}

Status cmd::Run(const qo::ctx::Ctx& ctx, qo::cli::Context& cli, qoterm::Printer& printer) const {
  std::FILE* out = cli.Stdout();
  std::FILE* err = cli.Stderr();
  std::string program = query::InvocationName(program_invocation_name ? program_invocation_name : "");
  auto parsed = query::ParseTypesAndNames(Resources, program);
  if (!parsed) return Fail(parsed.error());
  query::GroupKindNames group_kinds;
  query::CategoryNames categories;
  query::SplitGroupKindAndCategories(*parsed, group_kinds, categories);

  QO_TRY(CheckQueryAPIAvailability(ctx, rest_));
  auto client = kube::Client::New(rest_);
  if (!client) return Fail(Wrap(client.error(), "failed to create client"));

  std::vector<v1alpha2::QuerySpec> specs;
  const std::string& ns = scope_.namespace_;
  // As kubectl does, a cluster-scoped type is listed whole whatever the
  // namespace: its query carries no namespace filter.
  ClusterScoped cluster_scoped;
  if (!ns.empty() && control_plane_rest_) cluster_scoped = DiscoverClusterScoped(ctx, *control_plane_rest_);
  for (const auto& [gk, names] : group_kinds) {
    const std::string& type_ns = cluster_scoped.HasKind(gk.group, gk.kind) ? std::string() : ns;
    if (names.empty()) specs.push_back(CreateQuerySpec(type_ns, "", gk.group, gk.kind, {}, OutputFormat, Template));
    for (const auto& n : names)
      specs.push_back(CreateQuerySpec(type_ns, n, gk.group, gk.kind, {}, OutputFormat, Template));
  }
  for (const auto& [cat, names] : categories) {
    std::vector<std::string> cats;
    if (cat != "all") cats.push_back(cat);
    const std::string& type_ns = cluster_scoped.names.contains(cat) ? std::string() : ns;
    if (names.empty()) specs.push_back(CreateQuerySpec(type_ns, "", "", "", cats, OutputFormat, Template));
    for (const auto& n : names) specs.push_back(CreateQuerySpec(type_ns, n, "", "", cats, OutputFormat, Template));
  }

  std::vector<Item> items;
  std::set<std::pair<std::string, std::string>> seen_kinds;
  for (size_t i = 0; i < specs.size(); ++i) {
    std::optional<Error> page_error;
    auto st = resource::ForEachPage(
        ctx, *client, *query_, specs[i],
        [&](int, v1alpha2::QueryResponse& r) -> Status {
          for (const auto& w : r.warnings) printer.PrintWarning(w);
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
          if (debug_ < 1) return Ok();
          if (page > 0) Write(err, fmt::format("Fetching page {}\n", page));
          auto text = yaml::JSONToYAML(resource::RequestBody(req));
          if (!text) {
            page_error = Wrap(text.error(), "failed to marshal query");
            return Fail(*page_error);
          }
          Write(err, fmt::format("Sending query:\n\n{}\n", *text));
          return Ok();
        });
    if (!st) {
      if (page_error) return Fail(*page_error);
      return Fail(Wrap(st.error(), "SpaceQuery request failed"));
    }
  }

  bool show_kind = ShowKind || seen_kinds.size() >= 2 || group_kinds.size() + categories.size() > 1;
  printers::PrintFlags flags{.output = OutputFormat.starts_with("=") ? OutputFormat.substr(1) : OutputFormat,
                             .template_text = Template,
                             .no_headers = NoHeaders,
                             .show_labels = ShowLabels,
                             .show_kind = show_kind,
                             .sort_by = SortBy,
                             .column_labels = ColumnLabels,
                             .allow_missing_keys = AllowMissingKeys,
                             .show_managed_fields = ShowManagedFields};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

  if ((OutputFormat.empty() && Template.empty()) || OutputFormat == "wide") {
    // Tables, one printer per resource identity.
    if (!SortBy.empty()) {
      bool tables = std::any_of(items.begin(), items.end(), [](const Item& it) { return it.table; });
      bool objects = std::any_of(items.begin(), items.end(), [](const Item& it) { return !it.table; });
      if (tables && objects) return Fail("table and non-table objects cannot be sorted together");
      if (tables) {
        for (auto& it : items) QO_TRY(printers::SortTableRows(it.object, SortBy));
      } else {
        auto order = printers::SortOrder(
            items.size(), [&](size_t k) -> const json::Value& { return items[k].object; }, SortBy);
        if (!order) return Fail(order.error());
        std::vector<Item> sorted;
        for (size_t k : *order) sorted.push_back(std::move(items[k]));
        items = std::move(sorted);
      }
    }
    int64_t written = 0;
    bool separator = false;
    std::string block;
    std::optional<std::string> last_id;
    json::Value last_columns;
    bool printed_headers = false;
    auto flush = [&] {
      std::string text = printers::AlignTabs(block);
      block.clear();
      if (text.empty()) return;
      if (separator) {
        Write(out, "\n");
        separator = false;
      }
      written += static_cast<int64_t>(text.size());
      Write(out, text);
    };
    for (const Item& item : items) {
      if (!last_id || *last_id != item.resource_id) {
        flush();
        if (last_id && !NoHeaders && written > 0) separator = true;
        last_id = item.resource_id;
        last_columns = json::Value();
        printed_headers = false;
      }
      json::Value table = item.table ? item.object : printers::DefaultTable({item.object}, now);
      printers::TableOptions opts{.no_headers = NoHeaders,
                                  .wide = OutputFormat == "wide",
                                  .kind = show_kind ? KindText(item) : "",
                                  .show_labels = ShowLabels,
                                  .column_labels = ColumnLabels};
      const json::Value& columns = table["columnDefinitions"];
      if (printed_headers && columns == last_columns) opts.no_headers = true;
      if (columns != last_columns) {
        last_columns = columns;
        printed_headers = false;
      }
      if (!table["rows"].empty()) printed_headers = true;
      block += printers::TableText(table, opts);
    }
    flush();
    std::fflush(out);
    if (written == 0) Write(err, NotFoundLine(scope_));
    return Ok();
  }

  json::Value result;
  if (items.size() == 1) {
    result = std::move(items[0].object);
  } else {
    json::Value list = json::Value::array();
    for (auto& it : items) list.push_back(std::move(it.object));
    result = {{"apiVersion", "v1"}, {"kind", "List"}, {"metadata", {{"resourceVersion", ""}}}, {"items", list}};
  }
  if (flags.output == "wide") {
    std::vector<json::Value> objs;
    if (result.contains("items") && result["kind"] == "List") {
      for (const auto& o : result["items"]) objs.push_back(o);
    } else {
      objs.push_back(result);
    }
    if (!SortBy.empty()) QO_TRY(printers::SortObjects(objs, SortBy));
    Write(out, printers::AlignTabs(printers::TableText(
                   printers::DefaultTable(objs, now), {.no_headers = NoHeaders, .wide = true, .show_labels = ShowLabels,
                                                        .column_labels = ColumnLabels})));
    return Ok();
  }
  auto text = printers::PrintGeneric(result, flags);
  if (!text) return Fail(text.error());
  Write(out, *text);
  return Ok();
}

namespace {

std::string HelpText(const std::string& verb, const std::string& intro) {
  std::string c = "qo alpha " + verb;
  return intro + R"(

#### Examples

List all buckets as a table:

```shell
)" + c + R"( buckets
```

List all buckets with more columns:

```shell
)" + c + R"( buckets -o wide
```

Show one bucket by type and name:

```shell
)" + c + R"( buckets my-bucket
```

List the deployments of the apps API group as JSON:

```shell
)" + c + R"( deployments.apps -o json
```

Show one bucket as JSON:

```shell
)" + c + R"( buckets my-bucket -o json
```

Print one field of one bucket through a template:

```shell
)" + c + R"( bucket/my-bucket -o template --template '{{.metadata.uid}}'
```

List buckets with custom columns:

```shell
)" + c + R"( buckets -o custom-columns=NAME:.metadata.name,REGION:.spec.forProvider.region
```

List buckets and VPCs together:

```shell
)" + c + R"( buckets,vpcs
```

Show one bucket and one VPC by name:

```shell
)" + c + R"( bucket/my-bucket vpc/my-vpc
```
)";
}

}  // namespace

std::string QueryCmd::Help() const {
  return HelpText("query", "The `query` command queries control plane resources via the Query API.");
}

std::string GetCmd::Help() const {
  return HelpText("get", "The `get` command retrieves resources from a control plane via the Query API.");
}

}  // namespace qo::cmd::querycmd
