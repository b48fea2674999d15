#include "internal/render/operations/operations.h"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <grpc/support/log.h>

#include "internal/crossplane/render/contextfn/contextfn.h"
#include "internal/crossplane/render/loaders.h"
#include "internal/crossplane/render/op/op.h"
#include "internal/crossplane/render/request.h"
#include "internal/crossplane/render/runtime.h"
#include "internal/crossplane/render/structs.h"
#include "internal/render/functions.h"
#include "lib/gofmt/quote.h"
#include "lib/yaml/writer.h"

namespace qo::render::operations {

namespace {

namespace xp = crossplane::render;
using namespace std::chrono_literals;

constexpr std::string_view kContextAPIVersion = "render.crossplane.io/v1beta1";
constexpr std::string_view kContextKind = "Context";
constexpr std::string_view kInjectContextStep = "crossplane-render-inject-context";
constexpr std::string_view kExtractContextStep = "crossplane-render-extract-context";
// How long the logs of the functions may take to collect, and their
// runtimes to be asked whether they ended, whatever time the render had.
constexpr auto kCollectTimeout = 30s;
constexpr auto kInspectTimeout = 10s;

// Actions that release what a render started, run in the reverse order of
// registration when the render returns, however it returns.
class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> action) { actions_.push_back(std::move(action)); }

 private:
  std::vector<std::function<void()>> actions_;
};

void DiscardGrpcLog(gpr_log_func_args*) {}

// The error of a failed render, with one line for each function that ended.
Error WithEndedFunctions(const Error& err, const std::vector<std::string>& ended) {
  if (ended.empty()) return err;
  std::string text = err.Message();
  for (const std::string& e : ended) text += "\n" + e;
  return WrapWithMessage(err, std::move(text));
}

std::string Quoted(std::string_view s) { return gofmt::Quote(s); }

// A pipeline step calling the context function with `input` (JSON text).
Result<json::Value> ContextStep(std::string_view name, const std::string& input) {
  auto parsed = json::Parse(input);
  if (!parsed) return Fail(parsed.error());
  return json::Value{{"step", name},
                     {"functionRef", {{"name", xp::contextfn::kFunctionName}}},
                     {"input", std::move(*parsed)}};
}

// The pipeline of an Operation spec, made when missing (LoadOperation has
// checked its shape).
json::Value& Pipeline(xp::Operation& op) {
  if (!op.spec.is_object()) op.spec = json::Value::object();
  json::Value& pipeline = op.spec["pipeline"];
  if (!pipeline.is_array()) pipeline = json::Value::array();
  return pipeline;
}

// One document of the output stream: "---", then the object as YAML.
template <typename T>
Status AppendDocument(std::string& out, const T& object) {
  std::string text = QO_TRY(yaml::JSONToYAML(object));
  out += "---\n";
  out += text;
  return Ok();
}

}  // namespace

