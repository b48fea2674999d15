#include <fmt/format.h>

#include "cmd/qo/kvd/kvd.h"
#include "internal/install/helm/installer.h"
#include "internal/kvd/versions.h"

namespace qo::cmd::kvd {

namespace {

// What the after-apply hook builds for Run.
struct Work {
  std::unique_ptr<install::helm::Installer> manager;
  std::unique_ptr<install::ParameterParser> parser;
};

install::helm::VersionFilter Filter(bool unstable) {
  return unstable ? install::helm::VersionFilter(::qo::kvd::UnstableVersionFilter)
                  : install::helm::VersionFilter(::qo::kvd::StableVersionFilter);
}

std::vector<install::helm::InstallerOption> WithBundle(const std::optional<std::string>& bundle) {
  std::vector<install::helm::InstallerOption> opts;
  if (bundle) opts.push_back(install::helm::WithChart(*bundle));
  return opts;
}

Work& WorkOf(const std::shared_ptr<void>& work) { return *static_cast<Work*>(work.get()); }

}  // namespace

Status InstallCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context&) {
  const install::Context* ictx = QO_TRY(BoundInstallContext(pctx));
  auto w = std::make_shared<Work>();
  auto opts = WithBundle(params.bundle);
  opts.push_back(install::helm::Wait());
  opts.push_back(install::helm::CreateNamespace(true));
  opts.push_back(install::helm::WithVersionFilter(Filter(unstable)));
  w->manager = QO_TRY(install::helm::NewInstaller(ictx->kubeconfig, kChart, kNamespace,
                                                  ::qo::kvd::ChartRepoURL().String(), opts));
  install::Values defaults = {{"webui", {{"enabled", !disable_web_ui}}}, {"rbac", {{"clusterAdmin", cluster_admin}}}};
  auto values = QO_TRY(install::LoadParameters(std::move(defaults), params.file));
  w->parser = std::make_unique<install::Parser>(std::move(values), params.set);
  work = w;
  return Ok();
}

Status InstallCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context&, morvane::Context&, logging::Logger&,
                         qoterm::Printer& printer) {
  Work& w = WorkOf(work);
  w.manager->ctx = ctx;
  QO_TRY(printer.WrapWithSuccessSpinner("Installing KVD", [&]() -> Status {
    auto values = w.parser->Parse();
    if (!values) return Fail(Wrap(values.error(), "unable to parse install parameters"));
    return w.manager->Install(version, *values, {});
  }));
  auto installed = QO_TRY(w.manager->GetCurrentVersion());
  printer.PrintSuccess(fmt::format("KVD {} installed", installed));
  return Ok();
}

Status UpgradeCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context&) {
  const install::Context* ictx = QO_TRY(BoundInstallContext(pctx));
  auto w = std::make_shared<Work>();
  auto opts = WithBundle(params.bundle);
  opts.push_back(install::helm::RollbackOnError(rollback));
  opts.push_back(install::helm::Force(force));
  opts.push_back(install::helm::Wait());
  opts.push_back(install::helm::CreateNamespace(true));
  opts.push_back(install::helm::WithVersionFilter(Filter(unstable)));
  w->manager = QO_TRY(install::helm::NewInstaller(ictx->kubeconfig, kChart, kNamespace,
                                                  ::qo::kvd::ChartRepoURL().String(), opts));
  auto values = QO_TRY(install::LoadParameters(install::Values::object(), params.file));
  w->parser = std::make_unique<install::Parser>(std::move(values), params.set);
  work = w;
  return Ok();
}

Status UpgradeCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context&, morvane::Context&, logging::Logger&,
                         qoterm::Printer& printer) {
  Work& w = WorkOf(work);
  w.manager->ctx = ctx;
  QO_TRY(printer.WrapWithSuccessSpinner("Upgrading KVD", [&]() -> Status {
    auto values = w.parser->Parse();
    if (!values) return Fail(Wrap(values.error(), "unable to parse upgrade parameters"));
    return w.manager->Upgrade(version, *values, {});
  }));
  auto installed = QO_TRY(w.manager->GetCurrentVersion());
  printer.PrintSuccess(fmt::format("KVD upgraded to {}", installed));
  return Ok();
}

Status UninstallCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context&) {
  const install::Context* ictx = QO_TRY(BoundInstallContext(pctx));
  auto w = std::make_shared<Work>();
  w->manager = QO_TRY(install::helm::NewInstaller(ictx->kubeconfig, kChart, kNamespace, "", {install::helm::Wait()}));
  work = w;
  return Ok();
}

Status UninstallCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context&, morvane::Context&, logging::Logger&,
                           qoterm::Printer& printer) {
  Work& w = WorkOf(work);
  w.manager->ctx = ctx;
  QO_TRY(w.manager->Uninstall());
  printer.Println("KVD uninstalled");
  return Ok();
}

void InstallRun() {
  rendercmd::InstallProgramHooks<InstallCmd>();
  rendercmd::InstallProgramHooks<UpgradeCmd>();
  rendercmd::InstallProgramHooks<UninstallCmd>();
  webui::InstallRun();
}

}  // namespace qo::cmd::kvd
