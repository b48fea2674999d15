/*
 * Turns the parsed `qo kvd` flags into chart operations in two steps. DoAfterApply takes the bound
 * install context, collects the manager options and values, and leaves a chartcmd::Work in the
 * command's type-erased `work`. DoRun gets it back through chartcmd::WorkOf and applies it, so it
 * needs a DoAfterApply that succeeded. Install and upgrade build the work here, while uninstall
 * gets it from chartcmd.
 */
#include <fmt/format.h>

#include "cmd/qo/chartcmd/chartcmd.h"
#include "cmd/qo/kvd/kvd.h"
#include "internal/install/helm/installer.h"
#include "internal/kvd/versions.h"

namespace qo::cmd::kvd {

Status InstallCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context&) {
  const install::Context* ictx = QO_TRY(BoundInstallContext(pctx));
  auto w = std::make_shared<chartcmd::Work>();
  auto opts = chartcmd::BundleOptions(params.bundle);
  opts.push_back(install::helm::Wait());
  opts.push_back(install::helm::CreateNamespace(true));
  opts.push_back(install::helm::WithVersionFilter(chartcmd::KVDVersionFilter(unstable)));
  w->manager = QO_TRY(install::helm::NewInstaller(ictx->kubeconfig, kChart, kNamespace,
                                                  ::qo::kvd::ChartRepoURL().String(), opts));
  // The two flags are sent even when unset, so a plain install passes webui.enabled=true and
  // rbac.clusterAdmin=false as defaults that `params` can override.
  QO_TRY(w->LoadValues({{"webui", {{"enabled", !disable_web_ui}}}, {"rbac", {{"clusterAdmin", cluster_admin}}}},
                       params));
  work = w;
  return Ok();
}

Status InstallCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context&, morvane::Context&, logging::Logger&,
                         qoterm::Printer& printer) {
  // Apply returns the version it put in place. With a bundle that is the bundle's own, which can
  // differ from `version`.
  auto installed = QO_TRY(
      chartcmd::Apply(ctx, chartcmd::WorkOf(work), printer, "Installing KVD", chartcmd::Change::kInstall, version));
  printer.PrintSuccess(fmt::format("KVD {} installed", installed));
  return Ok();
}

Status UpgradeCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context&) {
  const install::Context* ictx = QO_TRY(BoundInstallContext(pctx));
  auto w = std::make_shared<chartcmd::Work>();
  auto opts = chartcmd::BundleOptions(params.bundle);
  opts.push_back(install::helm::RollbackOnError(rollback));
  opts.push_back(install::helm::Force(force));
  opts.push_back(install::helm::Wait());
  opts.push_back(install::helm::CreateNamespace(true));
  opts.push_back(install::helm::WithVersionFilter(chartcmd::KVDVersionFilter(unstable)));
  w->manager = QO_TRY(install::helm::NewInstaller(ictx->kubeconfig, kChart, kNamespace,
                                                  ::qo::kvd::ChartRepoURL().String(), opts));
  // Unlike install, the base is an empty object: upgrade sends just the values given in `params`
  // and no defaults of its own.
  QO_TRY(w->LoadValues(install::Values::object(), params));
  work = w;
  return Ok();
}

Status UpgradeCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context&, morvane::Context&, logging::Logger&,
                         qoterm::Printer& printer) {
  auto installed = QO_TRY(
      chartcmd::Apply(ctx, chartcmd::WorkOf(work), printer, "Upgrading KVD", chartcmd::Change::kUpgrade, version));
  printer.PrintSuccess(fmt::format("KVD upgraded to {}", installed));
  return Ok();
}

Status UninstallCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context&) {
  const install::Context* ictx = QO_TRY(BoundInstallContext(pctx));
  work = QO_TRY(chartcmd::UninstallWork(ictx->kubeconfig, kChart, kNamespace));
  return Ok();
}

Status UninstallCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context&, morvane::Context&, logging::Logger&,
                           qoterm::Printer& printer) {
  QO_TRY(chartcmd::Uninstall(ctx, chartcmd::WorkOf(work)));
  printer.Println("KVD uninstalled");
  return Ok();
}

void InstallRun() {
  rendercmd::InstallProgramHooks<InstallCmd>();
  rendercmd::InstallProgramHooks<UpgradeCmd>();
  rendercmd::InstallProgramHooks<UninstallCmd>();
  // Covers the web-ui subcommands too, so a program that calls this needs no separate call for
  // them.
  webui::InstallRun();
}

}  // namespace qo::cmd::kvd
