// `qo space init`: installs a self-hosted Space into the cluster of the
// current kubeconfig context (prerequisites, pull secret, the Spaces chart)
// and makes a disconnected profile for it the default.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qo/space/defaults/defaults.h"
#include "cmd/qo/space/features/features.h"
#include "cmd/qo/space/prerequisites/prerequisites.h"
#include "internal/install/helm/installer.h"
#include "internal/install/install.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "internal/registry/pullsecret/pullsecret.h"
#include "internal/registry/registry.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"

namespace qo::cmd::space {

inline constexpr std::string_view kSpacesNamespace = "morvane-system";
inline constexpr std::string_view kSpacesChart = "spaces";
inline constexpr std::string_view kDocsOverview = "https://docs.morvane.io/spaces/overview/";

// Installs each missing prerequisite under a spinner "[i/n]: Installing
// NAME"; the first failure ends the loop.
Status InstallPrereqs(const prerequisites::InstallStatus& status, qoterm::Printer& printer);
// Checks the prerequisites and, after the question (unless `yes`),
// installs the missing ones. False when the user declined: the command then
// ends successfully after its error line "prerequisites must be met in order
// to proceed with WHAT".
Result<bool> EnsurePrereqs(const prerequisites::Manager& prereqs, bool yes, std::string_view check_failed,
                           std::string_view what, qoterm::Printer& printer);
// Step 1 of `steps`: the pull secret under its spinner.
Status ApplyPullSecret(const ctx::Ctx& ctx, const registry::pullsecret::Manager& pull_secret, int steps,
                       qoterm::Printer& printer);
// The closing lines of init and upgrade.
void OutputNextSteps(qoterm::Printer& printer);
// The chart values' "registry" when the repository is not the default one.
void ApplyRegistryValue(const registry::Flags& flags, install::Values& values);

// What init and upgrade share: the Spaces chart's flags (--set, --file,
// --bundle and the registry's) and what their AfterApply makes for Run.
struct SpaceChart {
  std::map<std::string, std::string> Set;
  std::string File;
  std::string Bundle;
  registry::AuthorizedFlags Registry;

  std::unique_ptr<install::Manager> helm_mgr;
  std::unique_ptr<prerequisites::Manager> prereqs;
  install::Values helm_params;
  std::optional<kube::Client> k_client;
  std::optional<registry::pullsecret::Manager> pull_secret;
  features::Flags features;

  static void Describe(qo::cli::Schema<SpaceChart>& s);
  // Completes the registry credentials (registry::AuthorizedFlags) and makes
  // the client of the current kubeconfig context; gives the context's REST
  // configuration. Errors are returned unchanged.
  Result<kubeconfig::RestConfig> Connect(morvane::Context& c);
  // Makes the pull secret's manager, the chart's manager (the registry's
  // credentials, --bundle, `options`, waiting) and the chart values: --file
  // with the --set pairs over it (failure: "unable to parse install
  // parameters").
  Status MakeManagers(const kubeconfig::RestConfig& rest, std::vector<install::helm::InstallerOption> options);
  // The features the chart values turn on, and the prerequisites of
  // `version` with them.
  Status MakePrereqs(const kubeconfig::RestConfig& rest, const std::optional<defaults::CloudConfig>& cloud,
                     const std::string& version, qoterm::Printer& printer);
};

struct InitCmd {
  morvane::RequiresContext requirer;
  SpaceChart spaces;
  std::string Version;
  bool Yes = false;
  bool PublicIngress = false;

  static void Describe(qo::cli::Schema<InitCmd>& s);
  Status BeforeApply();
  Status AfterApply(morvane::Context& c, qoterm::Printer& printer);
  Status Run(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer);

 private:
  Status DeploySpace();
  Status WaitForHostCluster(const ctx::Ctx& ctx);
  Result<std::string> EnsureProfile(morvane::Context& c);
};

}  // namespace qo::cmd::space
