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
#include "internal/install/helm/installer.h"
#include "internal/install/install.h"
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

  std::unique_ptr<install::helm::Installer> manager;
  std::unique_ptr<install::ParameterParser> parser;

  static void Describe(qo::cli::Schema<InstallCmd>& s);
  Status Validate() const;
  Status AfterApply(const install::Context& ictx);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const;
};

struct OpenCmd {
  bool browser = true;
  browser::BrowserOpener opener = browser::OpenBrowser;

  static void Describe(qo::cli::Schema<OpenCmd>& s);
  Status Run(const ctx::Ctx& ctx, const kubeconfig::RestConfig& rest, qoterm::Printer& printer) const;
};

struct UninstallCmd {
  std::unique_ptr<install::helm::Installer> manager;

  Status AfterApply(const install::Context& ictx);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const;
};

struct Cmd {
  morvane::RequiresContextAllowMissingProfile requirer;
  InstallCmd Install;
  OpenCmd Open;
  UninstallCmd Uninstall;

  static void Describe(qo::cli::Schema<Cmd>& s);
  Status AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const;
};

}  // namespace qo::cmd::atrium
