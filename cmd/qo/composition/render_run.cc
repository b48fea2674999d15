// The work of `qo composition render`, run by the render program.
#include "cmd/qo/composition/render.h"
#include "cmd/qo/rendercmd/rendercmd.h"
#include "internal/render/function_logs.h"
#include "internal/render/functions.h"
#include "internal/render/render.h"

namespace qo::cmd::composition {

Status renderCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  project_ = QO_TRY(rendercmd::RenderProject::Prepare(
      c, {.project_file = ProjectFile,
          .cache_dir = CacheDir,
          .git = GitFlags,
          .max_concurrency = MaxConcurrency,
          .warnings = pctx.Stderr()}));
  QO_TRY(project_->SetRelativePath(Composition, compositionRel));
  QO_TRY(project_->SetRelativePath(CompositeResource, compositeResourceRel));
  QO_TRY(project_->SetRelativePath(FunctionCredentials, functionCredentialsRel));
  QO_TRY(project_->SetRelativePath(ObservedResources, observedResourcesRel));
  QO_TRY(project_->SetRelativePath(ExtraResources, extraResourcesRel));
  QO_TRY(project_->SetRelativePath(XRD, xrdRel));
  render::ApplyEngineDefaults(EngineFlags);
  pctx.Bind(std::make_shared<logging::Logger>(rendercmd::RenderLogger(c)));
  return Ok();
}

Status renderCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
                      qoterm::Printer& printer) {
  auto fns = QO_TRY(project_->BuildFunctions(ctx, c, printer, NoBuildCache, BuildCacheDir));

  std::unique_ptr<render::FunctionLogCollector> collector;
  if (FunctionLogs) collector = std::make_unique<render::FunctionLogCollector>(log);

  render::Options opts;
  opts.EngineFlags = EngineFlags;
  opts.Project = &project_->proj;
  opts.ProjFS = project_->projFS;
  opts.IncludeFullXR = IncludeFullXR;
  opts.IncludeFunctionResults = IncludeFunctionResults;
  opts.IncludeContext = IncludeContext;
  opts.CompositeResource = compositeResourceRel;
  opts.Composition = compositionRel;
  opts.XRD = xrdRel;
  opts.FunctionCredentials = functionCredentialsRel;
  opts.ObservedResources = observedResourcesRel;
  opts.ExtraResources = extraResourcesRel;
  opts.ContextFiles = ContextFiles;
  opts.ContextValues = ContextValues;
  opts.Concurrency = project_->concurrency;
  opts.FunctionAnnotations = FunctionAnnotations;
  opts.ImageResolver = project_->r;
  opts.DependencyManager = project_->m.get();
  opts.FunctionLogCollector = collector.get();

  return rendercmd::RenderAndPrint(ctx, Timeout, printer, collector.get(), pctx.Stderr(), "unable to render function",
                                   [&](const ctx::Ctx& limited) { return render::Render(limited, log, fns, opts); });
}

void InstallRender() { rendercmd::InstallProgramHooks<renderCmd>(); }

}  // namespace qo::cmd::composition
