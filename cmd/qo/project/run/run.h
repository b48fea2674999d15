// `qo project run`: builds the project in the current folder while a
// development control plane starts (local, in the current Space group, or
// the current kubeconfig context), side-loads or pushes its packages,
// applies the init resources, installs the configuration and waits for it,
// applies the extra resources and points the kubeconfig at the control
// plane. `qo project stop` removes the control plane again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qo/dependency/dependency.h"
#include "cmd/qo/project/devflags.h"
#include "internal/async/async.h"
#include "internal/ctp/ctp.h"
#include "internal/dependency/dependency.h"
#include "internal/logging/logging.h"
#include "internal/morvane/context.h"
#include "internal/project/builder/builder.h"
#include "internal/project/project.h"
#include "internal/project/push/push.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"
#include "lib/kube/client.h"

namespace qo::cmd::project::run {

// The reserved annotation of development control planes.
inline constexpr std::string_view kReservedAnnotation = "morvane.io/development-control-plane";

struct Cmd {
  morvane::RequiresContext requirer;
  ::qo::dependency::GitFlags GitFlags;
  std::string ProjectFile = "morvane.yaml";
  std::string Repository;
  bool NoBuildCache = false;
  std::string BuildCacheDir;
  uint32_t MaxConcurrency = 8;
  std::string Tag;
  std::string ControlPlaneGroup;
  std::string ControlPlaneName;
  std::string ControlPlaneVersion;
  std::map<std::string, std::string> ControlPlaneLabels;
  std::map<std::string, std::string> ControlPlaneAnnotations;
  bool SkipControlPlaneCheck = false;
  bool Local = false;
  std::string LocalRegistryPath;
  bool NoUpdateKubeconfig = false;
  bool UseCurrentContext = false;
  std::string CacheDir;
  bool Public = false;
  std::chrono::nanoseconds Timeout{std::chrono::minutes(5)};
  bool Ingress = false;
  std::string IngressPort;
  bool ClusterAdmin = true;
  bool DefaultMRAP = true;
  std::vector<std::string> InitResources;
  std::vector<std::string> ExtraResources;
  std::map<std::string, std::string> SetHelmValues;
  std::string HelmValues;
  dependency::LocationFlags locations;
  LocalChartFlags charts;

  static void Describe(qo::cli::Schema<Cmd>& s);
  // In qo these hand the command over to qo-render (cmd/qo/rendercmd/program.h),
  // where the work below runs: local control planes need the chart library.
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
             qoterm::Printer& printer);
  std::string Help() const;

  Status DoAfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
               qoterm::Printer& printer);

  // The function identifier builds use; tests replace it.
  qo::project::builder::FunctionIdentifierPtr function_identifier;

  // What AfterApply derived, for tests.
  const std::vector<std::string>& init_resources() const { return init_resources_; }
  const std::vector<std::string>& extra_resources() const { return extra_resources_; }
  const std::optional<json::Value>& helm_values() const { return helm_values_; }

 private:
  std::vector<std::pair<std::string, std::string>> LabelOptions() const;
  std::vector<ctp::EnsureDevControlPlaneOption> EnsureOptions(async::EventChannel* events, const std::string& name) const;

  std::string kubeconfig_path_;
  std::string ca_bundle_path_;
  uint32_t concurrency_ = 1;
  dependency::ProjectFiles files_;
  std::string proj_dir_;
  std::vector<std::string> init_resources_;
  std::vector<std::string> extra_resources_;
  std::optional<json::Value> helm_values_;
  std::unique_ptr<qo::project::push::Pusher> pusher_;
  std::unique_ptr<::qo::dependency::DependencyManager> m_;
};

// Gives qo-render the real hooks of `qo project run`.
void InstallRun();

// The chart values of --helm-values (a YAML file) with the --set-helm-values
// pairs applied over them; none when both are empty. Errors: "unable to
// read helm values file: CAUSE", "unable to parse helm values file: CAUSE",
// "unable to parse helm value overrides: CAUSE".
Result<std::optional<json::Value>> GetHelmValues(const std::string& file, const std::map<std::string, std::string>& set);

// Without the default ManagedResourceActivationPolicy the value at
// provider.defaultActivations becomes null (so the chart's default list is
// dropped); with it nothing changes.
std::optional<json::Value> ApplyDefaultMRAPOverride(std::optional<json::Value> values, bool default_mrap);

// The labels and annotations of a Spaces control plane: the project file's
// devControlPlane.spaces.metadata with the flags' pairs over them.
std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> MergeControlPlaneObjectMeta(
    const ::qo::project::v2alpha1::Project& project, const std::map<std::string, std::string>& labels,
    const std::map<std::string, std::string>& annotations);

// The project file's devControlPlane.spaces.spec as a map, without its
// "crossplane" key when a version is given; none without one. "failed to
// unmarshal control plane spec overrides: CAUSE".
Result<std::optional<json::Value>> ProjectSpecOverrides(const ::qo::project::v2alpha1::Project& project,
                                                        const std::string& version);

}  // namespace qo::cmd::project::run
