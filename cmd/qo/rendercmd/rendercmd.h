// What the render commands (`qo composition render`, `qo operation render`)
// share: the project they render in, prepared once in AfterApply, the build
// of the project's own functions into the local Docker engine, and the
// render itself under its time limit with the function logs written after.
//
//   // AfterApply
//   project_ = QO_TRY(rendercmd::RenderProject::Prepare(c, {.project_file = ProjectFile, .cache_dir = CacheDir,
//                                                            .git = GitFlags, .max_concurrency = MaxConcurrency}));
//   QO_TRY(project_->SetRelativePath(Composition, composition_rel));
//   render::ApplyEngineDefaults(EngineFlags);
//   pctx.Bind(std::make_shared<logging::Logger>(rendercmd::RenderLogger(c)));
//
//   // Run
//   auto fns = QO_TRY(project_->BuildFunctions(ctx, c, printer, NoBuildCache, BuildCacheDir));
//   ... fill the driver's options from project_ ...
//   return rendercmd::RenderAndPrint(ctx, Timeout, printer, collector.get(), pctx.Stderr(),
//                                    "unable to render function", [&](const ctx::Ctx& limited) {
//                                      return render::Render(limited, log, fns, opts);
//                                    });
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/qo/dependency/dependency.h"
#include "internal/apideps/apideps.h"
#include "internal/crossplane/render/objects.h"
#include "internal/dependency/dependency.h"
#include "internal/logging/logging.h"
#include "internal/morvane/context.h"
#include "internal/project/builder/builder.h"
#include "internal/project/project.h"
#include "internal/qoterm/printer.h"
#include "internal/render/function_logs.h"
#include "internal/xpkg/dep/manager/manager.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::cmd::rendercmd {

// The message wrapped around a path that cannot be made relative to the
// project folder (one that is outside it included).
inline constexpr std::string_view kRelativePathError = "failed to make file path relative to project filesystem";

// The project a render command works in. It stays at one address for its
// whole life (the dependency manager refers to the project), so commands
// hold it through the unique pointer Prepare gives.
class RenderProject {
 public:
  struct Options {
    // --project-file: relative to the working folder or absolute.
    std::string project_file = "morvane.yaml";
    // --cache-dir: the package cache (made when missing).
    std::string cache_dir;
    ::qo::dependency::GitFlags git;
    // --max-concurrency; 0 counts as 1.
    uint32_t max_concurrency = 8;
    // Where built-in API documents come from (hidden flags).
    dependency::LocationFlags locations{.K8sAPIRepository = std::string(apideps::Locations{}.kubernetes_repository)};
    // Where warnings about the project file go (standard error); may be
    // null.
    std::FILE* warnings = nullptr;
  };

  // Reads the project file as every project command does
  // (internal_project::LoadProject; its folder is the project folder, read
  // through `proj_fs`, which refuses paths that leave it), applies the
  // spec's defaults, then makes the
  // registry resolver (the project's image configurations, the Context's
  // keychain) and the project's dependency manager over the package cache
  // in `cache_dir`. Errors of the project parser, of the git flags and of
  // the manager are returned unchanged.
  static Result<std::unique_ptr<RenderProject>> Prepare(morvane::Context& c, const Options& options);

  RenderProject(const RenderProject&) = delete;
  RenderProject& operator=(const RenderProject&) = delete;

  // For a non-empty `path` (absolute, as the parser expands paths), stores
  // in `target` the path relative to the project folder; an empty path
  // leaves `target` unchanged. A path outside the project folder fails with
  // kRelativePathError and the cause "%q is outside the project folder %q",
  // so the user is not later told that an existing file does not exist.
  Status SetRelativePath(std::string_view path, std::string& target) const;

  // Builds the project's own functions (at most `concurrency` at once,
  // through the layer cache in `build_cache_dir` unless `no_build_cache`)
  // under the printer's step spinners and writes the images of the Docker
  // engine's architecture into the local engine; gives their Functions.
  // Error: "unable to build embedded functions: <cause>".
  Result<std::vector<crossplane::render::Function>> BuildFunctions(const ctx::Ctx& ctx, morvane::Context& c,
                                                                   qoterm::Printer& printer, bool no_build_cache,
                                                                   const std::string& build_cache_dir);

  // The project folder (absolute) and the project file's name in it.
  const std::string& Dir() const { return dir_; }
  const std::string& ProjectFileName() const { return project_file_name_; }

  // The project file as read, with the file system rooted at its folder.
  // Declared first: the references below point into it.
 private:
  dependency::ProjectFiles files_;

 public:
  fs::FsPtr& proj_fs = files_.proj_fs;
  internal_project::WithVersion& proj = files_.project;
  uint32_t concurrency = 1;
  ::qo::project::builder::FunctionIdentifierPtr function_identifier;
  std::unique_ptr<::qo::dependency::DependencyManager> m;
  std::shared_ptr<const ::qo::xpkg::dep::manager::ImageResolver> r;

 private:
  RenderProject() = default;
  std::string dir_;
  std::string project_file_name_;
};

// The logger a render runs with: the Context's when --debug was given at
// least once, else one that discards everything.
logging::Logger RenderLogger(const morvane::Context& c);

// Runs `render` with a context limited to `timeout` (derived from `ctx`)
// under one spinner titled "Rendering". On success the stream is printed as
// the command's result followed by one line break. On success and failure
// alike the collector's logs (when `collector` is set) are written to `err`
// afterwards. A failure is returned as `failure` ": " and the cause; when
// the time ran out, the cause is "the render did not finish within
// --timeout D", with ", waiting on step %q (function %q)" when the render's
// error says which call it was waiting on, then ": " and the render's
// error.
Status RenderAndPrint(const ctx::Ctx& ctx, std::chrono::nanoseconds timeout, qoterm::Printer& printer,
                      const render::FunctionLogCollector* collector, std::FILE* err, std::string_view failure,
                      const std::function<Result<std::string>(const ctx::Ctx&)>& render);

}  // namespace qo::cmd::rendercmd
