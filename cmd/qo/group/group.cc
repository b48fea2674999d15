/*
 * Implements `qo group` on top of plain Kubernetes namespaces. AfterApply runs before a
 * sub-command: it rejects contexts that are not a Space or a group in one, then binds the client
 * that the Run methods receive. Get and Delete fetch the namespace first and go on only if it
 * carries the group label, while List leaves that choice to a label selector on the server. Both
 * printing commands turn namespaces into rows through ExtractGroupFields.
 */
#include "cmd/qo/group/group.h"

#include "lib/gofmt/sprintf.h"
#include "lib/kube/errors.h"

namespace qo::cmd::group {

namespace {

// The core API group has an empty name. Namespaces are cluster-scoped, so the client calls below
// pass "" as the namespace.
const kube::GroupVersionResource kNamespaces{"", "v1", "namespaces"};
// The order must match the fields ExtractGroupFields returns.
const std::vector<std::string> kHeaders = {"NAME", "PROTECTED"};

// The label's value, or nothing when the object does not carry it.
std::optional<std::string> Label(const kube::Object& obj, std::string_view key) {
  const json::Value* labels = kube::NestedField(obj, {"metadata", "labels"});
  if (labels == nullptr || !labels->is_object()) return std::nullopt;
  auto it = labels->find(std::string(key));
  // A label whose value is not a string counts as absent, so the callers only ever see text.
  if (it == labels->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  // DeleteCmd::Run hands this message to the user unchanged, for example for a protection label of
  // "yes".
  return Fail(gofmt::Sprintf("strconv.ParseBool: parsing %q: invalid syntax", text));
}

std::vector<std::string> ExtractGroupFields(const kube::Object& ns) {
  // Anything that is not marked as a Namespace gives placeholders in both columns, which is why
  // ListCmd::Run fills in the kind of its items first.
  if (!ns.is_object() || kube::NestedString(ns, {"kind"}) != "Namespace") return {"unknown", "unknown"};
  bool is_protected = false;
  // A label that does not parse is shown as unprotected, since a row has no place for an error.
  // DeleteCmd::Run is stricter: with "yes" the list says "false", yet a delete without --force
  // fails.
  if (auto v = Label(ns, kProtectionLabel)) is_protected = ParseBool(*v).value_or(false);
  return {kube::NestedString(ns, {"metadata", "name"}), is_protected ? "true" : "false"};
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Cmd(&Cmd::Create, "create").Help("Create a group.");
  s.Cmd(&Cmd::Delete, "delete").Help("Delete a group.");
  s.Cmd(&Cmd::List, "list").Help("List groups in the space.");
  s.Cmd(&Cmd::Get, "get").Help("Get a group.");
}

std::string Cmd::Help() const {
  return "Manage groups within the current Space.\n\n"
         "Use `qo profile` to switch between profiles, and `qo ctx` to switch between Spaces within a cloud profile.\n\n"
         "Examples:\n\n"
         "    # List the groups of the current Space.\n"
         "    qo group list\n\n"
         "    # Create a group.\n"
         "    qo group create my-group\n\n"
         "    # Show a group.\n"
         "    qo group get my-group\n\n"
         "    # Delete a group; it must not be protected against deletion.\n"
         "    qo group delete my-group\n";
}

Status Cmd::BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const {
  return feature::HideMaturity(element, maturity);
}

Status Cmd::AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const {
  auto scope = mctx.GetCurrentSpaceContextScope();
  if (!scope.found) return Fail("your kubeconfig must be pointing at a space context");
  // A control plane context is also found as a scope, so it needs this check of its own; groups
  // live in the Space, one level up.
  if (!scope.control_plane.empty()) {
    return Fail("cannot view groups from inside a control plane context. Use 'qo ctx ..' to go up to the group context");
  }
  auto client = mctx.BuildCurrentContextClient();
  if (!client) return Fail(Wrap(client.error(), "unable to get kube client"));
  // Bound by type, so that each Run method can take a kube::Client parameter.
  ctx.Bind<kube::Client>(std::make_shared<kube::Client>(std::move(*client)));
  return Ok();
}

void CreateCmd::Describe(qo::cli::Schema<CreateCmd>& s) { s.Arg(&CreateCmd::Name, "name").Help("Name of group."); }

Status CreateCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const kube::Client& client) const {
  // The label value must be exactly "true", as that is what the selector in ListCmd::Run asks for.
  kube::Object ns = {{"apiVersion", "v1"},
                     {"kind", "Namespace"},
                     {"metadata", {{"name", Name}, {"labels", {{std::string(kGroupLabel), "true"}}}}}};
  // QO_TRY returns on failure, so the line below is printed only for a namespace that was really
  // created.
  QO_TRY(client.Create(ctx, kNamespaces, "", ns));
  printer.Printfln("%s created", Name);
  return Ok();
}

void DeleteCmd::Describe(qo::cli::Schema<DeleteCmd>& s) {
  s.Arg(&DeleteCmd::Name, "name").Help("Name of group.");
  s.Flag(&DeleteCmd::Force, "force").Default("false").Help("Force the deletion of the group.");
}

Status DeleteCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const kube::Client& client) const {
  // Only groups are deleted here, whatever --force says; --force skips the
  // protection check alone.
  kube::Object ns = QO_TRY(client.Get(ctx, kNamespaces, "", Name));
  // Only the presence of the label counts here: a namespace labelled "false" passes, although the
  // list leaves it out.
  if (!Label(ns, kGroupLabel)) return Fail(gofmt::Sprintf("namespace %q is not a group", Name));
  if (!Force) {
    if (auto v = Label(ns, kProtectionLabel)) {
      // A protection label that does not parse stops the deletion with the parse error instead of
      // being read as unprotected.
      bool is_protected = QO_TRY(ParseBool(*v));
      if (is_protected) return Fail("deletion protection is enabled on the specified group; use '--force' to delete anyway");
    }
  }
  QO_TRY(client.Delete(ctx, kNamespaces, "", Name));
  printer.Printfln("%s deleted", Name);
  return Ok();
}

Status ListCmd::Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const kube::Client& client) const {
  kube::Object list =
      QO_TRY(client.List(ctx, kNamespaces, "", {.label_selector = std::string(kGroupLabel) + "=true"}));
  json::Value items = json::Value::array();
  // A missing or malformed "items" leaves the array empty, which prints as headers alone or as
  // "[]".
  if (const json::Value* got = kube::NestedField(list, {"items"}); got != nullptr && got->is_array()) {
    for (const auto& item : *got) {
      // The response is read through a const pointer, so each item is copied before the fields are
      // added.
      json::Value ns = item;
      // A list's items carry no kind of their own.
      if (ns.is_object() && !ns.contains("kind")) ns["kind"] = "Namespace";
      if (ns.is_object() && !ns.contains("apiVersion")) ns["apiVersion"] = "v1";
      items.push_back(std::move(ns));
    }
  }
  return printer.PrintObject(items, kHeaders, ExtractGroupFields);
}

void GetCmd::Describe(qo::cli::Schema<GetCmd>& s) { s.Arg(&GetCmd::Name, "name").Help("Name of group."); }

Status GetCmd::Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const kube::Client& client) const {
  kube::Object ns = QO_TRY(client.Get(ctx, kNamespaces, "", Name));
  // Uses the same presence test as DeleteCmd::Run, so a plain namespace is reported as not being a
  // group rather than printed.
  if (!Label(ns, kGroupLabel)) return Fail(gofmt::Sprintf("namespace %q is not a group", Name));
  return printer.PrintObject(ns, kHeaders, ExtractGroupFields);
}

}  // namespace qo::cmd::group
