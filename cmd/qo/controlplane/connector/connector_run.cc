/*
 * Carries out the two connector commands in two phases joined by the type-erased `work` pointer.
 * DoAfterApply builds a chart manager for the installation namespace and stores it there, and
 * DoRun takes it out again and acts on the cluster. For an install the first phase also captures
 * the cloud configuration, the organization and the proxy host, so DoRun needs nothing from the
 * Context. DoRun then looks for a release, gets a token and installs the chart, in that order,
 * because its cleanup depends on knowing whether this run made the token.
 */
#include "cmd/qo/controlplane/connector/connector.h"

#include <optional>

#include <fmt/format.h>

#include "cmd/qo/chartcmd/chartcmd.h"
#include "internal/install/helm/installer.h"
#include "lib/chart/release.h"
#include "sdk/service/tokens/tokens.h"
#include "sdk/service/userinfo/userinfo.h"

namespace qo::cmd::connector {

namespace {

// Install and uninstall both come through here, so they address the same chart name and repository
// and differ only in namespace and bundle. Uninstall passes nullopt for the bundle.
Result<std::unique_ptr<install::helm::Installer>> NewLanyardManager(const morvane::Context& mctx,
                                                                    const std::string& ns,
                                                                    const std::optional<std::string>& bundle) {
  auto rest = QO_TRY(mctx.GetKubeconfig());
  auto opts = chartcmd::BundleOptions(bundle);
  opts.push_back(install::helm::Wait());
  return install::helm::NewInstaller(rest, kChart, ns, kChartRepo, opts);
}

// What the install's after-apply hook builds for Run: the manager, the
// values, and what the install takes from the Context (the cloud API
// configuration, the organization and the proxy endpoint's
// "scheme://host").
struct Work : chartcmd::Work {
  // Empty until DoAfterApply fills it. DoRun dereferences it without a check, so the hook has to
  // run first.
  std::optional<sdk::Config> cloud;
  std::string account;
  std::string host;
};

// A JSON value in its default text form: a text as itself.
std::string Text(const json::Value& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

Status InstallCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context& mctx) {
  pctx.Bind(std::make_shared<logging::Logger>(mctx.Log));
  // This default also names the token: `install my-ctp claims` without --cluster-name makes a
  // token called "claims".
  if (cluster_name.empty()) cluster_name = namespace_;
  auto w = std::make_shared<Work>();
  w->manager = QO_TRY(NewLanyardManager(mctx, installation_namespace, params.bundle));
  // Values that cannot be loaded end the command here, before any token exists.
  QO_TRY(w->LoadValues(install::Values::object(), params));
  w->cloud = mctx.BuildSDKConfig();
  w->account = mctx.Organization;
  w->host = fmt::format("{}://{}", std::string(mctx.ProxyEndpoint.scheme()),
                        std::string(mctx.ProxyEndpoint.encoded_host_and_port()));
  work = w;
  return Ok();
}

// A token given by flag comes back with an empty created_id, which tells DoRun that there is
// nothing to delete after a failure.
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
  // The API takes the owner's id as text, so the number 42 is sent as "42".
  create.relationships.owner.data.id = std::to_string(self->user.id);
  auto created = sdk::tokens::Client(cfg).Create(bg, create);
  if (!created) return Fail(Wrap(created.error(), "failed to create token"));
  printer.Printfln("Created a token named %s.", cluster_name);
  auto jwt = created->data.meta.find("jwt");
  return Token{.jwt = jwt == created->data.meta.end() ? std::string() : Text(jwt->second),
               .created_id = created->data.id};
}

Status InstallCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context&, morvane::Context&, logging::Logger&,
                         qoterm::Printer& printer) {
  // The type named here must be the one DoAfterApply stored, since a shared_ptr<void> keeps no
  // type to check against.
  Work& w = chartcmd::WorkOf<Work>(work);
  auto& manager = w.manager;
  auto& parser = w.parser;
  const std::string& account = w.account;
  const std::string& host = w.host;
  // The manager was built before the run's context existed, so it gets the context here, ahead of
  // its first call.
  manager->ctx = ctx;
  // An existing release ends the install before a token is made for it.
  if (auto current = manager->GetCurrentVersion(); current) {
    return Fail("chart already installed with version " + *current);
  } else if (!chart::IsReleaseNotFound(current.error())) {
    // Only a "release not found" error lets the install go on. After any other error it is unknown
    // whether a release exists, so the command stops without making a token.
    return Fail(Wrap(current.error(), "could not verify that chart is not already installed"));
  }

  const sdk::Config& cfg = *w.cloud;
  auto tok = GetToken(printer, cfg);
  if (!tok) return Fail(Wrap(tok.error(), "failed to get token"));
  // Parsing and installing share one status, so a failure in either reaches the token cleanup
  // below.
  auto install = [&]() -> Status {
    auto values = parser->Parse();
    if (!values) return Fail(Wrap(values.error(), "unable to parse install parameters"));
    // This map replaces the user's whole `mcp` value: an mcp.host from a values file is dropped,
    // while other keys such as replicas stay.
    install::Values mcp = {
        {"account", account}, {"name", name}, {"namespace", namespace_}, {"host", host}, {"token", tok->jwt}};
    if (!control_plane_secret.empty()) mcp["secret"] = {{"name", control_plane_secret}, {"provision", false}};
    (*values)["mcp"] = std::move(mcp);
    printer.Printfln("Installing %s into namespace %s. This may take a few minutes.", kChart, installation_namespace);
    return manager->Install(kVersion, *values, {});
  };
  if (auto st = install(); !st) {
    if (!tok->created_id.empty()) {
      // The background context lets the cleanup run even when an interrupt has cancelled ctx. A
      // failed deletion is only a warning, so the caller still gets the install's own error.
      if (auto del = sdk::tokens::Client(cfg).Delete(ctx::Background(), tok->created_id); !del) {
        printer.PrintWarning(fmt::format("failed to delete the token {} made for this install: {}", cluster_name,
                                         del.error().Message()));
      }
    }
    return st;
  }
  // Reads the release back, so that the success lines appear only when it can be found.
  QO_TRY(manager->GetCurrentVersion());
  printer.Printfln("Connected to the control plane %s.", name);
  printer.Printfln("See available APIs with the following command: \n\n$ kubectl api-resources");
  return Ok();
}

Status UninstallCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context& mctx) {
  pctx.Bind(std::make_shared<logging::Logger>(mctx.Log));
  if (cluster_name.empty()) cluster_name = namespace_;
  // The base Work is enough here, because an uninstall needs the manager but no cloud settings or
  // values.
  auto w = std::make_shared<chartcmd::Work>();
  w->manager = QO_TRY(NewLanyardManager(mctx, installation_namespace, std::nullopt));
  work = w;
  return Ok();
}

Status UninstallCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context&, morvane::Context&, logging::Logger&,
                           qoterm::Printer& printer) {
  QO_TRY(chartcmd::Uninstall(ctx, chartcmd::WorkOf(work)));
  printer.Printfln("Lanyard uninstalled");
  return Ok();
}

void InstallRun() {
  rendercmd::InstallProgramHooks<InstallCmd>();
  rendercmd::InstallProgramHooks<UninstallCmd>();
}

}  // namespace qo::cmd::connector
