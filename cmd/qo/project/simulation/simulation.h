// `qo project simulate` and `qo project simulation create|complete|delete`:
// what the current version of a project would change in a control plane of
// a Space. A Simulation of the control plane is started, the project built
// and pushed (or an existing tag taken) and installed into the simulated
// copy, which runs for a while; the simulation is then completed and the
// resources that changed are printed as a diff.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/qo/dependency/dependency.h"
#include "internal/dependency/dependency.h"
#include "internal/diff/printer.h"
#include "internal/logging/logging.h"
#include "internal/morvane/context.h"
#include "internal/project/builder/builder.h"
#include "internal/project/project.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/kube/client.h"

namespace qo::cmd::project::simulation {

struct CreateCmd {
  morvane::RequiresContext requirer;
  ::qo::dependency::GitFlags GitFlags;
  std::string ProjectFile = "morvane.yaml";
  std::string Repository;
  bool NoBuildCache = false;
  std::string BuildCacheDir;
  uint32_t MaxConcurrency = 8;
  std::string SourceControlPlaneName;
  std::string Name;
  std::string Tag;
  std::string Output;
  bool TerminateOnFinish = true;
  bool Wait = true;
  std::chrono::nanoseconds CompleteAfter{std::chrono::seconds(60)};
  std::string ControlPlaneGroup;
  std::string CacheDir;
  bool Public = false;
  std::chrono::nanoseconds Timeout{std::chrono::minutes(5)};
  dependency::LocationFlags locations;

  static void Describe(qo::cli::Schema<CreateCmd>& s);
  // In qo these hand the command over to qo-render, where the work below runs.
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
             qoterm::Printer& printer);
  Status DoAfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
               qoterm::Printer& printer);

  // The function identifier builds use; tests replace it.
  qo::project::builder::FunctionIdentifierPtr function_identifier;

 private:
  std::vector<std::pair<std::string, std::string>> LabelOptions() const;

  uint32_t concurrency_ = 1;
  dependency::ProjectFiles files_;
  std::string proj_dir_;
  std::unique_ptr<::qo::dependency::DependencyManager> m_;
  std::shared_ptr<kube::Client> space_;
};

struct CompleteCmd {
  morvane::RequiresContext requirer;
  std::string ProjectFile = "morvane.yaml";
  std::string Name;
  std::string Output;
  bool TerminateOnFinish = true;
  std::string ControlPlaneGroup;

  static void Describe(qo::cli::Schema<CompleteCmd>& s);
  // In qo these hand the command over to qo-render, where the work below runs.
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
             qoterm::Printer& printer);
  Status DoAfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
               qoterm::Printer& printer);

 private:
  std::shared_ptr<kube::Client> space_;
};

struct DeleteCmd {
  morvane::RequiresContext requirer;
  std::string ProjectFile = "morvane.yaml";
  std::string Name;
  std::string ControlPlaneGroup;

  static void Describe(qo::cli::Schema<DeleteCmd>& s);
  // In qo these hand the command over to qo-render, where the work below runs.
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
             qoterm::Printer& printer);
  Status DoAfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
               qoterm::Printer& printer);

 private:
  std::shared_ptr<kube::Client> space_;
};

struct Cmd {
  CreateCmd Create;
  CompleteCmd Complete;
  DeleteCmd Delete;

  static void Describe(qo::cli::Schema<Cmd>& s);
  std::string Help() const;
};

// Gives qo-render the real hooks of the simulation commands.
void InstallSimulation();

// Writes the diff (summary line, blank line, one block per resource) into
// `output` without colours (mode 0644), or prints an empty line and the
// coloured diff as the command's result when `output` is empty.
Status OutputDiff(qoterm::Printer& printer, const std::vector<diff::ResourceDiff>& diffs, const std::string& output);

}  // namespace qo::cmd::project::simulation
