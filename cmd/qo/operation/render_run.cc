// The work of `qo operation render`, run by the render program.
#include "cmd/qo/operation/render.h"
#include "cmd/qo/rendercmd/rendercmd.h"
#include "internal/render/function_logs.h"
#include "internal/render/functions.h"
#include "internal/render/operations/operations.h"

namespace qo::cmd::operation {

// The project comes first, because the paths are resolved against its folder. Each QO_TRY returns
// at the first error, so nothing is bound after a failure.
Status RenderCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  project_ = QO_TRY(rendercmd::RenderProject::Prepare(
      c, {.project_file = ProjectFile,
          .cache_dir = CacheDir,
          .git = GitFlags,
          .max_concurrency = MaxConcurrency,
          .warnings = pctx.Stderr()}));
  // The fields keep what the user typed; DoRun reads the _rel copies. A path that leaves the
  // project folder, such as "../outside.yaml", fails here.
  QO_TRY(project_->SetRelativePath(Operation, operation_rel));
  QO_TRY(project_->SetRelativePath(RequiredResources, required_resources_rel));
  QO_TRY(project_->SetRelativePath(FunctionCredentials, function_credentials_rel));
  QO_TRY(project_->SetRelativePath(WatchedResource, watched_resource_rel));
  render::ApplyEngineDefaults(EngineFlags);
  // Bound for the run hook, which takes this logger as a parameter.
  pctx.Bind(std::make_shared<logging::Logger>(rendercmd::RenderLogger(c)));
  return Ok();
}

Status RenderCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
                      qoterm::Printer& printer) {
  // Runs under the caller's ctx, so time spent building functions doesn't count against --timeout.
  auto fns = QO_TRY(project_->BuildFunctions(ctx, c, printer, NoBuildCache, BuildCacheDir));

  // Stays null without --function-logs. The options below borrow it as a raw pointer, so it must
  // outlive the render.
  std::unique_ptr<render::FunctionLogCollector> collector;
  if (FunctionLogs) collector = std::make_unique<render::FunctionLogCollector>(log);

  render::operations::Options opts;
  opts.EngineFlags = EngineFlags;
  opts.Project = &project_->proj;
  opts.ProjFS = project_->proj_fs;
  opts.IncludeFullOperation = IncludeFullOperation;
  opts.IncludeFunctionResults = IncludeFunctionResults;
  opts.IncludeContext = IncludeContext;
  // Relative paths, because they are opened through ProjFS and not from the working directory.
  opts.Operation = operation_rel;
  opts.FunctionCredentials = function_credentials_rel;
  opts.RequiredResources = required_resources_rel;
  opts.WatchedResource = watched_resource_rel;
  opts.ContextFiles = ContextFiles;
  opts.ContextValues = ContextValues;
  opts.Concurrency = project_->concurrency;
  opts.ImageResolver = project_->r;
  opts.FunctionAnnotations = FunctionAnnotations;
  opts.DependencyManager = project_->m.get();
  opts.FunctionLogCollector = collector.get();

  // The callback must pass on limited, not ctx: limited is the context that carries the timeout.
  // Capturing locals by reference works because the render ends before this call returns.
  return rendercmd::RenderAndPrint(
      ctx, Timeout, printer, collector.get(), pctx.Stderr(), "unable to render operation",
      [&](const ctx::Ctx& limited) { return render::operations::Render(limited, log, fns, opts); });
}

void InstallRender() { rendercmd::InstallProgramHooks<RenderCmd>(); }

}  // namespace qo::cmd::operation
