// `qo kvd web-ui`: switches the KVD web UI on or off on the installed
// release (its version and other values kept), and shows it.
//
//   qo kvd web-ui disable
//   qo kvd web-ui open --no-browser
#pragma once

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

namespace qo::cmd::kvd::webui {

// Upgrades the KVD release to its current version with `webui.enabled` set
// to `enabled`, every other value reused.
Status SetWebUI(const ctx::Ctx& ctx, const install::Context& ictx, bool enabled, bool unstable,
                qoterm::Printer& printer);

struct EnableCmd {
  bool unstable = false;
  static void Describe(qo::cli::Schema<EnableCmd>& s);
  QO_RENDERCMD_HOOKS();
  Status DoAfterApply(qo::cli::Context&, morvane::Context&) { return Ok(); }
  Status DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
               qoterm::Printer& printer);
};

struct DisableCmd {
  bool unstable = false;
  static void Describe(qo::cli::Schema<DisableCmd>& s);
  QO_RENDERCMD_HOOKS();
  Status DoAfterApply(qo::cli::Context&, morvane::Context&) { return Ok(); }
  Status DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
               qoterm::Printer& printer);
};

// The local port to forward from: `port` unless it is 0, else one the
// system gives a listener on `host` (closed again at once).
Result<int> LocalPort(const std::string& host, int port, qoterm::Printer& printer);

// The pod behind `service` (its selector's first pod, whatever its phase)
// and the container port that the service's "http" port targets.
struct ServiceTarget {
  std::string pod;
  int container_port = 0;
};
Result<ServiceTarget> ServiceBackend(const ctx::Ctx& ctx, const kube::Client& client, const std::string& ns,
                                     const std::string& service);

// "http://HOST:PORT", the host in brackets when it holds a ":".
std::string Address(const std::string& host, int port);

struct OpenCmd {
  std::string host;
  int port = 0;
  bool browser = true;
  browser::BrowserOpener opener = browser::OpenBrowser;

  static void Describe(qo::cli::Schema<OpenCmd>& s);
  QO_RENDERCMD_HOOKS();
  Status DoAfterApply(qo::cli::Context&, morvane::Context&) { return Ok(); }
  Status DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
               qoterm::Printer& printer);
  // Prints the address and, with --browser, opens it.
  Status Open(const ctx::Ctx& ctx, const std::string& address, qoterm::Printer& printer) const;
};

// Installs the commands' work (in the program beside qo).
void InstallRun();

struct Cmd {
  OpenCmd Open;
  EnableCmd Enable;
  DisableCmd Disable;

  static void Describe(qo::cli::Schema<Cmd>& s);
  Status AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const;
};

}  // namespace qo::cmd::kvd::webui
