#include "cmd/qo/controlplane/connector/connector.h"

#include <fmt/format.h>

#include "lib/chart/release.h"
#include "sdk/service/tokens/tokens.h"
#include "sdk/service/userinfo/userinfo.h"

namespace qo::cmd::connector {

namespace {

constexpr const char* kNamespaceHelp = "Namespace in the control plane where the claims of the cluster will be stored.";
constexpr const char* kClusterNameHelp =
    "Name of the cluster connecting to the control plane. If not provided, the namespace argument value will be used.";
constexpr const char* kInstallationNamespaceHelp = "Kubernetes namespace for Lanyard. Default is kube-system.";

Result<std::unique_ptr<install::helm::Installer>> NewLanyardManager(const morvane::Context& mctx,
                                                                    const std::string& ns,
                                                                    const std::optional<std::string>& bundle) {
  auto rest = QO_TRY(mctx.GetKubeconfig());
  std::vector<install::helm::InstallerOption> opts;
  if (bundle) opts.push_back(install::helm::WithChart(*bundle));
  opts.push_back(install::helm::Wait());
  return install::helm::NewInstaller(rest, kChart, ns, kChartRepo, opts);
}

// A JSON value in its default text form: a text as itself.
std::string Text(const json::Value& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

void InstallCmd::Describe(qo::cli::Schema<InstallCmd>& s) {
  s.Arg(&InstallCmd::name, "name").Predictor("ctps").Help("Name of control plane.");
  s.Arg(&InstallCmd::namespace_, "namespace").Help(kNamespaceHelp);
  s.Embed(&InstallCmd::params);
  s.Flag(&InstallCmd::token, "token").Help("API token used to authenticate. If not provided, a new token will be created.");
  s.Flag(&InstallCmd::cluster_name, "cluster-name").Help(kClusterNameHelp);
  s.Flag(&InstallCmd::installation_namespace, "installation-namespace")
      .Short('n')
      .EnvUnprefixed({"LANYARD_NAMESPACE"})
      .Default("kube-system")
      .Help(kInstallationNamespaceHelp);
  s.Flag(&InstallCmd::control_plane_secret, "control-plane-secret")
      .Help("Name of the secret that contains the kubeconfig for a control plane.");
}

Status InstallCmd::AfterApply(const morvane::Context& mctx) {
  if (cluster_name.empty()) cluster_name = namespace_;
  manager = QO_TRY(NewLanyardManager(mctx, installation_namespace, params.bundle));
  auto values = QO_TRY(install::LoadParameters(install::Values::object(), params.file));
  parser = std::make_unique<install::Parser>(std::move(values), params.set);
  cloud = mctx.BuildSDKConfig();
  account = mctx.Organization;
  host = fmt::format("{}://{}", std::string(mctx.ProxyEndpoint.scheme()),
                     std::string(mctx.ProxyEndpoint.encoded_host_and_port()));
  return Ok();
}

Result<Token> InstallCmd::GetToken(qoterm::Printer& printer, const sdk::Config& cfg) const {
  if (!token.empty()) return Token{.jwt = token};
  // The cloud calls are not cut short by an interrupt: a token made is
  // always known to the caller, which removes it when the install fails.
  const ctx::Ctx& bg = ctx::Background();
  auto self = sdk::userinfo::NewClient(cfg).Get(bg);
  if (!self) return Fail(Wrap(self.error(), "failed to get account details"));
  printer.Printfln("Creating an API token for the user %s. This token will be used to authenticate the cluster.",
                   self->user.username);
  sdk::tokens::TokenCreateParameters create;
  create.attributes.name = cluster_name;
  create.relationships.owner.data.type = std::string(sdk::tokens::kTokenOwnerUser);
  create.relationships.owner.data.id = std::to_string(self->user.id);
  auto created = sdk::tokens::Client(cfg).Create(bg, create);
  if (!created) return Fail(Wrap(created.error(), "failed to create token"));
  printer.Printfln("Created a token named %s.", cluster_name);
  auto jwt = created->data.meta.find("jwt");
  return Token{.jwt = jwt == created->data.meta.end() ? std::string() : Text(jwt->second),
               .created_id = created->data.id};
}

Status InstallCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  manager->ctx = ctx;
  // An existing release ends the install before a token is made for it.
  if (auto current = manager->GetCurrentVersion(); current) {
    return Fail("chart already installed with version " + *current);
  } else if (!chart::IsReleaseNotFound(current.error())) {
    return Fail(Wrap(current.error(), "could not verify that chart is not already installed"));
  }

  const sdk::Config& cfg = *cloud;
  auto tok = GetToken(printer, cfg);
  if (!tok) return Fail(Wrap(tok.error(), "failed to get token"));
  auto install = [&]() -> Status {
    auto values = parser->Parse();
    if (!values) return Fail(Wrap(values.error(), "unable to parse install parameters"));
    install::Values mcp = {
        {"account", account}, {"name", name}, {"namespace", namespace_}, {"host", host}, {"token", tok->jwt}};
    if (!control_plane_secret.empty()) mcp["secret"] = {{"name", control_plane_secret}, {"provision", false}};
    (*values)["mcp"] = std::move(mcp);
    printer.Printfln("Installing %s into namespace %s. This may take a few minutes.", kChart, installation_namespace);
    return manager->Install(kVersion, *values, {});
  };
  if (auto st = install(); !st) {
    if (!tok->created_id.empty()) {
      if (auto del = sdk::tokens::Client(cfg).Delete(ctx::Background(), tok->created_id); !del) {
        printer.PrintWarning(fmt::format("failed to delete the token {} made for this install: {}", cluster_name,
                                         del.error().Message()));
      }
    }
    return st;
  }
  QO_TRY(manager->GetCurrentVersion());
  printer.Printfln("Connected to the control plane %s.", name);
  printer.Printfln("See available APIs with the following command: \n\n$ kubectl api-resources");
  return Ok();
}

void UninstallCmd::Describe(qo::cli::Schema<UninstallCmd>& s) {
  s.Arg(&UninstallCmd::namespace_, "namespace").Help(kNamespaceHelp);
  s.Flag(&UninstallCmd::cluster_name, "cluster-name").Help(kClusterNameHelp);
  s.Flag(&UninstallCmd::installation_namespace, "installation-namespace")
      .Short('n')
      .EnvUnprefixed({"LANYARD_NAMESPACE"})
      .Default("kube-system")
      .Help(kInstallationNamespaceHelp);
}

Status UninstallCmd::AfterApply(const morvane::Context& mctx) {
  if (cluster_name.empty()) cluster_name = namespace_;
  manager = QO_TRY(NewLanyardManager(mctx, installation_namespace, std::nullopt));
  return Ok();
}

Status UninstallCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  manager->ctx = ctx;
  QO_TRY(manager->Uninstall());
  printer.Printfln("Lanyard uninstalled");
  return Ok();
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirement);
  s.Cmd(&Cmd::Install, "install").Help("Install lanyard into an App Cluster.");
  s.Cmd(&Cmd::Uninstall, "uninstall").Help("Uninstall lanyard from an App Cluster.");
}

Status Cmd::BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const {
  return feature::HideMaturity(element, maturity);
}

}  // namespace qo::cmd::connector
