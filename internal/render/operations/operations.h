// Rendering one Crossplane operation (an Operation, CronOperation or
// WatchOperation) on the workstation: its function pipeline runs against
// the project's functions and the result comes back as a YAML stream.
//
//   Options opts;
//   opts.EngineFlags.CrossplaneImage = "...";   // or CrossplaneBinary
//   opts.Project = &project; opts.ProjFS = project_fs; opts.DependencyManager = manager.get();
//   opts.Operation = "operations/nightly/operation.yaml";
//   std::string stream = QO_TRY(Render(ctx, log, built_functions, opts));
//
// The stream holds YAML documents, each after a line "---": the rendered
// Operation, every applied resource, then (when asked for) one Result per
// pipeline event and the captured context. Render prints nothing. Whatever
// it started (the context function, the render network, the function
// runtimes) is released before it returns, in the reverse order of start,
// with the function logs collected first while the containers still exist.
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
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::render::operations {

// What to render and how. Paths are relative to the project folder and
// read through ProjFS.
struct Options {
  // Which renderer runs and where.
  crossplane::render::EngineFlags EngineFlags;
  // The project, defaults applied; its dependencies give Function packages.
  const project::v2alpha1::Project* Project = nullptr;
  fs::FsPtr ProjFS;
  // Print the rendered Operation with the spec that was sent (context steps
  // and watched-resource selectors included) instead of the rendered one.
  bool IncludeFullOperation = false;
  // Add one Result document per pipeline event.
  bool IncludeFunctionResults = false;
  // Capture the context the pipeline ends with as a Context document.
  bool IncludeContext = false;
  std::string Operation;
  // A YAML file or folder of Secrets; empty: none.
  std::string FunctionCredentials;
  // A YAML file or folder of resources functions may request; empty: none.
  std::string RequiredResources;
  // A YAML file or folder with exactly one resource; empty: none.
  std::string WatchedResource;
  // Context key to file (read through ProjFS), and to inline YAML or JSON;
  // a key in both takes the inline value.
  std::map<std::string, std::string> ContextFiles;
  std::map<std::string, std::string> ContextValues;
  // Carried for callers; Render does not read it.
  uint32_t Concurrency = 0;
  // "KEY=VALUE" annotations set on every function.
  std::vector<std::string> FunctionAnnotations;
  // Carried for callers; Render does not read it.
  std::shared_ptr<const xpkg::dep::manager::ImageResolver> ImageResolver;
  // Resolves the project's package dependencies; required.
  dependency::DependencyManager* DependencyManager = nullptr;
  // When set, the logs of the Docker-run functions are collected into it.
  render::FunctionLogCollector* FunctionLogCollector = nullptr;
};

// Renders the operation of `opts` with the Function packages of the
// project's dependencies followed by `functions` (the project's own, built
// into the local Docker engine). `ctx` bounds the whole render. Errors are
// "PHRASE: cause", the phrase naming the step that failed ("cannot load
// operation from %q", "cannot start functions", "cannot render operation",
// ...); a render in which a Docker-run function stopped serving fails and
// names that function with its exit status and last log lines.
Result<std::string> Render(const ctx::Ctx& ctx, const logging::Logger& log,
                           const std::vector<crossplane::render::Function>& functions, const Options& opts);

}  // namespace qo::render::operations
