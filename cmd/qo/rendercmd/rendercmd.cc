/*
 * Loads a project with the dependency manager and resolver a render needs, builds its embedded
 * functions, and runs a render under a time limit. Prepare comes first: SetRelativePath and
 * BuildFunctions work on the folder, project and manager it fills in. RenderAndPrint and
 * RenderLogger keep no state and take what they need as arguments.
 */
#include "cmd/qo/rendercmd/rendercmd.h"

#include <sstream>

#include <fmt/format.h>

#include "cmd/qo/dependency/dependency.h"
#include "internal/crossplane/render/relay.h"
#include "internal/project/load.h"
#include "internal/render/functions.h"
#include "internal/xpkg/dep/resolver.h"
#include "lib/gofmt/duration.h"
#include "lib/gofmt/quote.h"

namespace qo::cmd::rendercmd {

Result<std::unique_ptr<RenderProject>> RenderProject::Prepare(morvane::Context& c, const Options& options) {
  std::unique_ptr<RenderProject> p(new RenderProject());
  // Zero would leave no worker, so it becomes 1; other values are kept.
  p->concurrency = options.max_concurrency == 0 ? 1 : options.max_concurrency;

  internal_project::LoadedProject loaded = QO_TRY(internal_project::LoadProject(options.project_file, options.warnings));
  p->dir_ = std::move(loaded.dir);
  p->project_file_name_ = std::move(loaded.file_name);
  p->proj_fs = std::move(loaded.proj_fs);
  p->proj = std::move(loaded.project);
  // Defaults are filled in before the resolver below reads the image configuration from the spec.
  p->proj.spec->Default();

  // The registry resolver: image rewrites of the project, the Context's
  // registry credentials.
  auto fetcher = std::make_shared<xpkg::dep::LocalFetcher>(
      std::vector<xpkg::dep::LocalFetcher::Option>{xpkg::dep::LocalFetcher::WithKeychain(c.RegistryKeychain())});
  p->r = std::make_shared<xpkg::dep::manager::RegistryResolver>(xpkg::dep::Resolver(
      {xpkg::dep::Resolver::WithImageConfig(p->proj.spec->image_config), xpkg::dep::Resolver::WithFetcher(fetcher)}));

  // The manager refers to the project and its file system; both live in
  // this object, which never moves.
  p->files_.proj_file = p->project_file_name_;
  p->m = QO_TRY(dependency::MakeManager(c, p->files_, options.git, options.cache_dir, options.locations,
                                        options.project_file));
  p->function_identifier = ::qo::project::builder::DefaultFunctionIdentifier();
  return p;
}

// Turns a path given relative to the working directory into one relative to the project folder.
// With the project in /p and the working directory /p/a, "x.yaml" becomes "a/x.yaml". An empty
// path succeeds and leaves `target` alone, as does each failure.
Status RenderProject::SetRelativePath(std::string_view path, std::string& target) const {
  if (path.empty()) return Ok();
  std::string abs = std::string(path);
  if (!fs::IsAbs(abs)) {
    auto made = fs::Abs(abs);
    if (!made) return Fail(Wrap(made.error(), kRelativePathError));
    abs = *made;
  }
  auto rel = fs::Rel(dir_, abs);
  if (!rel) return Fail(Wrap(rel.error(), kRelativePathError));
  // Testing for ".." alone or "../" in front, not just two dots, keeps a file such as "..data"
  // inside the folder valid.
  if (*rel == ".." || rel->starts_with("../")) {
    return Fail(Wrap(Error(fmt::format("{} is outside the project folder {}", gofmt::Quote(abs), gofmt::Quote(dir_))),
                     kRelativePathError));
  }
  target = std::move(*rel);
  return Ok();
}

Result<std::vector<crossplane::render::Function>> RenderProject::BuildFunctions(const ctx::Ctx& ctx,
                                                                                morvane::Context& c,
                                                                                qoterm::Printer& printer,
                                                                                bool no_build_cache,
                                                                                const std::string& build_cache_dir) {
  std::vector<crossplane::render::Function> fns;
  // The callback can return only a Status, so the functions leave it through the captured `fns`.
  auto st = printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
    fns = QO_TRY(render::BuildEmbeddedFunctionsLocalDaemon(ctx, c, proj, proj_fs, concurrency, no_build_cache,
                                                           build_cache_dir, nullptr, function_identifier, *m, events));
    return Ok();
  });
  if (!st) return Fail(Wrap(st.error(), "unable to build embedded functions"));
  return fns;
}

logging::Logger RenderLogger(const morvane::Context& c) {
  if (c.DebugLevel >= 1) return c.Log;
  return logging::Discard();
}

// On success the stream is printed before the function logs. On failure the logs still come out,
// ahead of the returned error, and no stream is printed.
Status RenderAndPrint(const ctx::Ctx& ctx, std::chrono::nanoseconds timeout, qoterm::Printer& printer,
                      const render::FunctionLogCollector* collector, std::FILE* err, std::string_view failure,
                      const std::function<Result<std::string>(const ctx::Ctx&)>& render) {
  auto [limited, cancel] = ctx::WithTimeout(ctx, std::chrono::duration_cast<ctx::Clock::duration>(timeout));
  std::string stream;
  auto st = printer.WrapWithSuccessSpinner("Rendering", [&]() -> Status {
    stream = QO_TRY(render(limited));
    return Ok();
  });
  // A null collector or empty logs write nothing.
  auto write_logs = [&] {
    if (collector == nullptr) return;
    std::ostringstream out;
    collector->WriteLogs(out);
    std::string text = out.str();
    if (!text.empty()) {
      std::fwrite(text.data(), 1, text.size(), err);
      std::fflush(err);
    }
  };
  if (!st) {
    write_logs();
    // The render's own limit ran out (not an interrupt): say so first, so
    // that the renderer's "context deadline exceeded" is not the only word.
    const bool timed_out = limited.Err() && Is(*limited.Err(), ctx::kDeadlineExceeded) && !ctx.Err();
    // The cause is read from `limited` before this cancel, so the cancel can't be taken for it.
    cancel();
    if (timed_out) {
      std::string what = fmt::format("the render did not finish within --timeout {}", gofmt::FormatDuration(timeout));
      // With step "s", function "f" and address a, this adds `, waiting on step "s" (function "f"
      // at a)`; without a step it adds `, waiting on function "f" at a`.
      if (const auto* waiting = As<crossplane::render::WaitingOnFunction>(st.error())) {
        std::string at = waiting->address.empty() ? "" : " at " + waiting->address;
        what += waiting->step.empty()
                    ? fmt::format(", waiting on function {}{}", gofmt::Quote(waiting->function), at)
                    : fmt::format(", waiting on step {} (function {}{})", gofmt::Quote(waiting->step),
                                  gofmt::Quote(waiting->function), at);
      }
      // The caller's `failure` is the outermost layer, then the timeout, then the renderer's own
      // error, which stays in the chain.
      return Fail(Wrap(Wrap(st.error(), what), failure));
    }
    return Fail(Wrap(st.error(), failure));
  }
  printer.PrintResult(stream);
  write_logs();
  cancel();
  return Ok();
}

}  // namespace qo::cmd::rendercmd
