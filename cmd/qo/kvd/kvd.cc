#include "cmd/qo/kvd/kvd.h"

#include <fmt/format.h>

#include "internal/kvd/versions.h"

namespace qo::cmd::kvd {

namespace {

constexpr const char* kInstallVersionHelp =
    "KVD version to install. Should be >= 2.0.0-qo.0, use the helm chart to install kvd v1.";
constexpr const char* kUpgradeVersionHelp =
    "KVD version to upgrade. Should be >= 2.0.0-qo.0, use the helm chart to install kvd v1.";
constexpr const char* kUnstableHelp = "Allow installing unstable versions.";

install::helm::VersionFilter Filter(bool unstable) {
  return unstable ? install::helm::VersionFilter(::qo::kvd::UnstableVersionFilter)
                  : install::helm::VersionFilter(::qo::kvd::StableVersionFilter);
}

// A version argument is checked only when it is given.
Status CheckVersion(const std::string& version) {
  if (version.empty()) return Ok();
  return install::ValidateVersion(version, kMinVersion);
}

std::vector<install::helm::InstallerOption> WithBundle(const std::optional<std::string>& bundle) {
  std::vector<install::helm::InstallerOption> opts;
  if (bundle) opts.push_back(install::helm::WithChart(*bundle));
  return opts;
}

}  // namespace

void InstallCmd::Describe(qo::cli::Schema<InstallCmd>& s) {
  s.Embed(&InstallCmd::params);
  s.Arg(&InstallCmd::version, "version").Optional().Help(kInstallVersionHelp);
  s.Flag(&InstallCmd::unstable, "unstable").Default("false").Help(kUnstableHelp);
  s.Flag(&InstallCmd::disable_web_ui, "disable-web-ui").Default("false").Help("Disable the KVD web UI.");
  s.Flag(&InstallCmd::cluster_admin, "cluster-admin")
      .Default("false")
      .Help("Install KVD with cluster admin permissions. NOT FOR PRODUCTION PURPOSES.");
}

Status InstallCmd::Validate() const { return CheckVersion(version); }

Status InstallCmd::AfterApply(const install::Context& ictx) {
  auto opts = WithBundle(params.bundle);
  opts.push_back(install::helm::Wait());
  opts.push_back(install::helm::CreateNamespace(true));
  opts.push_back(install::helm::WithVersionFilter(Filter(unstable)));
  manager = QO_TRY(install::helm::NewInstaller(ictx.kubeconfig, kChart, kNamespace,
                                               ::qo::kvd::ChartRepoURL().String(), opts));
  install::Values defaults = {{"webui", {{"enabled", !disable_web_ui}}}, {"rbac", {{"clusterAdmin", cluster_admin}}}};
  auto values = QO_TRY(install::LoadParameters(std::move(defaults), params.file));
  parser = std::make_unique<install::Parser>(std::move(values), params.set);
  return Ok();
}

Status InstallCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  manager->ctx = ctx;
  QO_TRY(printer.WrapWithSuccessSpinner("Installing KVD", [&]() -> Status {
    auto values = parser->Parse();
    if (!values) return Fail(Wrap(values.error(), "unable to parse install parameters"));
    return manager->Install(version, *values, {});
  }));
  auto installed = QO_TRY(manager->GetCurrentVersion());
  printer.PrintSuccess(fmt::format("KVD {} installed", installed));
  return Ok();
}

void UpgradeCmd::Describe(qo::cli::Schema<UpgradeCmd>& s) {
  s.Embed(&UpgradeCmd::params);
  s.Arg(&UpgradeCmd::version, "version").Optional().Help(kUpgradeVersionHelp);
  s.Flag(&UpgradeCmd::rollback, "rollback")
      .Default("false")
      .Help("Rollback to previously installed version on failed upgrade.");
  s.Flag(&UpgradeCmd::force, "force").Default("false").Help("Force upgrade even if versions are incompatible.");
  s.Flag(&UpgradeCmd::unstable, "unstable").Default("false").Help(kUnstableHelp);
}

Status UpgradeCmd::Validate() const { return CheckVersion(version); }

Status UpgradeCmd::AfterApply(const install::Context& ictx) {
  auto opts = WithBundle(params.bundle);
  opts.push_back(install::helm::RollbackOnError(rollback));
  opts.push_back(install::helm::Force(force));
  opts.push_back(install::helm::Wait());
  opts.push_back(install::helm::CreateNamespace(true));
  opts.push_back(install::helm::WithVersionFilter(Filter(unstable)));
  manager = QO_TRY(install::helm::NewInstaller(ictx.kubeconfig, kChart, kNamespace,
                                               ::qo::kvd::ChartRepoURL().String(), opts));
  auto values = QO_TRY(install::LoadParameters(install::Values::object(), params.file));
  parser = std::make_unique<install::Parser>(std::move(values), params.set);
  return Ok();
}

Status UpgradeCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  manager->ctx = ctx;
  QO_TRY(printer.WrapWithSuccessSpinner("Upgrading KVD", [&]() -> Status {
    auto values = parser->Parse();
    if (!values) return Fail(Wrap(values.error(), "unable to parse upgrade parameters"));
    return manager->Upgrade(version, *values, {});
  }));
  auto installed = QO_TRY(manager->GetCurrentVersion());
  printer.PrintSuccess(fmt::format("KVD upgraded to {}", installed));
  return Ok();
}

Status UninstallCmd::AfterApply(const install::Context& ictx) {
  manager = QO_TRY(install::helm::NewInstaller(ictx.kubeconfig, kChart, kNamespace, "", {install::helm::Wait()}));
  return Ok();
}

Status UninstallCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  manager->ctx = ctx;
  QO_TRY(manager->Uninstall());
  printer.Println("KVD uninstalled");
  return Ok();
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Cmd(&Cmd::Install, "install").Help("Install KVD.");
  s.Cmd(&Cmd::Uninstall, "uninstall").Help("Uninstall KVD.");
  s.Cmd(&Cmd::Upgrade, "upgrade").Help("Upgrade KVD.");
  s.Cmd(&Cmd::WebUI, "web-ui").Help("Manage the KVD web UI.");
}

Status Cmd::AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const {
  return BindInstallContext(ctx, mctx);
}

}  // namespace qo::cmd::kvd
