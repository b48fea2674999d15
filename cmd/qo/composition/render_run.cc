// The work of `qo composition render`, run by the render program.
#include "cmd/qo/composition/render.h"
#include "cmd/qo/rendercmd/rendercmd.h"
#include "internal/render/function_logs.h"
#include "internal/render/functions.h"
#include "internal/render/render.h"

namespace qo::cmd::composition {

// Fills project_ and the *_rel members that DoRun relies on. QO_TRY returns at the first error, so
// after a failure the later members are not set and DoRun must not follow.
Status RenderCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  project_ = QO_TRY(rendercmd::RenderProject::Prepare(
      c, {.project_file = ProjectFile,
          .cache_dir = CacheDir,
          .git = GitFlags,
          .max_concurrency = MaxConcurrency,
          .warnings = pctx.Stderr()}));
  // The render reads its inputs through the project's filesystem, so each path is made relative to
  // the project folder. An existing file can still fail here: `../outside.yaml` passes the
  // argument check but ends with exit code 1.
  QO_TRY(project_->SetRelativePath(Composition, composition_rel));
  QO_TRY(project_->SetRelativePath(CompositeResource, composite_resource_rel));
  QO_TRY(project_->SetRelativePath(FunctionCredentials, function_credentials_rel));
  QO_TRY(project_->SetRelativePath(ObservedResources, observed_resources_rel));
  QO_TRY(project_->SetRelativePath(ExtraResources, extra_resources_rel));
  QO_TRY(project_->SetRelativePath(XRD, xrd_rel));
  render::ApplyEngineDefaults(EngineFlags);
  // Bound here so that the logger is available when the run phase asks for its logging::Logger
  // argument.
  pctx.Bind(std::make_shared<logging::Logger>(rendercmd::RenderLogger(c)));
  return Ok();
}

Status RenderCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
                      qoterm::Printer& printer) {
  // Building happens before the time limit starts, so a slow build does not use up --timeout.
  auto fns = QO_TRY(project_->BuildFunctions(ctx, c, printer, NoBuildCache, BuildCacheDir));

  std::unique_ptr<render::FunctionLogCollector> collector;
  // Without --function-logs the collector stays null, and both uses of collector.get() below pass
  // nullptr.
  if (FunctionLogs) collector = std::make_unique<render::FunctionLogCollector>(log);

  render::Options opts;
  opts.EngineFlags = EngineFlags;
  // Project, DependencyManager and FunctionLogCollector are plain pointers into project_ and the
  // local collector, which must outlive the render.
  opts.Project = &project_->proj;
  opts.ProjFS = project_->proj_fs;
  opts.IncludeFullXR = IncludeFullXR;
  opts.IncludeFunctionResults = IncludeFunctionResults;
  opts.IncludeContext = IncludeContext;
  opts.CompositeResource = composite_resource_rel;
  opts.Composition = composition_rel;
  opts.XRD = xrd_rel;
  opts.FunctionCredentials = function_credentials_rel;
  opts.ObservedResources = observed_resources_rel;
  opts.ExtraResources = extra_resources_rel;
  // Context files skip the conversion above; one outside the project folder fails only during the
  // render.
  opts.ContextFiles = ContextFiles;
  opts.ContextValues = ContextValues;
  opts.Concurrency = project_->concurrency;
  opts.FunctionAnnotations = FunctionAnnotations;
  opts.ImageResolver = project_->r;
  opts.DependencyManager = project_->m.get();
  opts.FunctionLogCollector = collector.get();

  // The callback must use `limited`, not the outer ctx, or the timeout would not stop the render:
  // with --timeout=25s, a step sleeping 60 seconds is cut off.
  return rendercmd::RenderAndPrint(ctx, Timeout, printer, collector.get(), pctx.Stderr(), "unable to render function",
                                   [&](const ctx::Ctx& limited) { return render::Render(limited, log, fns, opts); });
}

void InstallRender() { rendercmd::InstallProgramHooks<RenderCmd>(); }

}  // namespace qo::cmd::composition
