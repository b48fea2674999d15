/*
 * Renders a composite resource through the function pipeline of its Composition and returns the
 * result as a YAML stream. Render first loads and checks its inputs, then starts the context
 * function, the engine and the function runtimes, registering a release action for each as it
 * goes. The request is built from what was loaded plus the addresses of the running functions, and
 * the response is turned into documents. The Composition is edited on the way, since context steps
 * are added to its pipeline. The order of the steps matters: annotations must be final before the
 * runtimes start, and logs must be read before the runtimes stop.
 */
#include "internal/render/render.h"

#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "internal/crossplane/render/contextfn/contextfn.h"
#include "internal/crossplane/render/loaders.h"
#include "internal/crossplane/render/request.h"
#include "internal/crossplane/render/runtime.h"
#include "internal/crossplane/render/structs.h"
#include "internal/render/defaults.h"
#include "internal/render/driver.h"
#include "internal/render/functions.h"
#include "internal/render/schemas.h"
#include "internal/render/xrd.h"
#include "lib/gofmt/quote.h"
#include "lib/yaml/writer.h"

namespace qo::render {

namespace xr = crossplane::render;
using driver::AppendDocument;
using driver::Cleanups;
using driver::ContextStep;
using driver::DiscardGrpcLogs;
using driver::kExtractContextStep;
using driver::kInjectContextStep;
using driver::kLogCollectionTimeout;
using driver::LoadInside;
using driver::WithEndedFunctions;
namespace contextfn = crossplane::render::contextfn;

namespace {

// The string at `key` of an object, or "" (wrong types included).
std::string StringAt(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return "";
  auto it = v.find(std::string(key));
  if (it == v.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string Quoted(std::string_view s) { return gofmt::Quote(s); }

// The pipeline of the Composition's spec, made an array when it is not one.
json::Value& Pipeline(xr::Composition& comp) {
  // Changes the Composition it is given: a spec or pipeline of another type is replaced by an
  // empty one. The returned reference points into comp.spec, so inserting through it edits the
  // pipeline that is later sent.
  if (!comp.spec.is_object()) comp.spec = json::Value::object();
  json::Value& p = comp.spec["pipeline"];
  if (!p.is_array()) p = json::Value::array();
  return p;
}

}  // namespace

// Merges objects key by key at every depth, with the overlay winning. Arrays and plain values are
// replaced whole: {spec: {a: 1, l: [1, 2]}} under {spec: {b: 2, l: [3]}} gives {spec: {a: 1, b: 2,
// l: [3]}}. A null in the overlay also replaces the base value.
json::Value MergeOver(json::Value base, const json::Value& overlay) {
  if (!base.is_object() || !overlay.is_object()) return overlay;
  for (const auto& [key, value] : overlay.items()) {
    auto it = base.find(key);
    // Both sides must be objects to go deeper; otherwise the overlay's value takes the key, which
    // also adds keys the base lacks.
    if (it != base.end() && it->is_object() && value.is_object()) {
      *it = MergeOver(std::move(*it), value);
    } else {
      base[key] = value;
    }
  }
  return base;
}

// Every early return is an error with the failed step as prefix. Returning also releases whatever
// has been registered up to that point, so a new resource needs its release action added right
// after it is acquired.
Result<std::string> Render(const ctx::Ctx& ctx, const logging::Logger& log,
                           std::vector<xr::Function> embedded_functions, Options opts) {
  // These are dereferenced without further checks below.
  if (opts.Project == nullptr || !opts.ProjFS || opts.DependencyManager == nullptr) {
    return Fail("render needs a project, its file system and a dependency manager");
  }
  fs::Fs& fsys = *opts.ProjFS;

  auto xr_obj = LoadInside(opts.CompositeResource, [&] { return xr::LoadCompositeResource(fsys, opts.CompositeResource); });
  if (!xr_obj) return Fail(Wrapf(xr_obj.error(), "cannot load composite resource from {}", Quoted(opts.CompositeResource)));
  json::Value composite = std::move(*xr_obj);

  auto comp_loaded = LoadInside(opts.Composition, [&] { return xr::LoadComposition(fsys, opts.Composition); });
  if (!comp_loaded) return Fail(Wrapf(comp_loaded.error(), "cannot load Composition from {}", Quoted(opts.Composition)));
  xr::Composition comp = std::move(*comp_loaded);

  // The XR must be of the type the Composition composes.
  const json::Value type_ref = comp.spec.is_object() && comp.spec.contains("compositeTypeRef")
                                   ? comp.spec["compositeTypeRef"]
                                   : json::Value::object();
  const std::string xr_api = StringAt(composite, "apiVersion"), xr_kind = StringAt(composite, "kind");
  const std::string ref_api = StringAt(type_ref, "apiVersion"), ref_kind = StringAt(type_ref, "kind");
  // The comparison is on exact strings, version included: an XR of example.org/v1 does not match a
  // reference to example.org/v1alpha1. A missing or non-string field reads as empty.
  if (xr_api != ref_api || xr_kind != ref_kind) {
    return Fail(Errorf("CompositeResource {}.{} does not match Composition compositeTypeRef {}.{}", xr_kind, xr_api,
                       ref_kind, ref_api));
  }

  // Kept beyond the loading step because schema loading and the request use it again; it stays
  // empty when no XRD was given.
  std::optional<xrdv1::CompositeResourceDefinition> xrd;
  if (!opts.XRD.empty()) {
    auto loaded = LoadInside(opts.XRD, [&] { return LoadXRD(fsys, opts.XRD); });
    if (!loaded) return Fail(Wrapf(loaded.error(), "cannot load XRD from {}", Quoted(opts.XRD)));
    xrd = std::move(*loaded);
    auto crd = DeriveCompositeCRD(*xrd);
    if (!crd) return Fail(Wrapf(crd.error(), "cannot derive composite CRD from XRD {}", Quoted(xrd->metadata.name)));
    // Writes the defaults into the composite itself, so they reach both the renderer and the
    // merged output of IncludeFullXR.
    if (auto st = DefaultValues(composite, *crd); !st) {
      std::string name = composite.is_object() && composite.contains("metadata")
                             ? StringAt(composite["metadata"], "name")
                             : std::string();
      return Fail(Wrapf(st.error(), "cannot default values for XR {}", Quoted(name)));
    }
  }

  // Optional inputs follow one pattern: an empty path leaves the list empty, and the request is
  // built with it as it is.
  std::vector<xr::Secret> secrets;
  if (!opts.FunctionCredentials.empty()) {
    auto loaded =
        LoadInside(opts.FunctionCredentials, [&] { return xr::LoadCredentials(fsys, opts.FunctionCredentials); });
    if (!loaded) return Fail(Wrapf(loaded.error(), "cannot load secrets from {}", Quoted(opts.FunctionCredentials)));
    secrets = std::move(*loaded);
  }
  std::vector<json::Value> observed;
  if (!opts.ObservedResources.empty()) {
    auto loaded =
        LoadInside(opts.ObservedResources, [&] { return xr::LoadObservedResources(fsys, opts.ObservedResources); });
    if (!loaded) {
      return Fail(Wrapf(loaded.error(), "cannot load observed composed resources from {}",
                        Quoted(opts.ObservedResources)));
    }
    observed = std::move(*loaded);
  }
  std::vector<json::Value> extra;
  if (!opts.ExtraResources.empty()) {
    auto loaded =
        LoadInside(opts.ExtraResources, [&] { return xr::LoadRequiredResources(fsys, opts.ExtraResources); });
    if (!loaded) return Fail(Wrapf(loaded.error(), "cannot load extra resources from {}", Quoted(opts.ExtraResources)));
    extra = std::move(*loaded);
  }

  auto deps = LoadFunctions(ctx, *opts.Project, *opts.DependencyManager);
  if (!deps) return Fail(Wrap(deps.error(), "cannot load functions from project"));
  std::vector<xr::Function> fns = std::move(*deps);
  // Functions from dependencies come first and the project's own after them.
  for (auto& f : embedded_functions) fns.push_back(std::move(f));
  // A step calling a function the project does not have is found before
  // anything starts, with the names the project does have.
  if (comp.spec.is_object() && comp.spec.contains("pipeline")) {
    // Runs before the context steps are added, as their function is not yet in the list and would
    // be reported as unknown. The contains check above keeps a Composition without a pipeline
    // unchanged.
    QO_TRY(driver::CheckPipelineFunctions(comp.spec["pipeline"], fns));
  }

  // Declared before the cleanups, so the engine is destroyed after them and still exists while its
  // own cleanup runs.
  std::unique_ptr<xr::Engine> engine = xr::NewEngineFromFlags(opts.EngineFlags, log);

  // From here on, what is acquired is released on return. The first action
  // registered runs last and says that everything has been released.
  Cleanups cleanups;
  cleanups.Add([&log] { log.Debug("Render resources released"); });

  const bool seed = !opts.ContextValues.empty() || !opts.ContextFiles.empty();
  const bool capture = opts.IncludeContext;
  std::shared_ptr<contextfn::Handle> context_fn;
  if (seed || capture) {
    // Asked before anything is started, so a renderer that cannot handle context fails early.
    QO_TRY(engine->CheckContextSupport());
    auto data = driver::BuildContextData(fsys, opts.ContextFiles, opts.ContextValues);
    if (!data) return Fail(Wrap(data.error(), "cannot build context data"));
    auto parsed = xr::ParseContextData(*data);
    if (!parsed) return Fail(Wrap(parsed.error(), "cannot parse context data"));
    // A renderer in a container reaches the workstation through Docker's
    // host alias, so then the function listens beyond the loopback.
    const bool docker_engine = opts.EngineFlags.CrossplaneBinary.empty();
    auto started = contextfn::Start(ctx, log, std::move(*parsed), {.all_interfaces = docker_engine});
    if (!started) return Fail(Wrap(started.error(), "cannot start context function"));
    context_fn = std::move(*started);
    // The action holds its own share of the handle, which keeps the context function alive until
    // it has been stopped.
    cleanups.Add([context_fn] { context_fn->Stop(); });

    // The context function joins the list as an ordinary function with a Development runtime, so
    // the runtimes connect to the address already being served and start no container for it.
    xr::Function f;
    f.metadata.name = std::string(contextfn::kFunctionName);
    f.metadata.annotations[std::string(xr::kAnnotationRuntime)] = std::string(xr::kRuntimeTypeDevelopment);
    f.metadata.annotations[std::string(xr::kAnnotationRuntimeDevelopmentTarget)] = context_fn->Target();
    // It must stay the last entry: the code after the annotation overrides finds it with
    // fns.back().
    fns.push_back(std::move(f));

    json::Value& pipeline = Pipeline(comp);
    // Seeding goes first and capturing last, so a pipeline of a, b becomes inject, a, b, extract.
    // The user's steps then see the seeded values, and the capture sees what the last of them
    // left.
    if (seed) pipeline.insert(pipeline.begin(), ContextStep(kInjectContextStep, context_fn->SeedInput()));
    if (capture) pipeline.push_back(ContextStep(kExtractContextStep, context_fn->CaptureInput()));
  }

  if (auto st = xr::OverrideFunctionAnnotations(fns, opts.FunctionAnnotations); !st) {
    return Fail(Wrap(st.error(), "cannot apply function annotation overrides"));
  }
  // Overrides meant for the user's functions (a Development runtime, say)
  // must not point the pipeline's context steps elsewhere: the context
  // function keeps being served here.
  if (context_fn) {
    auto& annotations = fns.back().metadata.annotations;
    annotations[std::string(xr::kAnnotationRuntime)] = std::string(xr::kRuntimeTypeDevelopment);
    annotations[std::string(xr::kAnnotationRuntimeDevelopmentTarget)] = context_fn->Target();
  }

  // Placed after the overrides because they can switch a function to the Development runtime or
  // change its target.
  QO_TRY(driver::CheckDevelopmentTargets(opts.EngineFlags.CrossplaneBinary.empty(), fns));

  auto engine_cleanup = engine->Setup(ctx, fns);
  if (!engine_cleanup) return Fail(Wrap(engine_cleanup.error(), "cannot set up render engine"));
  // Registered before the runtimes' release action, so the engine is torn down after the functions
  // have stopped.
  cleanups.Add(std::move(*engine_cleanup));
  log.Debug("Render engine set up", {{"functions", fns.size()}});

  std::vector<json::Value> schemas =
      LoadAllSchemas(ctx, opts.Project, xrd ? &*xrd : nullptr, opts.DependencyManager, log);

  DiscardGrpcLogs();

  // Has to precede the start of the runtimes, which work from the annotations the functions carry
  // at that moment.
  if (opts.FunctionLogCollector != nullptr) opts.FunctionLogCollector->AnnotateFunctions(fns);

  auto started = xr::StartFunctionRuntimes(ctx, log, fns);
  if (!started) return Fail(Wrap(started.error(), "cannot start functions"));
  // Shared between this function and the release actions, which keep their own copy.
  auto runtimes = std::make_shared<xr::FunctionAddresses>(std::move(*started));
  log.Debug("Functions started", {{"functions", runtimes->Addresses().size()}});
  // Uses a background context because ctx may already be cancelled or out of time, and the
  // runtimes still have to be stopped. It is registered ahead of the listening check so that a
  // failure there releases them too.
  cleanups.Add([runtimes] { (void)runtimes->Stop(ctx::Background()); });
  QO_TRY(driver::CheckDevelopmentFunctionsListen(ctx, Pipeline(comp), fns, runtimes->HostAddresses()));
  if (auto* collector = opts.FunctionLogCollector; collector != nullptr) {
    // Not worth waiting for when the program is made to end early.
    cleanups.Add([collector] {
      // Added after the stop action and therefore run before it, while the logs can still be read.
      // The time limit keeps a stuck engine from holding up the return.
      auto [limited, cancel] = ctx::WithTimeout(ctx::ReleaseContext(), kLogCollectionTimeout);
      collector->Collect(limited);
      cancel();
    }, Cleanups::kSkipOnExit);
  }

  std::optional<json::Value> xrd_object;
  // The request takes the XRD as a plain JSON value; without one the optional stays empty.
  if (xrd) xrd_object = XRDToValue(*xrd);

  // The renderer calls the functions through relays, which see the call a
  // render is waiting on when its time runs out.
  std::unique_ptr<xr::CallRelays> relays = driver::StartRelays(ctx, *engine, *runtimes, log);
  // The addresses can be given only now that the runtimes and relays are up. The relays are
  // declared after the cleanups, so they are gone before the runtimes are stopped.
  auto req = xr::BuildCompositeRequest(composite, comp, driver::RendererAddresses(*runtimes, relays.get()), secrets,
                                       observed, extra, schemas, xrd_object);
  if (!req) return Fail(Wrap(req.error(), "cannot build render request"));

  auto rsp = engine->Render(ctx, *req);
  log.Debug("Renderer finished", {{"ok", rsp.has_value()}});
  // A function that ended on its own explains a failed render better than
  // the renderer can, and makes a render that seemed to succeed a failure.
  std::vector<std::string> ended = driver::EndedFunctions(*runtimes);
  // The message grows outward: the renderer's error behind its phrase, then the functions that
  // ended, then the call still being waited on.
  if (!rsp) {
    return Fail(driver::WithWaitingOn(WithEndedFunctions(Wrap(rsp.error(), "cannot render composite resource"), ended),
                                      ctx, relays.get(), Pipeline(comp), runtimes->HostAddresses()));
  }
  // The response is dropped here even though the renderer succeeded.
  if (!ended.empty()) {
    return Fail(WithEndedFunctions(New("cannot render composite resource: a function ended during the render"),
                                   ended));
  }

  // A response without a composite is passed on as null, which leaves it to the parser to report.
  auto out = xr::ParseCompositeResponse(rsp->has_composite() ? &rsp->composite() : nullptr);
  if (!out) return Fail(Wrap(out.error(), "cannot parse render response"));

  if (capture && context_fn) {
    // Nothing captured is not an error; the stream then simply has no Context document.
    if (auto captured = context_fn->Captured()) {
      json::Value doc = json::Value::object();
      doc["apiVersion"] = std::string(kRenderAPIVersion);
      doc["kind"] = "Context";
      doc["fields"] = xr::JSONFromStruct(*captured);
      out->CapturedContext = std::move(doc);
    }
  }

  std::string stream;
  json::Value xr_doc = out->CompositeResource;
  // Rendered fields win over the input, and input fields the renderer did not return are kept. The
  // input side already includes the XRD defaults.
  if (opts.IncludeFullXR) xr_doc = MergeOver(composite, out->CompositeResource);
  QO_TRY(AppendDocument(stream, xr_doc, "composite resource"));
  for (const json::Value& r : out->ComposedResources) QO_TRY(AppendDocument(stream, r, "composed resource"));
  // Results follow the composed resources and the context comes last. A document that cannot be
  // written fails the render, so no partial stream is returned.
  if (opts.IncludeFunctionResults) {
    for (const json::Value& r : out->Results) QO_TRY(AppendDocument(stream, r, "function result"));
  }
  if (out->CapturedContext) QO_TRY(AppendDocument(stream, *out->CapturedContext, "context"));
  return stream;
}

}  // namespace qo::render
