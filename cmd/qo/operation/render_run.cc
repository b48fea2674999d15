// The work of `qo operation render`, run by the render program.
#include "cmd/qo/operation/render.h"
#include "cmd/qo/rendercmd/rendercmd.h"
#include "internal/render/function_logs.h"
#include "internal/render/functions.h"
#include "internal/render/operations/operations.h"

namespace qo::cmd::operation {

Status renderCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  project_ = QO_TRY(rendercmd::RenderProject::Prepare(
      c, {.project_file = ProjectFile,
          .cache_dir = CacheDir,
          .git = GitFlags,
          .max_concurrency = MaxConcurrency,
          .warnings = pctx.Stderr()}));
  QO_TRY(project_->SetRelativePath(Operation, operationRel));
  QO_TRY(project_->SetRelativePath(RequiredResources, requiredResourcesRel));
  QO_TRY(project_->SetRelativePath(FunctionCredentials, functionCredentialsRel));
  QO_TRY(project_->SetRelativePath(WatchedResource, watchedResourceRel));
  render::ApplyEngineDefaults(EngineFlags);
  pctx.Bind(std::make_shared<logging::Logger>(rendercmd::RenderLogger(c)));
  return Ok();
}

Status renderCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
                      qoterm::Printer& printer) {
  auto fns = QO_TRY(project_->BuildFunctions(ctx, c, printer, NoBuildCache, BuildCacheDir));

  std::unique_ptr<render::FunctionLogCollector> collector;
  if (FunctionLogs) collector = std::make_unique<render::FunctionLogCollector>(log);

  render::operations::Options opts;
  opts.EngineFlags = EngineFlags;
  opts.Project = &project_->proj;
  opts.ProjFS = project_->projFS;
  opts.IncludeFullOperation = IncludeFullOperation;
  opts.IncludeFunctionResults = IncludeFunctionResults;
  opts.IncludeContext = IncludeContext;
  opts.Operation = operationRel;
  opts.FunctionCredentials = functionCredentialsRel;
  opts.RequiredResources = requiredResourcesRel;
  opts.WatchedResource = watchedResourceRel;
  opts.ContextFiles = ContextFiles;
  opts.ContextValues = ContextValues;
  opts.Concurrency = project_->concurrency;
  opts.ImageResolver = project_->r;
  opts.FunctionAnnotations = FunctionAnnotations;
  opts.DependencyManager = project_->m.get();
  opts.FunctionLogCollector = collector.get();

  return rendercmd::RenderAndPrint(
      ctx, Timeout, printer, collector.get(), pctx.Stderr(), "unable to render operation",
      [&](const ctx::Ctx& limited) { return render::operations::Render(limited, log, fns, opts); });
}

void InstallRender() { rendercmd::InstallProgramHooks<renderCmd>(); }

}  // namespace qo::cmd::operation
