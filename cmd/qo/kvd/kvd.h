// `qo kvd`: installs, upgrades and uninstalls KVD (the release "crossplane"
// in "crossplane-system") in the cluster of the current kubeconfig context
// through the chart install manager, and holds `qo kvd web-ui`.
//
//   qo kvd install 2.0.2-qo.1 --set webui.enabled=false
//   qo kvd upgrade --bundle crossplane-2.0.3-qo.1.tgz --rollback
//   qo kvd uninstall
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/qo/kvd/bind.h"
#include "cmd/qo/kvd/webui/webui.h"
#include "cmd/qo/rendercmd/program.h"
#include "internal/install/install.h"
#include "internal/logging/logging.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"

namespace qo::cmd::kvd {

inline constexpr std::string_view kChart = "crossplane";
inline constexpr std::string_view kNamespace = "crossplane-system";
// The oldest version these commands install; KVD v1 comes from its chart.
inline constexpr std::string_view kMinVersion = "2.0.0-qo.0";

struct InstallCmd {
  install::CommonParams params;
  std::string version;
  bool unstable = false;
  bool disable_web_ui = false;
  bool cluster_admin = false;

  static void Describe(qo::cli::Schema<InstallCmd>& s);
  Status Validate() const;
  QO_RENDERCMD_HOOKS();
  Status DoAfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
               qoterm::Printer& printer);

  // Built by DoAfterApply: the install manager and the values parser.
  std::shared_ptr<void> work;
};

struct UpgradeCmd {
  install::CommonParams params;
  std::string version;
  bool rollback = false;
  bool force = false;
  bool unstable = false;

  static void Describe(qo::cli::Schema<UpgradeCmd>& s);
  Status Validate() const;
  QO_RENDERCMD_HOOKS();
  Status DoAfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
               qoterm::Printer& printer);

  // Built by DoAfterApply: the install manager and the values parser.
  std::shared_ptr<void> work;
};

struct UninstallCmd {
  QO_RENDERCMD_HOOKS();
  Status DoAfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
               qoterm::Printer& printer);

  // Built by DoAfterApply: the install manager and the values parser.
  std::shared_ptr<void> work;
};

// Installs the commands' work (in the program that links the chart
// library).
void InstallRun();

struct Cmd {
  morvane::RequiresContext requirer;
  InstallCmd Install;
  UninstallCmd Uninstall;
  UpgradeCmd Upgrade;
  webui::Cmd WebUI;

  static void Describe(qo::cli::Schema<Cmd>& s);
  Status AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const;
};

}  // namespace qo::cmd::kvd
