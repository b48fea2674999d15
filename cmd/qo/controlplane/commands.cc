/*
 * Creates, deletes, lists and fetches ControlPlane objects through the Kubernetes client that
 * SpaceClient carries. Each Run first settles the namespace with GroupNamespace, then makes one
 * request on kControlPlanes and either wraps the error or prints the result. List and get decode
 * the returned JSON into typed objects and share one row builder, ExtractSpaceFields, whose order
 * must match kControlPlaneHeaders. Create builds its object as plain JSON, and its Validate ties
 * an explicit version to the channel None.
 */
#include "cmd/qo/controlplane/commands.h"

#include "cmd/qo/cloudcmd/cloudcmd.h"
#include "lib/gofmt/sprintf.h"
#include "lib/json/record.h"
#include "lib/kube/errors.h"
#include "lib/semver/semver.h"

namespace qo::cmd::controlplane {

namespace {

// Group and version have to agree with the apiVersion that CreateCmd::Run writes into the object.
const kube::GroupVersionResource kControlPlanes{"spaces.morvane.io", "v1beta1", "controlplanes"};

constexpr const char* kGroupHelp =
    "The control plane group that the control plane is contained in. This defaults to the group specified in the "
    "current context";

}  // namespace

// Paired by position with the fields ExtractSpaceFields returns: a column added, removed or moved
// here needs the same change there.
const std::vector<std::string> kControlPlaneHeaders = {"GROUP",   "NAME",    "CROSSPLANE", "READY",
                                                       "HEALTHY", "MESSAGE", "AGE"};

std::vector<std::string> ExtractSpaceFields(const spaces::v1beta1::ControlPlane& ctp, const gofmt::Time& now) {
  std::string age;
  // An object without a creation timestamp gets an empty age instead of one computed from nothing.
  if (ctp.metadata.creation_timestamp.time) age = cloudcmd::Age(*ctp.metadata.creation_timestamp.time, now);
  return {ctp.metadata.namespace_,
          ctp.metadata.name,
          ctp.spec.crossplane.version.value_or(""),
          ctp.GetCondition("Ready").status,
          ctp.GetCondition("Healthy").status,
          ctp.status.message,
          age};
}

// With a client bound to "team-a", an empty group gives "team-a" and "team-b" is an error. With an
// unbound client, "team-b" is returned as it stands and an empty group falls back to the context's
// namespace.
Result<std::string> GroupNamespace(const std::string& group, const SpaceClient& space, const morvane::Context& mctx,
                                   bool all) {
  // Tested first, so that `all` cannot widen a bound client: it yields the bound group even when
  // another group is named along with it.
  if (!space.group.empty()) {
    if (all || group.empty() || group == space.group) return space.group;
    return Fail(gofmt::Sprintf("group %q lies outside the current context's group %q. Use 'qo ctx' to move to it",
                               group, space.group));
  }
  // `all` wins over a named group; the empty namespace makes the list span all groups.
  if (all) return std::string();
  if (!group.empty()) return group;
  return mctx.GetCurrentContextNamespace();
}

void CreateCmd::Describe(qo::cli::Schema<CreateCmd>& s) {
  s.Embed(&CreateCmd::requirement);
  s.Arg(&CreateCmd::Name, "name").Help("Name of control plane.");
  s.Flag(&CreateCmd::Group, "group").Short('g').Help(kGroupHelp);
  s.Flag(&CreateCmd::CrossplaneVersion, "crossplane-version")
      .Help("The version of Kevard Crossplane to use. The default depends on the selected auto-upgrade channel.");
  // Since the default is Stable, a user who pins a version also has to pass --channel None to get
  // through Validate.
  s.Flag(&CreateCmd::Channel, "channel")
      .Default("Stable")
      .Enum({"None", "Patch", "Stable", "Rapid"})
      .Help("The Crossplane auto-upgrade channel to use. Must be one of: None, Patch, Stable, Rapid");
  s.Flag(&CreateCmd::SecretName, "secret-name")
      .Help("The name of the control plane's secret. Defaults to 'kubeconfig-{control plane name}'. Only applicable "
            "for Space control planes.");
}

// No version is fine with any channel. `--crossplane-version 1.14.0` alone fails because the
// channel is then Stable; with `--channel None` it passes, while "v1.14.0" is still refused for
// its prefix.
Status CreateCmd::Validate() const {
  if (CrossplaneVersion.empty()) return Ok();
  if (Channel != "None") return Fail(gofmt::Sprintf("upgrade channel must be %q to specify a version", "None"));
  if (auto v = semver::Version::ParseStrict(CrossplaneVersion); !v) {
    return Fail(fmt::format("invalid Crossplane version specified: {}; do not prefix the version with a 'v'",
                            v.error().Message()));
  }
  return Ok();
}

Status CreateCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const SpaceClient& space,
                      morvane::Context& mctx) const {
  std::string ns = QO_TRY(GroupNamespace(Group, space, mctx));
  kube::Object obj = {{"apiVersion", "spaces.morvane.io/v1beta1"},
                      {"kind", "ControlPlane"},
                      {"metadata", {{"name", Name}, {"namespace", ns}}}};
  // Starts as an empty object because a default JSON value is null: with neither version nor
  // channel, spec.crossplane is {} and not null.
  kube::Object crossplane = kube::Object::object();
  // Empty settings are left out of the request and not sent as empty strings.
  if (!CrossplaneVersion.empty()) crossplane["version"] = CrossplaneVersion;
  if (!Channel.empty()) crossplane["autoUpgrade"] = {{"channel", Channel}};
  obj["spec"] = {{"crossplane", crossplane}};
  if (auto r = space.client.Create(ctx, kControlPlanes, ns, obj); !r) {
    return Fail(Wrap(r.error(), "error creating control plane"));
  }
  printer.Printfln("%s created", Name);
  return Ok();
}

