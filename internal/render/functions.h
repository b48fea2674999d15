// The Function objects of a render: the Function packages among the
// project's dependencies, and the project's own functions built from source
// into the local Docker engine.
//
//   auto deps = QO_TRY(LoadFunctions(ctx, project, *manager));
//   auto own = QO_TRY(BuildEmbeddedFunctionsLocalDaemon(ctx, qctx, project, project_fs, 8, false,
//                                                       cache_dir, nullptr, nullptr, *manager, &events));
//
// A function is named by the DNS-label form (xpkg::ToDNSLabel) of its image
// repository path, without registry host, tag or digest:
// "xpkg.example.io/acme/function-patch:v1" is "acme-function-patch". A
// Composition step's functionRef names it by that name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/async/async.h"
#include "internal/crossplane/render/engine.h"
#include "internal/crossplane/render/objects.h"
#include "internal/dependency/dependency.h"
#include "internal/morvane/context.h"
#include "internal/project/builder/builder.h"
#include "internal/xpkg/dep/manager/manager.h"
#include "internal/xpkg/reader.h"
#include "lib/ctx/ctx.h"
#include "lib/docker/endpoint.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/oci/v1/v1.h"
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::render {

using crossplane::render::Function;

// What LoadFunctions needs of a dependency manager: the parsed packages of
// the given dependencies and of all their dependencies, keyed by package.
class TransitivePackageResolver {
 public:
  virtual ~TransitivePackageResolver() = default;
  virtual Result<std::map<std::string, xpkg::ParsedPackage>> GetTransitiveParsedPackages(
      const ctx::Ctx& ctx, const std::vector<pkgmeta::Dependency>& deps) const = 0;
};

// The project's dependency manager as a TransitivePackageResolver.
class DependencyManagerResolver final : public TransitivePackageResolver {
 public:
  explicit DependencyManagerResolver(const dependency::DependencyManager& m) : m_(m) {}
  Result<std::map<std::string, xpkg::ParsedPackage>> GetTransitiveParsedPackages(
      const ctx::Ctx& ctx, const std::vector<pkgmeta::Dependency>& deps) const override {
    return m_.GetTransitiveParsedPackages(ctx, deps);
  }

 private:
  const dependency::DependencyManager& m_;
};

// One Function per Function package among the transitive dependencies of
// the project's dependsOn entries, named as above (the first of several
// packages with the same name wins), sorted by name. spec.package is the
// package's reference rewritten by the project's imageConfig, with ":" and
// the resolved version, or "@" and the digest. Errors: "failed to resolve
// dependencies: <cause>", and FunctionManifest's.
Result<std::vector<Function>> LoadFunctions(const ctx::Ctx& ctx, const project::v2alpha1::Project& project,
                                            const TransitivePackageResolver& resolver);
Result<std::vector<Function>> LoadFunctions(const ctx::Ctx& ctx, const project::v2alpha1::Project& project,
                                            const dependency::DependencyManager& manager);

// The Function for the package `dep_name` (a repository with its registry
// host written out) at `version` (a tag, or a digest "algorithm:hex"), with
// its reference rewritten by `image_configs`; the name comes from
// `dep_name` as written. No apiVersion, kind or annotations. Error: "failed
// to parse function name reference for %s: <cause>".
Result<Function> FunctionManifest(std::string_view dep_name, std::string_view version,
                                  const std::vector<project::v2alpha1::ImageConfig>& image_configs);

// The options of an embedded-function build, as the image labels describe
// them.
struct FunctionOptions {
  const project::v2alpha1::Project* Project = nullptr;
  fs::FsPtr ProjFS;
  uint32_t Concurrency = 0;
  bool NoBuildCache = false;
  std::string BuildCacheDir;
  std::shared_ptr<const xpkg::dep::manager::ImageResolver> ImageResolver;  // may be null
  project::builder::FunctionIdentifierPtr FunctionIdentifier;
  dependency::DependencyManager* DependencyManager = nullptr;
  async::EventChannel* EventChannel = nullptr;  // may be null

  // "Name: value" of each field, for dependency::ImageLabels.
  std::vector<std::pair<std::string, std::string>> LabelFields() const;
};

// The title of the event BuildEmbeddedFunctionsLocalDaemon sends around
// writing images into the engine.
inline constexpr std::string_view kPushEmbeddedFunctionsEvent = "Pushing embedded functions to local daemon";

// Builds the project (at most `concurrency` functions at once, through
// `function_identifier`, or the standard one when null), reads the layers
// through the layer cache in `build_cache_dir` unless `no_build_cache`,
// writes every function image of the Docker engine's architecture into the
// engine under its tag, and returns one Function per image written, named
// by its repository path, spec.package "registry/repository:tag". Sends
// kPushEmbeddedFunctionsEvent "started", then "success" or "failure" to
// `events` (may be null). Errors: the builder's unchanged; "unable to push
// to local docker daemon: <cause>" with the cause "error getting platform
// info for image %s: ..." or "error pushing image %s to daemon: ...".
// Images written before a failure stay in the engine.
Result<std::vector<Function>> BuildEmbeddedFunctionsLocalDaemon(
    const ctx::Ctx& ctx, const morvane::Context& qctx, project::v2alpha1::Project& project, fs::FsPtr project_fs,
    uint32_t concurrency, bool no_build_cache, const std::string& build_cache_dir,
    std::shared_ptr<const xpkg::dep::manager::ImageResolver> image_resolver,
    project::builder::FunctionIdentifierPtr function_identifier,
    dependency::DependencyManager& dependency_manager, async::EventChannel* events);

using project::builder::ImageTagMap;

// Writes the images of the engine's architecture into the engine the
// environment names and returns their Functions, in tag order. Errors:
// "error getting platform info for image %s: <cause>", "error pushing image
// %s to daemon: <cause>".
Result<std::vector<Function>> EmbeddedFunctionsToDaemon(const ctx::Ctx& ctx, const ImageTagMap& images);

// The architecture of the Docker engine, in OCI naming ("amd64", "arm64"):
// this program's own unless DOCKER_HOST names an engine other than a unix
// socket, which is then asked ("x86_64" and "aarch64" mapped). Never fails:
// an engine that cannot be asked counts as this program's architecture.
// `env` reads the environment (the process's by default).
std::string GetDockerDaemonArchitecture(const ctx::Ctx& ctx, const docker::EnvOptions& env = {});

// The package registry host of the maker; ApplyEngineDefaults takes the
// renderer image from it.
inline constexpr std::string_view kRendererRegistryHost = "xpkg.morvane.io";
// The renderer image tag used when no version is given.
inline constexpr std::string_view kDefaultRendererTag = "v2.3.1-qo.1";

// Unless a Crossplane binary or image is chosen, sets the renderer image to
// "<registry>/morvane/crossplane:" and CrossplaneVersion, or the default tag.
void ApplyEngineDefaults(crossplane::render::EngineFlags& flags);

}  // namespace qo::render
