/*
 * Declares the flags and subcommands of `qo kvd web-ui` and formats the address that `open` shows.
 * AfterApply binds the install context, which enable and disable fetch again through
 * BoundInstallContext when they run.
 */
#include "cmd/qo/kvd/webui/webui.h"

#include <fmt/format.h>

#include "cmd/qo/kvd/bind.h"

namespace qo::cmd::kvd::webui {

namespace {
constexpr const char* kUnstableHelp = "Allow upgrading unstable chart versions.";
}  // namespace

// Without brackets the colons of an IPv6 host would run into the one before the port: "::1" with
// 8080 becomes "[::1]:8080", while "localhost" becomes "localhost:8080".
std::string Address(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? fmt::format("http://[{}]:{}", host, port)
                                             : fmt::format("http://{}:{}", host, port);
}

void EnableCmd::Describe(qo::cli::Schema<EnableCmd>& s) {
  s.Flag(&EnableCmd::unstable, "unstable").Default("false").Help(kUnstableHelp);
}

void DisableCmd::Describe(qo::cli::Schema<DisableCmd>& s) {
  s.Flag(&DisableCmd::unstable, "unstable").Default("false").Help(kUnstableHelp);
}

void OpenCmd::Describe(qo::cli::Schema<OpenCmd>& s) {
  s.Flag(&OpenCmd::host, "host").Default("localhost").Help("Host to listen on for port-forward.");
  // The default 0 makes LocalPort ask the system for a free port.
  s.Flag(&OpenCmd::port, "port").Default("0").Help("Port to listen on for port-forward (0 for automatic selection).");
  // Negatable adds --no-browser, which turns off a flag that is on by default.
  s.Flag(&OpenCmd::browser, "browser").Default("true").Negatable().Help("Open the web UI in a browser window.");
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Cmd(&Cmd::Open, "open").Help("Open the KVD web UI.");
  s.Cmd(&Cmd::Enable, "enable").Help("Enable the KVD web UI.");
  s.Cmd(&Cmd::Disable, "disable").Help("Disable the KVD web UI.");
}

Status Cmd::AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const {
  return BindInstallContext(ctx, mctx);
}

}  // namespace qo::cmd::kvd::webui
