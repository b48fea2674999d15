/*
 * Turns a project folder into one package file, optionally under another repository name.
 * AfterApply converts the parsed flags into state that Run depends on: the absolute project
 * folder, the project as read, its filesystem and the dependency manager, so it has to succeed
 * before Run is called. Run may swap the project filesystem for an overlay, then builds a map of
 * images by tag, passes that map through the layer cache and writes it out. An error at any step
 * ends the command there.
 */
#include "cmd/qo/project/build/build.h"


#include <fmt/format.h>

#include "cmd/qo/project/flags.h"
#include "internal/dependency/dependency.h"
#include "internal/devrun/layers.h"
#include "internal/project/move.h"
#include "internal/project/output/output.h"
#include "internal/project/project.h"
#include "lib/gofmt/quote.h"
#include "lib/oci/name/name.h"

namespace qo::cmd::project::build {

namespace builder = qo::project::builder;

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Embed(&Cmd::GitFlags);
  ProjectFileFlag(s, &Cmd::ProjectFile);
  s.Flag(&Cmd::Repository, "repository")
      .Help("Repository for the built package. Overrides the repository specified in the project file.");
  s.Flag(&Cmd::OutputDir, "output-dir")
      .Short('o')
      .Default("_output")
      .Predictor(std::string(qo::cli::kPredictDirs))
      .Help("Path to the output directory, where packages will be written.");
  s.Flag(&Cmd::NoBuildCache, "no-build-cache").Default("false").Help("Don't cache image layers while building.");
  s.Flag(&Cmd::BuildCacheDir, "build-cache-dir")
      .Type("path")
      .Default("~/.qo/build-cache")
      .Help("Path to the build cache directory.");
  MaxConcurrencyFlag(s, &Cmd::MaxConcurrency);
  s.Flag(&Cmd::CacheDir, "cache-dir")
      .Type("path")
      .EnvUnprefixed({"CACHE_DIR"})
      .Default("~/.qo/cache/")
      .Help("Directory used for caching dependencies.");
  s.Embed(&Cmd::locations);
}

// files_ is read and given its defaults before MakeManager receives it. The manager goes on
// referring to that member, so files_ must not be moved or replaced while m is in use.
Status Cmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  // At least one build has to run, so `--max-concurrency 0` gives 1 here. MaxConcurrency itself
  // keeps the 0, and that is what LabelOptions records.
  concurrency = std::max<uint32_t>(1, MaxConcurrency);
  std::string abs = QO_TRY(fs::Abs(ProjectFile));
  // Splitting the absolute path gives a full folder even for a relative flag: `sub/morvane.yaml`
  // run from /w gives /w/sub and morvane.yaml.
  proj_dir_ = fs::Dir(abs);
  project_file_name_ = fs::Base(abs);
  files_ = QO_TRY(dependency::ReadProject(ProjectFile, pctx.Stderr()));
  files_.project.Default();
  proj_fs = files_.proj_fs;
  output_fs = fs::NewOsFs();
  m = QO_TRY(dependency::MakeManager(c, files_, GitFlags, CacheDir, locations, ProjectFile));
  if (!function_identifier) function_identifier = builder::DefaultFunctionIdentifier();
  return Ok();
}

// Lists the flag values, not what AfterApply derived from them. Their order is the order of the
// label text, so moving or adding a pair changes the configuration's digest.
std::vector<std::pair<std::string, std::string>> Cmd::LabelOptions() const {
  return {{"ProjectFile", ProjectFile},
          {"Repository", Repository},
          {"OutputDir", OutputDir},
          {"NoBuildCache", NoBuildCache ? "true" : "false"},
          {"BuildCacheDir", BuildCacheDir},
          {"MaxConcurrency", std::to_string(MaxConcurrency)},
          {"CacheDir", CacheDir}};
}

Status Cmd::Run(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer) {
  std::string base_path;
  if (!Repository.empty()) {
    // The project is moved in a copy-on-write layer over its folder: the
    // build sees the new repository and rewritten pipelines, the disk does
    // not change.
    std::string host(c.RegistryEndpoint.encoded_host_and_port());
    // A name without a registry takes the host of the configured endpoint: with xpkg.example.io
    // there, `zeta/demo` becomes xpkg.example.io/zeta/demo.
    auto repo = name::Repository::New(Repository, {.default_registry = host});
    if (!repo) return Fail(Wrap(repo.error(), "failed to parse repository"));
    // Stays empty without `--repository`; with it, the builder is given the real folder alongside
    // the overlay.
    base_path = proj_dir_;
    proj_fs = fs::NewCopyOnWriteFs(fs::NewBasePathFs(fs::NewOsFs(), proj_dir_), fs::NewMemMapFs());
    if (auto st = internal_project::Move(ctx, files_.project, proj_fs, repo->Name()); !st) {
      return Fail(Wrap(st.error(), "failed to update project repository"));
    }
  }

  auto b = builder::NewBuilder(
      {builder::BuildWithMaxConcurrency(concurrency), builder::BuildWithFunctionIdentifier(function_identifier)});
  builder::ImageTagMap images;
  QO_TRY(printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
    images = QO_TRY(b->Build(ctx, c, files_.project, proj_fs,
                             {builder::BuildWithEventChannel(events),
                              builder::BuildWithImageLabels(::qo::dependency::ImageLabels(LabelOptions())),
                              builder::BuildWithDependencyManager(m.get()),
                              builder::BuildWithProjectBasePath(base_path)}));
    return Ok();
  }));

  std::string out_path = fs::Join(OutputDir, qo::project::output::FileName(files_.project.metadata.name));
  // Made after the build has succeeded, so a failed build leaves no output folder behind.
  if (auto st = output_fs->MkdirAll(OutputDir, 0755); !st) {
    return Fail(Wrapf(st.error(), "failed to create output directory {}", gofmt::Quote(OutputDir)));
  }
  if (!NoBuildCache) {
    // Belongs between the build and the write, since all three work on the same images map.
    QO_TRY(devrun::UseLayerCache(ctx, images, BuildCacheDir));
  }
  QO_TRY(printer.WrapWithSuccessSpinner(fmt::format("Writing packages to {}", out_path),
                                        [&] { return qo::project::output::Write(ctx, out_path, images); }));

  // Read through proj_fs, so after `--repository` this parses the overlay's project file. The
  // check comes last to print the hint below the finished steps.
  auto reread = internal_project::ParseWithVersion(*proj_fs, project_file_name_);
  if (!reread) return Fail(reread.error());
  if (reread->IsV1()) {
    printer.PrintInfo(
        "Consider upgrading to v2alpha1 project format for Crossplane v2 features. Run 'qo project upgrade' to "
        "upgrade.");
  }
  return Ok();
}

std::string Cmd::Help() const {
  return "The `build` command builds a project into a configuration package and one package per embedded function "
         "and architecture, and writes them all into one file in the output directory, named after the project "
         "(`_output/<name>.qopkg` by default). `qo project push` pushes that file.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "# Build the project in the current directory:\n"
         "qo project build\n"
         "\n"
         "# Build the project for another repository without changing its project file:\n"
         "qo project build --repository xpkg.morvane.io/acme/other\n"
         "\n"
         "# Build two functions at a time, without the layer cache:\n"
         "qo project build --max-concurrency 2 --no-build-cache\n"
         "```\n";
}

}  // namespace qo::cmd::project::build
