// `qo operation render`: runs the function pipeline of one Operation,
// CronOperation or WatchOperation of a project on the workstation and
// prints what it renders as a YAML stream. The project's own functions are
// built into the local Docker engine first; the render itself is bounded by
// --timeout. No cluster is involved.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

namespace qo::cmd::operation {

struct RenderCmd {
  ::qo::dependency::GitFlags GitFlags;
  crossplane::render::EngineFlags EngineFlags;

  std::string Operation;
  std::string RequiredResources;
  std::string WatchedResource;
  std::map<std::string, std::string> ContextFiles;
  std::map<std::string, std::string> ContextValues;
  bool IncludeFunctionResults = false;
  bool IncludeFullOperation = false;
  bool IncludeContext = false;
  std::string FunctionCredentials;
  std::vector<std::string> FunctionAnnotations;
  bool FunctionLogs = false;
  std::chrono::nanoseconds Timeout{std::chrono::minutes(1)};
  uint32_t MaxConcurrency = 8;
  std::string ProjectFile = "morvane.yaml";
  std::string CacheDir;
  bool NoBuildCache = false;
  std::string BuildCacheDir;

  static void Describe(qo::cli::Schema<RenderCmd>& s);
  // Prepares the project, makes the input paths relative to its folder and
  // binds the render's logger.
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
             qoterm::Printer& printer);
  std::string Help() const;

  // The hooks' work, linked only into the render program (InstallRender).
  Status DoAfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
               qoterm::Printer& printer);

 private:
  std::shared_ptr<rendercmd::RenderProject> project_;
  std::string operation_rel;
  std::string required_resources_rel;
  std::string watched_resource_rel;
  std::string function_credentials_rel;
};

// Gives the render program the real hooks of `qo operation render`.
void InstallRender();

}  // namespace qo::cmd::operation
