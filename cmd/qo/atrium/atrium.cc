/*
 * Declares the flags and subcommands of `qo alpha atrium` and checks the requested version; the
 * cluster work is done by the hooks in atrium_run.cc.
 */
#include "cmd/qo/atrium/atrium.h"

#include "cmd/qo/kvd/bind.h"

namespace qo::cmd::atrium {

void InstallCmd::Describe(qo::cli::Schema<InstallCmd>& s) {
  s.Embed(&InstallCmd::params);
  s.Flag(&InstallCmd::version, "version").Default("1.0.0").Telemetry().Help("Atrium version to install.");
}

// An empty version passes, as Apply takes it for the newest one allowed; "v1.0.0" and "1.0" are
// refused.
Status InstallCmd::Validate() const {
  if (version.empty()) return Ok();
  return install::ValidateVersion(version);
}

void OpenCmd::Describe(qo::cli::Schema<OpenCmd>& s) {
  s.Flag(&OpenCmd::browser, "browser").Default("true").Negatable().Telemetry().Help(
      "Open the web UI in a browser window.");
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Cmd(&Cmd::Install, "install").Help("Install Atrium.");
  s.Cmd(&Cmd::Open, "open").Help("Open the Atrium web UI.");
  s.Cmd(&Cmd::Uninstall, "uninstall").Help("Uninstall Atrium.");
}

// Binds what the install and uninstall hooks read back through BoundInstallContext.
Status Cmd::AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const {
  return kvd::BindInstallContext(ctx, mctx);
}

}  // namespace qo::cmd::atrium
