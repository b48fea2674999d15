// `qo alpha atrium`: installs the Atrium add-on (release "atrium" in
// "morvane-system") in the cluster of the current kubeconfig context, opens
// its web UI and uninstalls it.
//
//   qo alpha atrium install --version 1.0.0 --set global.demo.enabled=false
//   qo alpha atrium open --no-browser
#pragma once

#include <memory>
#include <string>

#include "internal/browser/browser.h"
#include "cmd/qo/rendercmd/program.h"
#include "internal/install/install.h"
#include "internal/logging/logging.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/kube/client.h"

namespace qo::cmd::atrium {

// The first host name of the HTTPRoute "atrium-webui" in "morvane-system".
Result<std::string> WebUIHostname(const ctx::Ctx& ctx, const kube::Client& client);

struct InstallCmd {
  install::CommonParams params;
  std::string version;

  static void Describe(qo::cli::Schema<InstallCmd>& s);
  Status Validate() const;
  QO_RENDERCMD_HOOKS();
  Status DoAfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
               qoterm::Printer& printer);
  // Built by DoAfterApply: the install manager and the values parser.
  std::shared_ptr<void> work;
};

struct OpenCmd {
  bool browser = true;
  browser::BrowserOpener opener = browser::OpenBrowser;

  static void Describe(qo::cli::Schema<OpenCmd>& s);
  QO_RENDERCMD_HOOKS();
  Status DoAfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
               qoterm::Printer& printer);
};

struct UninstallCmd {
  QO_RENDERCMD_HOOKS();
  Status DoAfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
               qoterm::Printer& printer);
  std::shared_ptr<void> work;
};

// Installs the commands' work (in the program beside qo).
void InstallRun();

struct Cmd {
  morvane::RequiresContextAllowMissingProfile requirer;
  InstallCmd Install;
  OpenCmd Open;
  UninstallCmd Uninstall;

  static void Describe(qo::cli::Schema<Cmd>& s);
  Status AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const;
};

}  // namespace qo::cmd::atrium
