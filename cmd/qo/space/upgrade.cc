/*
 * Upgrades the installed Spaces release in two stages. Argument handling connects to the cluster,
 * builds the helm managers, reads the installed version and puts a doubtful version change to the
 * user. The run then settles prerequisites, applies the pull secret and hands helm the target
 * together with its version checks. The first stage leaves old_version, downgrade and the objects
 * in spaces behind for the second, so it must have succeeded before the run starts.
 */
#include "cmd/qo/space/upgrade.h"

#include <fmt/format.h>

#include "cmd/qo/space/init.h"
#include "cmd/qo/space/versions.h"
#include "internal/install/helm/installer.h"
#include "internal/qoterm/forms.h"
#include "internal/version/build.h"
#include "lib/gofmt/quote.h"
#include "lib/semver/semver.h"

namespace qo::cmd::space {

// The first hit wins: 1.8.0 to 2.3.0 gets the major warning alone. The minor test is reached only
// with equal majors; 1.8 to 1.10 warns because 8 + 1 < 10, while 1.8 to 1.9 passes. Equal versions
// give no warning.
std::string UpgradeWarning(const semver::Version& installed, const semver::Version& target) {
  if (installed > target) return "Downgrades are not supported.";
  if (installed.Major() < target.Major()) {
    return "Upgrades to a new major version are only supported for explicitly documented releases.";
  }
  if (installed.Minor() + 1 < target.Minor()) return "Upgrades which skip a minor version are not supported.";
  return "";
}

void UpgradeCmd::Describe(qo::cli::Schema<UpgradeCmd>& s) {
  s.Embed(&UpgradeCmd::requirer);
  s.Embed(&UpgradeCmd::spaces);
  s.Arg(&UpgradeCmd::Version, "version").Help("Morvane Spaces version to upgrade to.");
  s.Flag(&UpgradeCmd::Yes, "yes").Default("false").Help("Answer yes to all questions");
  s.Flag(&UpgradeCmd::Rollback, "rollback")
      .Default("false")
      .Help("Rollback to previously installed version on failed upgrade.");
}

Status UpgradeCmd::BeforeApply() {
  spaces.Set.clear();
  return Ok();
}

Status UpgradeCmd::AfterApply(morvane::Context& c, qoterm::Printer& printer) {
  kubeconfig::RestConfig rest = QO_TRY(spaces.Connect(c));
  // The values the release holds (init's account, hub identities and RBAC,
  // the user's own) carry over; this run's file and --set pairs go over them.
  QO_TRY(spaces.MakeManagers(rest, {install::helm::RollbackOnError(Rollback), install::helm::UpgradeReuseValues()}));

  old_version = QO_TRY_WRAP(spaces.helm_mgr->GetCurrentVersion(), "failed to retrieve current version");
  // With a bundle the versions are not compared, so nothing is asked and downgrade keeps its
  // false.
  if (spaces.Bundle.empty()) {
    auto installed = semver::Version::ParseStrict(old_version);
    if (!installed) return Fail(Wrapf(installed.error(), "invalid version {}", gofmt::Quote(old_version)));
    auto target = semver::Version::ParseStrict(TrimV(Version));
    if (!target) return Fail(Wrapf(target.error(), "invalid version {}", gofmt::Quote(Version)));
    downgrade = *installed > *target;
    if (std::string warning = UpgradeWarning(*installed, *target); !warning.empty()) {
      printer.PrintWarning(warning);
      // Asked even with --yes.
      auto yes = qoterm::Confirm("Are you sure you want to proceed?", false);
      // A prompt that fails aborts just like a refusal, before the prerequisites are built.
      if (!yes || !*yes) return Fail("aborted");
    }
  }
  return spaces.MakePrereqs(rest, std::nullopt, Version, printer);
}

Status UpgradeCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) {
  ApplyRegistryValue(spaces.Registry.flags, spaces.helm_params);
  // A false result without an error ends the command successfully, with no upgrade attempted.
  if (!QO_TRY(EnsurePrereqs(*spaces.prereqs, Yes, "error checking prerequisites status", "upgrade", printer))) {
    return Ok();
  }
  printer.PrintInfo("Proceeding with Morvane Spaces upgrade...");
  QO_TRY(ApplyPullSecret(ctx, *spaces.pull_secret, 2, printer));
  // Helm gets the version without its leading v, so v1.9.0 and 1.9.0 name the same target.
  std::string target(TrimV(Version));
  std::string title = fmt::format("[2/2]: {} Space from v{} to v{}", downgrade ? "Downgrading" : "Upgrading",
                                  old_version, target);
  std::string program(version::Version());
  QO_TRY(printer.WrapWithSuccessSpinner(title, [&]() -> Status {
    return spaces.helm_mgr->Upgrade(
        target, spaces.helm_params,
        {[program](std::string_view, const chart::Chart& ch) { return QoVersionBounds(ch, program); },
         [](std::string_view current, const chart::Chart& ch) {
           std::string v = ch.metadata ? ch.metadata->version : "";
           // The empty constraint list leaves one demand, that the installed version parses.
           return CheckVersion(fmt::format("unsupported installed chart version {}", v), {}, current);
         },
         [](std::string_view, const chart::Chart& ch) {
           std::string v = ch.metadata ? ch.metadata->version : "";
           return CheckVersion(fmt::format("unsupported target chart version {}", v), TargetConstraints(), v);
         }});
  }));
  printer.PrintSuccess("Your Morvane Space is Ready after Upgrade!");
  OutputNextSteps(printer);
  return Ok();
}

}  // namespace qo::cmd::space