void DeleteCmd::Describe(qo::cli::Schema<DeleteCmd>& s) {
  s.Embed(&DeleteCmd::requirement);
  s.Arg(&DeleteCmd::Name, "name").Predictor("ctps").Help("Name of control plane.");
  s.Flag(&DeleteCmd::Group, "group").Short('g').Help(kGroupHelp);
}

Status DeleteCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const SpaceClient& space,
                      morvane::Context& mctx) const {
  std::string ns = QO_TRY(GroupNamespace(Group, space, mctx));
  if (auto s = space.client.Delete(ctx, kControlPlanes, ns, Name); !s) {
    // A missing object gets a short message with its name; other failures keep the server's error
    // as the cause.
    if (kube::IsNotFound(s.error())) return Fail(gofmt::Sprintf("control plane %q not found", Name));
    return Fail(Wrap(s.error(), "error deleting control plane"));
  }
  printer.Printfln("%s deleted", Name);
  return Ok();
}

void ListCmd::Describe(qo::cli::Schema<ListCmd>& s) {
  s.Embed(&ListCmd::requirement);
  s.Flag(&ListCmd::AllGroups, "all-groups").Short('A').Default("false").Help("List control planes across all groups.");
  s.Flag(&ListCmd::Group, "group").Short('g').Help(kGroupHelp);
}

Status ListCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const SpaceClient& space,
                    morvane::Context& mctx) const {
  // AllGroups is passed on, so the namespace may come back empty here, which the other commands do
  // not ask for.
  std::string ns = QO_TRY(GroupNamespace(Group, space, mctx, AllGroups));
  auto list = space.client.List(ctx, kControlPlanes, ns);
  if (!list) return Fail(Wrap(list.error(), "error getting control planes"));
  auto decoded = json::FromJSON<spaces::v1beta1::ControlPlaneList>(*list);
  if (!decoded) return Fail(Wrap(decoded.error(), "error getting control planes"));
  // items is optional in the decoded list; an absent one is treated like an empty one and ends in
  // the same message.
  std::vector<spaces::v1beta1::ControlPlane> items = std::move(decoded->items).value_or(
      std::vector<spaces::v1beta1::ControlPlane>{});
  if (items.empty()) {
    printer.Println("No control planes found");
    return Ok();
  }
  // Read once, so that the ages of all rows are measured from the same instant.
  gofmt::Time now = gofmt::Now();
  return printer.PrintObject(items, kControlPlaneHeaders,
                             [&now](const spaces::v1beta1::ControlPlane& c) { return ExtractSpaceFields(c, now); });
}

void GetCmd::Describe(qo::cli::Schema<GetCmd>& s) {
  s.Embed(&GetCmd::requirement);
  s.Arg(&GetCmd::Name, "name").Predictor("ctps").Help("Name of control plane.");
  s.Flag(&GetCmd::Group, "group").Short('g').Help(kGroupHelp);
}

Status GetCmd::Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const SpaceClient& space,
                   morvane::Context& mctx) const {
  std::string ns = QO_TRY(GroupNamespace(Group, space, mctx));
  auto obj = space.client.Get(ctx, kControlPlanes, ns, Name);
  if (!obj) {
    if (kube::IsNotFound(obj.error())) return Fail(gofmt::Sprintf("control plane %q not found", Name));
    return Fail(Wrap(obj.error(), "error getting control plane"));
  }
  // A reply that does not decode is reported under the same text as a failed request.
  auto ctp = json::FromJSON<spaces::v1beta1::ControlPlane>(*obj);
  if (!ctp) return Fail(Wrap(ctp.error(), "error getting control plane"));
  gofmt::Time now = gofmt::Now();
  return printer.PrintObject(*ctp, kControlPlaneHeaders,
                             [&now](const spaces::v1beta1::ControlPlane& c) { return ExtractSpaceFields(c, now); });
}

}  // namespace qo::cmd::controlplane
