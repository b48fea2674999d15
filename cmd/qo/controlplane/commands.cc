#include "cmd/qo/controlplane/commands.h"

#include "cmd/qo/cloudcmd/cloudcmd.h"
#include "lib/gofmt/sprintf.h"
#include "lib/json/record.h"
#include "lib/kube/errors.h"
#include "lib/semver/semver.h"

namespace qo::cmd::controlplane {

namespace {

const kube::GroupVersionResource kControlPlanes{"spaces.morvane.io", "v1beta1", "controlplanes"};

constexpr const char* kGroupHelp =
    "The control plane group that the control plane is contained in. This defaults to the group specified in the "
    "current context";

}  // namespace

const std::vector<std::string> kControlPlaneHeaders = {"GROUP",   "NAME",    "CROSSPLANE", "READY",
                                                       "HEALTHY", "MESSAGE", "AGE"};

std::vector<std::string> extractSpaceFields(const spaces::v1beta1::ControlPlane& ctp, const gofmt::Time& now) {
  std::string age;
  if (ctp.metadata.creation_timestamp.time) age = cloudcmd::Age(*ctp.metadata.creation_timestamp.time, now);
  return {ctp.metadata.namespace_,
          ctp.metadata.name,
          ctp.spec.crossplane.version.value_or(""),
          ctp.GetCondition("Ready").status,
          ctp.GetCondition("Healthy").status,
          ctp.status.message,
          age};
}

Result<std::string> GroupNamespace(const std::string& group, const SpaceClient& space, const morvane::Context& mctx,
                                   bool all) {
  if (!space.group.empty()) {
    if (all || group.empty() || group == space.group) return space.group;
    return Fail(gofmt::Sprintf("group %q lies outside the current context's group %q. Use 'qo ctx' to move to it",
                               group, space.group));
  }
  if (all) return std::string();
  if (!group.empty()) return group;
  return mctx.GetCurrentContextNamespace();
}

void createCmd::Describe(qo::cli::Schema<createCmd>& s) {
  s.Embed(&createCmd::requirement);
  s.Arg(&createCmd::Name, "name").Help("Name of control plane.");
  s.Flag(&createCmd::Group, "group").Short('g').Help(kGroupHelp);
  s.Flag(&createCmd::CrossplaneVersion, "crossplane-version")
      .Help("The version of Kevard Crossplane to use. The default depends on the selected auto-upgrade channel.");
  s.Flag(&createCmd::Channel, "channel")
      .Default("Stable")
      .Enum({"None", "Patch", "Stable", "Rapid"})
      .Help("The Crossplane auto-upgrade channel to use. Must be one of: None, Patch, Stable, Rapid");
  s.Flag(&createCmd::SecretName, "secret-name")
      .Help("The name of the control plane's secret. Defaults to 'kubeconfig-{control plane name}'. Only applicable "
            "for Space control planes.");
}

Status createCmd::Validate() const {
  if (CrossplaneVersion.empty()) return Ok();
  if (Channel != "None") return Fail(gofmt::Sprintf("upgrade channel must be %q to specify a version", "None"));
  if (auto v = semver::Version::ParseStrict(CrossplaneVersion); !v) {
    return Fail(fmt::format("invalid Crossplane version specified: {}; do not prefix the version with a 'v'",
                            v.error().Message()));
  }
  return Ok();
}

Status createCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const SpaceClient& space,
                      morvane::Context& mctx) const {
  std::string ns = QO_TRY(GroupNamespace(Group, space, mctx));
  kube::Object obj = {{"apiVersion", "spaces.morvane.io/v1beta1"},
                      {"kind", "ControlPlane"},
                      {"metadata", {{"name", Name}, {"namespace", ns}}}};
  kube::Object crossplane = kube::Object::object();
  if (!CrossplaneVersion.empty()) crossplane["version"] = CrossplaneVersion;
  if (!Channel.empty()) crossplane["autoUpgrade"] = {{"channel", Channel}};
  obj["spec"] = {{"crossplane", crossplane}};
  if (auto r = space.client.Create(ctx, kControlPlanes, ns, obj); !r) {
    return Fail(Wrap(r.error(), "error creating control plane"));
  }
  printer.Printfln("%s created", Name);
  return Ok();
}

void deleteCmd::Describe(qo::cli::Schema<deleteCmd>& s) {
  s.Embed(&deleteCmd::requirement);
  s.Arg(&deleteCmd::Name, "name").Predictor("ctps").Help("Name of control plane.");
  s.Flag(&deleteCmd::Group, "group").Short('g').Help(kGroupHelp);
}

Status deleteCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const SpaceClient& space,
                      morvane::Context& mctx) const {
  std::string ns = QO_TRY(GroupNamespace(Group, space, mctx));
  if (auto s = space.client.Delete(ctx, kControlPlanes, ns, Name); !s) {
    if (kube::IsNotFound(s.error())) return Fail(gofmt::Sprintf("control plane %q not found", Name));
    return Fail(Wrap(s.error(), "error deleting control plane"));
  }
  printer.Printfln("%s deleted", Name);
  return Ok();
}

void listCmd::Describe(qo::cli::Schema<listCmd>& s) {
  s.Embed(&listCmd::requirement);
  s.Flag(&listCmd::AllGroups, "all-groups").Short('A').Default("false").Help("List control planes across all groups.");
  s.Flag(&listCmd::Group, "group").Short('g').Help(kGroupHelp);
}

Status listCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const SpaceClient& space,
                    morvane::Context& mctx) const {
  std::string ns = QO_TRY(GroupNamespace(Group, space, mctx, AllGroups));
  auto list = space.client.List(ctx, kControlPlanes, ns);
  if (!list) return Fail(Wrap(list.error(), "error getting control planes"));
  auto decoded = json::FromJSON<spaces::v1beta1::ControlPlaneList>(*list);
  if (!decoded) return Fail(Wrap(decoded.error(), "error getting control planes"));
  std::vector<spaces::v1beta1::ControlPlane> items = std::move(decoded->items).value_or(
      std::vector<spaces::v1beta1::ControlPlane>{});
  if (items.empty()) {
    printer.Println("No control planes found");
    return Ok();
  }
  gofmt::Time now = gofmt::Now();
  return printer.PrintObject(items, kControlPlaneHeaders,
                             [&now](const spaces::v1beta1::ControlPlane& c) { return extractSpaceFields(c, now); });
}

void getCmd::Describe(qo::cli::Schema<getCmd>& s) {
  s.Embed(&getCmd::requirement);
  s.Arg(&getCmd::Name, "name").Predictor("ctps").Help("Name of control plane.");
  s.Flag(&getCmd::Group, "group").Short('g').Help(kGroupHelp);
}

Status getCmd::Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const SpaceClient& space,
                   morvane::Context& mctx) const {
  std::string ns = QO_TRY(GroupNamespace(Group, space, mctx));
  auto obj = space.client.Get(ctx, kControlPlanes, ns, Name);
  if (!obj) {
    if (kube::IsNotFound(obj.error())) return Fail(gofmt::Sprintf("control plane %q not found", Name));
    return Fail(Wrap(obj.error(), "error getting control plane"));
  }
  auto ctp = json::FromJSON<spaces::v1beta1::ControlPlane>(*obj);
  if (!ctp) return Fail(Wrap(ctp.error(), "error getting control plane"));
  gofmt::Time now = gofmt::Now();
  return printer.PrintObject(*ctp, kControlPlaneHeaders,
                             [&now](const spaces::v1beta1::ControlPlane& c) { return extractSpaceFields(c, now); });
}

}  // namespace qo::cmd::controlplane
