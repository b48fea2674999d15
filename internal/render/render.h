// Rendering one composite resource (XR) through one Composition on the
// workstation, without a cluster.
//
//   render::Options opts;
//   opts.Project = &project;  opts.ProjFS = project_fs;  opts.DependencyManager = manager.get();
//   opts.CompositeResource = "examples/xr.yaml";  opts.Composition = "apis/xbuckets/composition.yaml";
//   std::string stream = QO_TRY(render::Render(ctx, log, embedded_functions, opts));
//
// The function set is the Function packages among the project's
// dependencies (sorted by name), then the caller's embedded functions in
// the caller's order, then, when the context is seeded or captured, the
// in-process context function; they are started in that order.
//
// Every resource a render acquires is released before Render returns, on
// every path, in the reverse order of acquisition: the function logs are
// collected (under a time limit of their own, so they are read even after
// the caller's limit has passed), the function runtimes stopped, the
// engine's Docker network removed and the context function stopped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/crossplane/render/engine.h"
#include "internal/crossplane/render/objects.h"
#include "internal/dependency/dependency.h"
#include "internal/logging/logging.h"
#include "internal/render/function_logs.h"
#include "internal/xpkg/dep/manager/manager.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::render {

// The input of one render. Paths are relative to ProjFS.
struct Options {
  crossplane::render::EngineFlags EngineFlags;
  // Required: its dependencies and image configurations are read.
  const project::v2alpha1::Project* Project = nullptr;
  fs::FsPtr ProjFS;
  // Merge the rendered XR over the input XR in the output.
  bool IncludeFullXR = false;
  // Append the functions' results to the output.
  bool IncludeFunctionResults = false;
  // Capture the pipeline's context and append it to the output.
  bool IncludeContext = false;
  std::string CompositeResource;  // required
  std::string Composition;        // required
  std::string XRD;                // empty: none
  std::string FunctionCredentials;
  std::string ObservedResources;
  std::string ExtraResources;
  // Context key to the path of a file holding its value.
  std::map<std::string, std::string> ContextFiles;
  // Context key to the value's text; wins over ContextFiles.
  std::map<std::string, std::string> ContextValues;
  // Carried for callers; the render does not read it.
  uint32_t Concurrency = 0;
  // "key=value" annotation overrides applied to every function.
  std::vector<std::string> FunctionAnnotations;
  // Carried for callers; the render does not read it.
  std::shared_ptr<const xpkg::dep::manager::ImageResolver> ImageResolver;
  // Required: resolves the project's package dependencies.
  dependency::DependencyManager* DependencyManager = nullptr;
  // Optional: when set, the Docker-run functions' output is collected.
  ::qo::render::FunctionLogCollector* FunctionLogCollector = nullptr;
};

// The apiVersion of the Result and Context documents of the stream.
inline constexpr std::string_view kRenderAPIVersion = "render.crossplane.io/v1beta1";

// Renders and returns the YAML stream: each document preceded by "---\n",
// the XR first (with IncludeFullXR merged over the input XR), then every
// composed resource in response order, then with IncludeFunctionResults one
// Result per function result, then with IncludeContext the captured context
// as one Context document. `ctx` bounds every step up to and including the
// renderer's run. On failure the error says which step failed (see the
// messages in render.cc); a failure of the renderer, or a success after
// which a function container turns out to have ended, names each ended
// function with its exit status and last log lines.
Result<std::string> Render(const ctx::Ctx& ctx, const logging::Logger& log,
                           std::vector<crossplane::render::Function> embedded_functions, Options opts);

// `base` with `overlay` merged in: objects key by key, anything else in
// `overlay` replacing what `base` has.
json::Value MergeOver(json::Value base, const json::Value& overlay);

}  // namespace qo::render
