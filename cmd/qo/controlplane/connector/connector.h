// `qo controlplane connector`: connects an application cluster (the
// cluster of the current kubeconfig context) to a control plane by
// installing the Lanyard chart with the control plane's name, the namespace
// for the cluster's claims, the Morvane endpoint and an API token.
//
//   qo controlplane connector install my-ctp claims --cluster-name app-1
//   qo controlplane connector uninstall claims
//
// The install looks for an existing release before it makes a token, and
// deletes a token it made when the install then fails, so that no token is
// left without a cluster using it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/qo/controlplane/requires/requires.h"
#include "internal/feature/maturity.h"
#include "cmd/qo/rendercmd/program.h"
#include "internal/install/install.h"
#include "internal/logging/logging.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "sdk/client.h"

namespace qo::cmd::connector {

inline constexpr std::string_view kChart = "lanyard";
inline constexpr std::string_view kVersion = "0.8.0";
// The chart's repository, without a scheme: an OCI repository.
inline constexpr std::string_view kChartRepo = "xpkg.morvane.io/spaces-artifacts";

// An API token for the chart: its text and, when this run made it, its id.
struct Token {
  std::string jwt;
  std::string created_id;
};

struct InstallCmd {
  std::string name;
  std::string namespace_;
  install::CommonParams params;
  std::string token;
  std::string cluster_name;
  std::string installation_namespace;
  std::string control_plane_secret;

  // Built by DoAfterApply: the install manager and the values parser.
  std::shared_ptr<void> work;

  static void Describe(qo::cli::Schema<InstallCmd>& s);
  QO_RENDERCMD_HOOKS();
  Status DoAfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
               qoterm::Printer& printer);
  // --token, or a new personal token of the signed-in user named after the
  // cluster.
  Result<Token> GetToken(qoterm::Printer& printer, const sdk::Config& cfg) const;
};

struct UninstallCmd {
  std::string namespace_;
  std::string cluster_name;
  std::string installation_namespace;

  std::shared_ptr<void> work;

  static void Describe(qo::cli::Schema<UninstallCmd>& s);
  QO_RENDERCMD_HOOKS();
  Status DoAfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
               qoterm::Printer& printer);
};

// Installs the commands' work (in the program beside qo).
void InstallRun();

struct Cmd {
  controlplane::ControlPlane requirement;
  InstallCmd Install;
  UninstallCmd Uninstall;

  static void Describe(qo::cli::Schema<Cmd>& s);
  Status BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const;
};

}  // namespace qo::cmd::connector
