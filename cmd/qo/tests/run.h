// `qo test run`: finds the project's test folders, turns each into tests
// with its language runner, renders the composition (default) or operation
// (--operation) tests on the workstation and checks what they render, then
// prints a PASS/FAIL report. Rendering needs the render program, so qo
// hands the command over to it (cmd/qo/rendercmd/program.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/qo/project/devflags.h"
#include "cmd/qo/rendercmd/program.h"
#include "internal/crossplane/render/engine_flags.h"
#include "internal/dependency/dependency.h"
#include "internal/logging/logging.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"

namespace qo::cmd::rendercmd {
class RenderProject;
}  // namespace qo::cmd::rendercmd

namespace qo::cmd::testcmd {

struct runState;

struct runCmd {
  std::vector<std::string> Patterns;
  ::qo::dependency::GitFlags GitFlags;
  crossplane::render::EngineFlags EngineFlags;
  ::qo::cmd::project::LocalChartFlags Charts;
  std::string ProjectFile = "morvane.yaml";
  std::string Repository;
  bool NoBuildCache = false;
  std::string BuildCacheDir;
  uint32_t MaxConcurrency = 8;
  std::string ControlPlaneGroup;
  std::string ControlPlaneNamePrefix;
  std::string ControlPlaneVersion;
  bool SkipControlPlaneCheck = false;
  bool Local = false;
  bool ClusterAdmin = true;
  std::string LocalRegistryPath;
  bool SkipControlPlaneCleanup = false;
  bool UseCurrentContext = false;
  std::string CacheDir;
  std::vector<std::string> FunctionAnnotations;
  bool FunctionLogs = false;
  std::string OutputDir;
  std::string Kubectl;
  bool Public = false;
  bool E2E = false;
  bool Operation = false;
  std::map<std::string, std::string> SetHelmValues;
  std::string HelmValues;

  static void Describe(qo::cli::Schema<runCmd>& s);
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
             qoterm::Printer& printer);
  std::string Help() const;

  // The hooks' work, linked only into the render program (InstallRun).
  Status DoAfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
               qoterm::Printer& printer);

 private:
  std::shared_ptr<runState> state_;
};

// Gives the render program the real hooks of `qo test run`.
void InstallRun();

}  // namespace qo::cmd::testcmd
