// Pieces of the project builder shared between its files and its tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/project/builder/builder.h"
#include "lib/json/write.h"

namespace qo::project::builder {

// The package metadata of the configuration: a Crossplane Configuration
// carrying the project's metadata, its package annotations and its
// Crossplane constraint. `dependsOn` is filled in by the build.
json::OrderedValue CfgMetaFromProject(const v2alpha1::Project& proj);

// The package metadata of the function `fn` of the project.
json::OrderedValue FnMetaFromProject(const v2alpha1::Project& proj, const std::string& fn);

// The project's functions: its `functions` list when not empty (ignore
// patterns do not apply to it), else every folder of its functions folder,
// in name order, that the matcher does not ignore. A missing functions
// folder gives none. Errors: "failed to list functions directory".
Result<std::vector<v2alpha1::Function>> ResolveFunctions(const v2alpha1::Project& proj, fs::FsPtr project_fs,
                                                         const IgnoreMatcherPtr& matcher);

// What the functions step hands to the configuration package.
struct BuiltFunctions {
  ImageTagMap images;
  std::vector<pkgmeta::Dependency> deps;  // sorted by package
};

struct FunctionBuildSettings {
  FunctionIdentifierPtr identifier;
  uint32_t max_concurrency = 1;
  xpkg::functions::BuilderSettings builder;  // credentials, image configs, project folder on disk
  std::string project_base_path;
};

// Builds every function, at most `max_concurrency` at a time; the first
// failure cancels the others and is returned once all have ended.
Result<BuiltFunctions> BuildFunctions(const ctx::Ctx& ctx, const FunctionBuildSettings& settings,
                                      fs::FsPtr project_fs, const v2alpha1::Project& proj,
                                      const std::vector<v2alpha1::Function>& fns);

// The runtime image of one architecture from the tarballs "<prefix>-<arch>.tar"
// or else "<prefix>-<arch>.tar.gz" of the project file system, with the path
// that was read.
struct RuntimeImage {
  v1::ImagePtr image;
  std::string path;
};
Result<RuntimeImage> LoadRuntimeImage(fs::FsPtr project_fs, const std::string& prefix, const std::string& arch);

// The runtime images of a tarball function, one per architecture, each
// checked to be built for its architecture.
Result<std::vector<v1::ImagePtr>> LoadTarballRuntime(fs::FsPtr project_fs, const v2alpha1::FunctionTarball& tarball,
                                                     const std::vector<std::string>& architectures);

// Where `path` of `fsys` lies on disk: base-path views are followed down to
// the operating system's file system. Nothing when the file system is not
// backed by the disk (memory, overlays).
std::optional<std::string> HostPath(const fs::FsPtr& fsys, std::string_view path);

}  // namespace qo::project::builder
