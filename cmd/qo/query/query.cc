/*
 * Resolves flags and the kubeconfig context into a connection, a query and a scope, runs the query
 * and prints what it finds. AfterApply of the chosen command has to succeed before Core::Run,
 * which dereferences the query and reads the scope set there. Run prints tables for the default
 * and wide formats and hands other formats to the generic printer. The answer lives in members of
 * Core, and objects are moved out of it while printing, so the stored answer is not intact
 * afterwards.
 */
#include "cmd/qo/query/query.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "cmd/qo/query/printers/printers.h"
#include "internal/profile/profile.h"
#include "internal/query/args.h"
#include "internal/query/query.h"
#include "lib/gofmt/quote.h"
#include "lib/kube/client.h"
#include "lib/kube/errors.h"
#include "lib/yaml/writer.h"

namespace qo::cmd::querycmd {

namespace v1alpha2 = ::qo::query::v1alpha2;
namespace resource = ::qo::query::resource;
namespace printers = ::qo::query::printers;

namespace {

// An empty view may carry a null data pointer, so it is not passed to fwrite.
void Write(std::FILE* f, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
}

using ::qo::query::Item;
using ::qo::query::KindText;

}  // namespace

// Picks the sentence from the scope the query really used, testing the namespace first, then the
// group and control plane. For example, a query with group "default" and nothing else gives: No
// resources found in control plane group "default".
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

// Both commands embed Core, so a flag added here appears in both. Its short letter must differ
// from n, g, c and A, which the commands use themselves.
void Core::Describe(qo::cli::Schema<Core>& s) {
  s.Flag(&Core::OutputFormat, "output")
      .Short('o')
      .Help("Output format. One of: json,yaml,name,go-template,go-template-file,template,templatefile,jsonpath,"
            "jsonpath-as-json,jsonpath-file,custom-columns,custom-columns-file,wide");
  s.Flag(&Core::NoHeaders, "no-headers")
      .Help("When using the default or custom-column output format, don't print headers.");
  s.Flag(&Core::ShowLabels, "show-labels")
      .Help("When printing, show all labels as the last column (default hide labels column)");
  s.Flag(&Core::SortBy, "sort-by")
      .Help("If non-empty, sort list types using this field.  The field is given as a JSONPath expression "
            "(e.g. '{.metadata.name}'). The field in the API resource named by this JSONPath expression must be an "
            "integer or a string.");
  s.Flag(&Core::ColumnLabels, "label-columns")
      .Short('L')
      .Sep(',')
      .Help("Accepts a comma separated list of labels that are going to be presented as columns. Names are "
            "case-sensitive. You can also use multiple flag options like -L label1 -L label2...");
  s.Flag(&Core::ShowKind, "show-kind").Help("If present, list the resource type for the requested object(s).");
  s.Flag(&Core::Template, "template")
      .Short('t')
      .Help("Template string or path to template file to use when -o=go-template, -o=go-template-file. The template "
            "format is golang templates [http://golang.org/pkg/text/template/#pkg-overview].");
  s.Flag(&Core::AllowMissingKeys, "allow-missing-template-keys")
      .Help("If true, ignore any errors in templates when a field or map key is missing in the template. Only "
            "applies to golang and jsonpath output formats.");
  s.Flag(&Core::ShowManagedFields, "show-managed-fields")
      .Help("If true, keep the managedFields when printing objects in JSON or YAML format.");
  // Commas belong to the type list; arguments are never split.
  s.Arg(&Core::Resources, "resources")
      .Optional()
      .Sep(0)
      .Help("Type(s) (resource, singular or plural, category, short-name) and names: "
            "TYPE[.GROUP][,TYPE[.GROUP]...] [NAME ...] | TYPE[.GROUP]/NAME .... The type \"all\" queries "
            "every kind.");
  s.Embed(&Core::requirer);
}

// Labels are shown as a table column, so the flag is accepted for the default and wide output.
// Both commands call this last in AfterApply, which makes a bad combination fail before a query is
// sent.
Status Core::CheckFlags() const {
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

// Settles the scope in order of strength: a control plane context fixes both group and control
// plane; otherwise the flags count; without them the context's group is used. In a context that
// has just the group "default", no flags means that group, and --all-groups leaves Group empty so
// that all groups are queried.
Status QueryCmd::AfterApply(morvane::Context& c) {
  c.SetupLogging();
  core.debug_ = c.DebugLevel;
  auto rest = c.GetKubeconfig();
  if (!rest) return Fail(rest.error());
  morvane::Context::SpaceContextScope scope = c.GetCurrentSpaceContextScope();
  if (!scope.found)
    return Fail("not connected to a Space; use 'qo ctx' to switch to a Space or control plane context");
  // The context already names one control plane, so flags that would widen the scope or move it to
  // another group are refused rather than ignored.
  if (!scope.group.empty() && !scope.control_plane.empty()) {
    if (AllGroups)
      return Fail("cannot use --all-groups in a control plane context; use `qo ctx ..' to switch to the Space");
    if (!Group.empty())
      return Fail("cannot use --group in a control plane context; use `qo ctx ..' to switch to the Space");
    Group = scope.group;
    ControlPlane = scope.control_plane;
    // The address becomes the host of the Space alone. The path belonged to the address being
    // replaced, so it is dropped along with it.
    rest->host = "https://" + scope.host;
    rest->api_path.clear();
  } else if (Group.empty() && !AllGroups && !scope.group.empty()) {
    Group = scope.group;
  }
  core.rest_ = std::move(*rest);
  // A control plane is identified within its group, so its name is dropped when there is no group.
  // The scope below applies the same condition, which keeps the "not found" line in step with the
  // query.
  core.query_ = resource::ForScope(Group, Group.empty() ? "" : ControlPlane);
  core.scope_ = Scope{Namespace, Group, Group.empty() ? "" : ControlPlane, false};
  return core.CheckFlags();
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

// Unlike `query`, this needs a context whose host parses as the address of a control plane; the
// group and name come from that address and not from flags.
Status GetCmd::AfterApply(morvane::Context& c) {
  c.SetupLogging();
  core.debug_ = c.DebugLevel;
  // The current context with --kubeconfig and --kubecontext applied, as
  // `query` reads it.
  auto rest = c.GetKubeconfig();
  if (!rest) return Fail(Wrap(rest.error(), "failed to get rest config from kubeconfig"));
  profile::SpacesK8sURL url = profile::ParseSpacesK8sURL(rest->host);
  if (!url.matched) return Fail("you are not connected to a control plane");
  // Copied before the host is changed: this configuration keeps the control plane's own address,
  // while rest_ goes to the base address. Swapping the two steps would point both at the base.
  core.control_plane_rest_ = *rest;
  rest->host = url.base;
  std::string ns;
  // The namespace comes from --namespace, then the context, then "default". With --all-namespaces
  // it stays empty, even if --namespace is given, and an empty namespace means all of them.
  if (!AllNamespaces) {
    ns = Namespace;
    if (ns.empty()) {
      // Looked up just when no namespace was given, so an unreadable context namespace cannot fail
      // a command that names one.
      auto current = c.GetCurrentContextNamespace();
      if (!current) return Fail(Wrap(current.error(), "failed to get current namespace"));
      ns = *current;
    }
    if (ns.empty()) ns = "default";
  }
  core.rest_ = std::move(*rest);
  core.query_ = resource::ForScope(url.group, url.name);
  core.scope_ = Scope{ns, url.group, url.name, true};
  return core.CheckFlags();
}

// Although const, this stores the answer in found_ and printed_, so two runs on one Core must not
// overlap. Finding nothing is not an error: the status is still Ok.
Status Core::Run(const qo::ctx::Ctx& ctx, qo::cli::Context& cli, qoterm::Printer& printer) const {
  std::FILE* out = cli.Stdout();
  std::FILE* err = cli.Stderr();
  found_ = QO_TRY(query::Query(
      ctx, rest_, *query_,
      {.resources = Resources,
       .program = query::InvocationName(program_invocation_name ? program_invocation_name : ""),
       .namespace_ = scope_.namespace_,
       .control_plane_rest = control_plane_rest_,
       .output = OutputFormat,
       .template_text = Template,
       .debug = debug_,
       .debug_out = err,
       .on_warning = [&](std::string_view w) { printer.PrintWarning(std::string(w)); }}));
  // A reference into found_, so sorting and moving below change the stored answer itself.
  std::vector<Item>& items = found_.items;

  // Once several kinds are listed together a bare name no longer tells what it belongs to, so the
  // kind prefix is turned on without the flag.
  bool show_kind = ShowKind || found_.several_kinds;
  // One leading "=" is removed, so "=json" becomes "json". The table test below looks at
  // OutputFormat itself, with the sign still on.
  printers::PrintFlags flags{.output = OutputFormat.starts_with("=") ? OutputFormat.substr(1) : OutputFormat,
                             .template_text = Template,
                             .no_headers = NoHeaders,
                             .show_labels = ShowLabels,
                             .show_kind = show_kind,
                             .sort_by = SortBy,
                             .column_labels = ColumnLabels,
                             .allow_missing_keys = AllowMissingKeys,
                             .show_managed_fields = ShowManagedFields};
  // Read once, so that ages in all rows are measured from the same moment.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

  // A template text without a format belongs to the generic printer, while "wide" prints tables
  // even if a template is given.
  if ((OutputFormat.empty() && Template.empty()) || OutputFormat == "wide") {
    // Tables, one printer per resource identity.
    if (!SortBy.empty()) {
      // An item is either a whole server table or a single object. Tables are sorted row by row
      // inside each item, objects by reordering the items, so a mix has no common order.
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
        // The order names each index once, so no item is moved from twice. An order of {2, 0, 1}
        // puts the third item first.
        for (size_t k : *order) sorted.push_back(std::move(items[k]));
        items = std::move(sorted);
      }
    }
    // Lines gather in `block` until the resource changes, because column widths depend on the
    // widest cell of the whole block. `written` counts the bytes printed so far; zero at the end
    // means nothing was found.
    int64_t written = 0;
    bool separator = false;
    std::string block;
    // Optional, so that "no item yet" differs from an item whose id is empty.
    std::optional<std::string> last_id;
    json::Value last_columns;
    bool printed_headers = false;
    auto flush = [&] {
      std::string text = printers::AlignTabs(block);
      block.clear();
      // Leaves before the separator is touched: a resource without rows prints no blank line, and
      // a pending one waits for the next block that has text.
      if (text.empty()) return;
      if (separator) {
        Write(out, "\n");
        separator = false;
      }
      written += static_cast<int64_t>(text.size());
      Write(out, text);
    };
    for (const Item& item : items) {
      // Compares with the previous item only. If sorting has mixed objects of different resources,
      // every change of id starts a new block with its own header.
      if (!last_id || *last_id != item.resource_id) {
        // The old block goes out first, since it may still use up its own separator and its size
        // must be in `written` before the next line tests it.
        flush();
        if (last_id && !NoHeaders && written > 0) separator = true;
        last_id = item.resource_id;
        last_columns = json::Value();
        printed_headers = false;
      }
      // A table answer prints as it stands: copying its rows (each with
      // its object) would cost more than printing them.
      json::Value built;
      // An object without a table becomes a table of one row. `built` is declared outside the
      // condition because `table` may refer to it until the end of the loop body.
      if (!item.table) built = printers::DefaultTable({item.object}, now);
      const json::Value& table = item.table ? item.object : built;
      printers::TableOptions opts{.no_headers = NoHeaders,
                                  .wide = OutputFormat == "wide",
                                  .kind = show_kind ? KindText(item) : "",
                                  .show_labels = ShowLabels,
                                  .column_labels = ColumnLabels};
      // Gives the lookup something lasting to refer to when a key is absent; a null value then
      // counts as neither columns nor rows.
      static const json::Value kNone;
      auto member = [&](const char* key) -> const json::Value& {
        auto it = table.find(key);
        return it == table.end() ? kNone : *it;
      };
      const json::Value& columns = member("columnDefinitions");
      // Decided before last_columns is updated, as it asks about the previous item. Three objects
      // of one resource with equal columns give one header and three rows; a change of columns
      // within the block brings a new header.
      if (printed_headers && columns == last_columns) opts.no_headers = true;
      if (columns != last_columns) {
        last_columns = columns;
        printed_headers = false;
      }
      // A table without rows prints no header, so it must not count as having printed one.
      // Otherwise the next table with the same columns would lose its header.
      if (const json::Value& rows = member("rows"); rows.is_array() && !rows.empty()) printed_headers = true;
      block += printers::TableText(table, opts);
    }
    // No further change of resource follows the last item, so its block is printed here.
    flush();
    std::fflush(out);
    if (written == 0) Write(err, NotFoundLine(scope_));
    return Ok();
  }

  // One item is printed as it is; none or several are wrapped in a List. No match therefore gives
  // a List with empty items here, not the "not found" line.
  json::Value& result = printed_;
  if (items.size() == 1) {
    result = std::move(items[0].object);
  } else {
    json::Value list = json::Value::array();
    for (auto& it : items) list.push_back(std::move(it.object));
    // Moved in after: a list in braces would be copied, every object of it.
    result = {{"apiVersion", "v1"}, {"kind", "List"}, {"metadata", {{"resourceVersion", ""}}}};
    result["items"] = std::move(list);
  }
  // Reached with "=wide": plain "wide" has already returned from the table branch.
  if (flags.output == "wide") {
    std::vector<json::Value> objs;
    // Covers the List built above as well as a single answer that is itself a List, so its members
    // get a row each.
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
  auto text = printers::PrintGenericInPlace(result, flags);
  // The text is complete before anything is written, so a template or format error leaves standard
  // output empty.
  if (!text) return Fail(text.error());
  Write(out, *text);
  return Ok();
}

namespace {

// Puts the verb into every example, so "query" gives `qo alpha query buckets`. Both commands share
// this text, so an example added here has to work for both.
std::string HelpText(const std::string& verb, const std::string& intro) {
  std::string c = "qo alpha " + verb;
  // The raw literal starts with two line breaks, which leave a blank line between the intro and
  // the heading. Indenting its lines would change the printed help.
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
