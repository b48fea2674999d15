/*
 * Declares the arguments and flags of `qo kvd` and its sub-commands. Install and upgrade check
 * their version argument in Validate, through the same CheckVersion, and the group's AfterApply
 * binds the install context its sub-commands work with.
 */
#include "cmd/qo/kvd/kvd.h"

namespace qo::cmd::kvd {

namespace {

// Both version texts spell the minimum out by hand, so a change of kMinVersion has to be carried
// over to them.
constexpr const char* kInstallVersionHelp =
    "KVD version to install. Should be >= 2.0.0-qo.0, use the helm chart to install kvd v1.";
constexpr const char* kUpgradeVersionHelp =
    "KVD version to upgrade. Should be >= 2.0.0-qo.0, use the helm chart to install kvd v1.";
constexpr const char* kUnstableHelp = "Allow installing unstable versions.";

// A version argument is checked only when it is given.
Status CheckVersion(const std::string& version) {
  // The argument is optional in both commands, and an empty string stands for one that was not
  // given.
  if (version.empty()) return Ok();
  return install::ValidateVersion(version, kMinVersion);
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

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Cmd(&Cmd::Install, "install").Help("Install KVD.");
  s.Cmd(&Cmd::Uninstall, "uninstall").Help("Uninstall KVD.");
  s.Cmd(&Cmd::Upgrade, "upgrade").Help("Upgrade KVD.");
  s.Cmd(&Cmd::WebUI, "web-ui").Help("Manage the KVD web UI.");
}

// Uses the binding shared with the other chart groups; a kubeconfig that cannot be loaded ends the
// command here with its own error.
Status Cmd::AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const {
  return BindInstallContext(ctx, mctx);
}

}  // namespace qo::cmd::kvd