Result<std::string> Render(const ctx::Ctx& ctx, const logging::Logger& log,
                           const std::vector<xp::Function>& functions, const Options& opts) {
  if (opts.Project == nullptr || opts.ProjFS == nullptr || opts.DependencyManager == nullptr) {
    return Fail("cannot render operation: the project, its file system and its dependency manager are required");
  }
  fs::Fs& fsys = *opts.ProjFS;

  auto loaded = xp::op::LoadOperation(fsys, opts.Operation);
  if (!loaded) return Fail(Wrapf(loaded.error(), "cannot load operation from {}", Quoted(opts.Operation)));
  xp::Operation op = std::move(*loaded);

  std::vector<xp::Secret> secrets;
  if (!opts.FunctionCredentials.empty()) {
    auto s = xp::LoadCredentials(fsys, opts.FunctionCredentials);
    if (!s) return Fail(Wrapf(s.error(), "cannot load secrets from {}", Quoted(opts.FunctionCredentials)));
    secrets = std::move(*s);
  }

  std::vector<json::Value> required;
  if (!opts.RequiredResources.empty()) {
    auto r = xp::LoadRequiredResources(fsys, opts.RequiredResources);
    if (!r) {
      return Fail(Wrapf(r.error(), "cannot load required resources from {}", Quoted(opts.RequiredResources)));
    }
    required = std::move(*r);
  }

  if (!opts.WatchedResource.empty()) {
    auto w = xp::LoadRequiredResources(fsys, opts.WatchedResource);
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

  std::unique_ptr<xp::Engine> engine = xp::NewEngineFromFlags(opts.EngineFlags, log);

  // Declared before anything it releases may be needed by: the actions run
  // when Render returns, before the objects below them are destroyed.
  std::unique_ptr<xp::contextfn::Handle> context_fn;
  std::optional<xp::FunctionAddresses> runtimes;
  render::FunctionLogCollector* collector = opts.FunctionLogCollector;
  Cleanups cleanups;

  const bool seed = !opts.ContextValues.empty() || !opts.ContextFiles.empty();
  if (seed || opts.IncludeContext) {
    QO_TRY(engine->CheckContextSupport());
    auto data = xp::BuildContextData(fsys, opts.ContextFiles, opts.ContextValues);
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
    if (seed) {
      auto step = ContextStep(kInjectContextStep, context_fn->SeedInput());
      if (!step) return Fail(Wrap(step.error(), "cannot start context function"));
      pipeline.insert(pipeline.begin(), std::move(*step));
    }
    if (opts.IncludeContext) {
      auto step = ContextStep(kExtractContextStep, context_fn->CaptureInput());
      if (!step) return Fail(Wrap(step.error(), "cannot start context function"));
      pipeline.push_back(std::move(*step));
    }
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
  gpr_set_log_function(DiscardGrpcLog);

  if (collector != nullptr) collector->AnnotateFunctions(fns);

  {
    auto started = xp::StartFunctionRuntimes(ctx, log, fns);
    if (!started) return Fail(Wrap(started.error(), "cannot start functions"));
    runtimes = std::move(*started);
    cleanups.Add([&runtimes] { (void)runtimes->Stop(ctx::Background()); });
  }
  if (collector != nullptr) {
    cleanups.Add([collector] {
      auto [collect_ctx, cancel] = ctx::WithTimeout(ctx::Background(), kCollectTimeout);
      collector->Collect(collect_ctx);
      cancel();
    });
  }

  auto req = xp::BuildOperationRequest(op, runtimes->Addresses(), secrets, required, schemas);
  if (!req) return Fail(Wrap(req.error(), "cannot build render request"));

  auto rsp = engine->Render(ctx, *req);
  // A function that ended on its own (it serves until it is stopped) has
  // failed: it explains a failed render better than the renderer can, and
  // it makes a render that seemed to succeed a failure.
  std::vector<std::string> ended;
  {
    auto [inspect_ctx, cancel] = ctx::WithTimeout(ctx::Background(), kInspectTimeout);
    ended = runtimes->EndedFunctions(inspect_ctx);
    cancel();
  }
  if (!rsp) return Fail(WithEndedFunctions(Wrap(rsp.error(), "cannot render operation"), ended));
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
          {"apiVersion", kContextAPIVersion}, {"kind", kContextKind}, {"fields", xp::JSONFromStruct(*captured)}};
    }
  }
  if (opts.IncludeFullOperation) out.Operation->spec = op.spec;

  std::string stream;
  if (auto st = AppendDocument(stream, json::ToJSON(*out.Operation)); !st) {
    return Fail(Wrap(st.error(), "failed to encode operation resource to YAML"));
  }
  for (const json::Value& applied : out.AppliedResources) {
    if (auto st = AppendDocument(stream, applied); !st) {
      return Fail(Wrap(st.error(), "failed to encode applied resource to YAML"));
    }
  }
  if (opts.IncludeFunctionResults) {
    for (const json::Value& result : out.Results) {
      if (auto st = AppendDocument(stream, result); !st) {
        return Fail(Wrap(st.error(), "failed to encode function result to YAML"));
      }
    }
  }
  if (opts.IncludeContext && out.CapturedContext) {
    if (auto st = AppendDocument(stream, *out.CapturedContext); !st) {
      return Fail(Wrap(st.error(), "failed to encode context to YAML"));
    }
  }
  return stream;
}

}  // namespace qo::render::operations
