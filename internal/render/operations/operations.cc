#include "internal/render/operations/operations.h"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "internal/crossplane/render/contextfn/contextfn.h"
#include "internal/crossplane/render/loaders.h"
#include "internal/crossplane/render/op/op.h"
#include "internal/crossplane/render/request.h"
#include "internal/crossplane/render/runtime.h"
#include "internal/crossplane/render/structs.h"
#include "internal/render/driver.h"
#include "internal/render/functions.h"
#include "lib/gofmt/quote.h"

namespace qo::render::operations {

namespace {

namespace xp = crossplane::render;
using driver::AppendDocument;
using driver::Cleanups;
using driver::ContextStep;
using driver::kExtractContextStep;
using driver::kInjectContextStep;
using driver::kLogCollectionTimeout;
using driver::LoadInside;
using driver::WithEndedFunctions;

std::string Quoted(std::string_view s) { return gofmt::Quote(s); }

// The pipeline of an Operation spec, made when missing (LoadOperation has
// checked its shape).
json::Value& Pipeline(xp::Operation& op) {
  if (!op.spec.is_object()) op.spec = json::Value::object();
  json::Value& pipeline = op.spec["pipeline"];
  if (!pipeline.is_array()) pipeline = json::Value::array();
  return pipeline;
}

}  // namespace

Result<std::string> Render(const ctx::Ctx& ctx, const logging::Logger& log,
                           const std::vector<xp::Function>& functions, const Options& opts) {
  if (opts.Project == nullptr || opts.ProjFS == nullptr || opts.DependencyManager == nullptr) {
    return Fail("cannot render operation: the project, its file system and its dependency manager are required");
  }
  fs::Fs& fsys = *opts.ProjFS;

  auto loaded = LoadInside(opts.Operation, [&] { return xp::op::LoadOperation(fsys, opts.Operation); });
  if (!loaded) return Fail(Wrapf(loaded.error(), "cannot load operation from {}", Quoted(opts.Operation)));
  xp::Operation op = std::move(*loaded);

  std::vector<xp::Secret> secrets;
  if (!opts.FunctionCredentials.empty()) {
    auto s = LoadInside(opts.FunctionCredentials, [&] { return xp::LoadCredentials(fsys, opts.FunctionCredentials); });
    if (!s) return Fail(Wrapf(s.error(), "cannot load secrets from {}", Quoted(opts.FunctionCredentials)));
    secrets = std::move(*s);
  }

  std::vector<json::Value> required;
  if (!opts.RequiredResources.empty()) {
    auto r = LoadInside(opts.RequiredResources,
                        [&] { return xp::LoadRequiredResources(fsys, opts.RequiredResources); });
    if (!r) {
      return Fail(Wrapf(r.error(), "cannot load required resources from {}", Quoted(opts.RequiredResources)));
    }
    required = std::move(*r);
  }

  if (!opts.WatchedResource.empty()) {
    auto w = LoadInside(opts.WatchedResource, [&] { return xp::LoadRequiredResources(fsys, opts.WatchedResource); });
    if (!w) return Fail(Wrapf(w.error(), "cannot load watched resource from {}", Quoted(opts.WatchedResource)));
    if (w->size() != 1) return Fail(Errorf("--watched-resource must contain exactly one resource, got {}", w->size()));
    xp::op::InjectWatchedResource(op, w->front());
    required.push_back(std::move(w->front()));
  }

  std::vector<xp::Function> fns;
  {
    auto deps = LoadFunctions(ctx, *opts.Project, *opts.DependencyManager);
    if (!deps) return Fail(Wrap(deps.error(), "cannot load functions from project"));
    fns = std::move(*deps);
  }
  fns.insert(fns.end(), functions.begin(), functions.end());
  // A step calling a function the project does not have is found before
  // anything starts, with the names the project does have.
  if (op.spec.is_object() && op.spec.contains("pipeline")) QO_TRY(driver::CheckPipelineFunctions(op.spec["pipeline"], fns));

  std::unique_ptr<xp::Engine> engine = xp::NewEngineFromFlags(opts.EngineFlags, log);

  // Declared before `cleanups`, so that they outlive the release actions
  // that use them.
  std::unique_ptr<xp::contextfn::Handle> context_fn;
  std::optional<xp::FunctionAddresses> runtimes;
  render::FunctionLogCollector* collector = opts.FunctionLogCollector;
  Cleanups cleanups;

  const bool seed = !opts.ContextValues.empty() || !opts.ContextFiles.empty();
  if (seed || opts.IncludeContext) {
    QO_TRY(engine->CheckContextSupport());
    auto data = driver::BuildContextData(fsys, opts.ContextFiles, opts.ContextValues);
    if (!data) return Fail(Wrap(data.error(), "cannot build context data"));
    auto parsed = xp::ParseContextData(*data);
    if (!parsed) return Fail(Wrap(parsed.error(), "cannot parse context data"));
    // A renderer in a container reaches the workstation through Docker's
    // host alias, not through the loopback interface.
    xp::contextfn::Options cfn_opts{.all_interfaces = opts.EngineFlags.CrossplaneBinary.empty()};
    auto started = xp::contextfn::Start(ctx, log, std::move(*parsed), cfn_opts);
    if (!started) return Fail(Wrap(started.error(), "cannot start context function"));
    context_fn = std::move(*started);
    cleanups.Add([&context_fn] { context_fn->Stop(); });

    xp::Function cfn;
    cfn.metadata.name = std::string(xp::contextfn::kFunctionName);
    cfn.metadata.annotations = {{std::string(xp::kAnnotationRuntime), std::string(xp::kRuntimeTypeDevelopment)},
                                {std::string(xp::kAnnotationRuntimeDevelopmentTarget), context_fn->Target()}};
    fns.push_back(std::move(cfn));

    json::Value& pipeline = Pipeline(op);
    if (seed) pipeline.insert(pipeline.begin(), ContextStep(kInjectContextStep, context_fn->SeedInput()));
    if (opts.IncludeContext) pipeline.push_back(ContextStep(kExtractContextStep, context_fn->CaptureInput()));
  }

  if (auto st = xp::OverrideFunctionAnnotations(fns, opts.FunctionAnnotations); !st) {
    return Fail(Wrap(st.error(), "cannot apply function annotation overrides"));
  }
  // Overrides meant for the user's functions (a Development runtime, say)
  // must not point the pipeline's context steps elsewhere: the context
  // function keeps being served here.
  if (context_fn) {
    auto& annotations = fns.back().metadata.annotations;
    annotations[std::string(xp::kAnnotationRuntime)] = std::string(xp::kRuntimeTypeDevelopment);
    annotations[std::string(xp::kAnnotationRuntimeDevelopmentTarget)] = context_fn->Target();
  }

  QO_TRY(driver::CheckDevelopmentTargets(opts.EngineFlags.CrossplaneBinary.empty(), fns));

  {
    auto cleanup = engine->Setup(ctx, fns);
    if (!cleanup) return Fail(Wrap(cleanup.error(), "cannot set up render engine"));
    cleanups.Add(std::move(*cleanup));
  }

  // Operations send no schemas: their functions are not given the
  // project's API schemas.
  const std::vector<json::Value> schemas;

  // gRPC's own messages would mix with the render's output; they stay off
  // for the rest of the process.
  driver::DiscardGrpcLogs();

  if (collector != nullptr) collector->AnnotateFunctions(fns);

  {
    auto started = xp::StartFunctionRuntimes(ctx, log, fns);
    if (!started) return Fail(Wrap(started.error(), "cannot start functions"));
    runtimes = std::move(*started);
    cleanups.Add([&runtimes] { (void)runtimes->Stop(ctx::Background()); });
  }
  QO_TRY(driver::CheckDevelopmentFunctionsListen(ctx, Pipeline(op), fns, runtimes->HostAddresses()));
  if (collector != nullptr) {
    // Not worth waiting for when the program is made to end early.
    cleanups.Add([collector] {
      auto [collect_ctx, cancel] = ctx::WithTimeout(ctx::ReleaseContext(), kLogCollectionTimeout);
      collector->Collect(collect_ctx);
      cancel();
    }, Cleanups::kSkipOnExit);
  }

  // The renderer calls the functions through relays, which see the call a
  // render is waiting on when its time runs out.
  std::unique_ptr<xp::CallRelays> relays = driver::StartRelays(ctx, *engine, *runtimes, log);
  auto req = xp::BuildOperationRequest(op, driver::RendererAddresses(*runtimes, relays.get()), secrets, required,
                                       schemas);
  if (!req) return Fail(Wrap(req.error(), "cannot build render request"));

  auto rsp = engine->Render(ctx, *req);
  // A function that ended on its own (it serves until it is stopped) has
  // failed: it explains a failed render better than the renderer can, and
  // it makes a render that seemed to succeed a failure.
  std::vector<std::string> ended = driver::EndedFunctions(*runtimes);
  if (!rsp) {
    return Fail(driver::WithWaitingOn(WithEndedFunctions(Wrap(rsp.error(), "cannot render operation"), ended), ctx,
                                      relays.get(), Pipeline(op), runtimes->HostAddresses()));
  }
  if (!ended.empty()) {
    return Fail(WithEndedFunctions(New("cannot render operation: a function ended during the render"), ended));
  }

  auto parsed = xp::ParseOperationResponse(rsp->has_operation() ? &rsp->operation() : nullptr);
  if (!parsed) return Fail(Wrap(parsed.error(), "cannot parse render response"));
  xp::RenderedOperation out = std::move(*parsed);
  if (!out.Operation) {
    return Fail("cannot parse render response: the renderer returned no Operation (is it a Crossplane version "
                "that renders operations?)");
  }

  if (opts.IncludeContext && context_fn) {
    if (auto captured = context_fn->Captured()) {
      out.CapturedContext = json::Value{
          {"apiVersion", xp::kResultAPIVersion}, {"kind", "Context"}, {"fields", xp::JSONFromStruct(*captured)}};
    }
  }
  if (opts.IncludeFullOperation) out.Operation->spec = op.spec;

  std::string stream;
  QO_TRY(AppendDocument(stream, json::Value(json::ToJSON(*out.Operation)), "operation resource"));
  for (const json::Value& applied : out.AppliedResources) QO_TRY(AppendDocument(stream, applied, "applied resource"));
  if (opts.IncludeFunctionResults) {
    for (const json::Value& result : out.Results) QO_TRY(AppendDocument(stream, result, "function result"));
  }
  if (opts.IncludeContext && out.CapturedContext) QO_TRY(AppendDocument(stream, *out.CapturedContext, "context"));
  return stream;
}

}  // namespace qo::render::operations
