/*
 * Produces the Function objects a render needs from two sources. LoadFunctions resolves the
 * project's dependencies and turns each Function package into an object that refers to its image
 * by tag or digest. BuildEmbeddedFunctionsLocalDaemon builds the project's own functions,
 * optionally wraps the images in a layer cache, and hands them to EmbeddedFunctionsToDaemon, which
 * writes those of the engine's architecture. Both paths name a function by its repository path, so
 * the two kinds can be referred to in the same way. ApplyEngineDefaults separately fills in the
 * renderer image.
 */
#include "internal/render/functions.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "internal/imageutil/imageutil.h"
#include "internal/version/build.h"
#include "internal/xpkg/names.h"
#include "lib/docker/client.h"
#include "lib/oci/cache/cache.h"
#include "lib/oci/daemon/daemon.h"
#include "lib/oci/name/name.h"

namespace qo::render {
namespace {

// A Function that only names a package: no type header, no annotations.
Function PackageFunction(std::string name, std::string package) {
  Function fn;
  // The type header is cleared explicitly, so the object carries just a name and a package
  // whatever a new Function starts with.
  fn.api_version.clear();
  fn.kind.clear();
  fn.metadata.name = std::move(name);
  fn.spec.package = std::move(package);
  return fn;
}

// The Functions of the Function packages, one per name, sorted by name.
Result<std::vector<Function>> FunctionManifests(const std::map<std::string, xpkg::ParsedPackage>& packages,
                                                const std::vector<project::v2alpha1::ImageConfig>& image_configs) {
  std::vector<Function> out;
  std::set<std::string> seen;
  for (const auto& [key, pkg] : packages) {
    if (pkg.Kind != "Function") continue;
    // One package whose name cannot be parsed fails the whole load.
    Function fn = QO_TRY(FunctionManifest(pkg.DepName, pkg.Ver, image_configs));
    // Packages come in key order, so among those that map to the same name the one with the
    // smallest key is kept.
    if (!seen.insert(fn.metadata.name).second) continue;
    out.push_back(std::move(fn));
  }
  // Key order need not match the order of the derived names, hence the sort; names are unique by
  // now, so the result is the same on each run.
  std::sort(out.begin(), out.end(),
            [](const Function& a, const Function& b) { return a.metadata.name < b.metadata.name; });
  return out;
}

}  // namespace

Result<std::vector<Function>> LoadFunctions(const ctx::Ctx& ctx, const project::v2alpha1::Project& project,
                                            const TransitivePackageResolver& resolver) {
  // Empty lists with static lifetime, so the references below stay valid when the project has no
  // spec; such a project simply has no dependencies to resolve.
  static const std::vector<pkgmeta::Dependency> kNone;
  static const std::vector<project::v2alpha1::ImageConfig> kNoConfigs;
  const auto& deps = project.spec ? project.spec->depends_on : kNone;
  const auto& configs = project.spec ? project.spec->image_config : kNoConfigs;
  auto packages = resolver.GetTransitiveParsedPackages(ctx, deps);
  if (!packages) return Fail(Wrap(packages.error(), "failed to resolve dependencies"));
  return FunctionManifests(*packages, configs);
}

Result<std::vector<Function>> LoadFunctions(const ctx::Ctx& ctx, const project::v2alpha1::Project& project,
                                            const dependency::DependencyManager& manager) {
  // The temporary resolver lives until the call returns, which is long enough because the result
  // holds Function values and no reference to it.
  return LoadFunctions(ctx, project, DependencyManagerResolver(manager));
}

Result<Function> FunctionManifest(std::string_view dep_name, std::string_view version,
                                  const std::vector<project::v2alpha1::ImageConfig>& image_configs) {
  // The name comes from the repository before rewriting, so sending pulls to a mirror through
  // imageConfig does not change the name that Composition steps use.
  auto repo = name::Repository::New(dep_name, {.strict = true});
  if (!repo) return Fail(Wrapf(repo.error(), "failed to parse function name reference for {}", dep_name));
  std::string package = imageutil::RewriteImage(dep_name, image_configs);
  // A digest ("sha256:...") is joined with "@", a tag with ":".
  package += version.find(':') != std::string_view::npos ? "@" : ":";
  package += version;
  return PackageFunction(xpkg::ToDNSLabel(repo->RepositoryStr()), std::move(package));
}

std::vector<std::pair<std::string, std::string>> FunctionOptions::LabelFields() const {
  // References are described by what they are, never by their address, so
  // that two builds of the same project carry the same labels.
  auto set = [](bool present) { return std::string(present ? "<set>" : "<nil>"); };
  return {
      {"Project", Project ? Project->metadata.name : "<nil>"},
      {"ProjFS", set(ProjFS != nullptr)},
      {"Concurrency", fmt::format("{}", Concurrency)},
      {"NoBuildCache", NoBuildCache ? "true" : "false"},
      {"BuildCacheDir", BuildCacheDir},
      {"ImageResolver", set(ImageResolver != nullptr)},
      {"FunctionIdentifier", set(FunctionIdentifier != nullptr)},
      {"DependencyManager", set(DependencyManager != nullptr)},
      {"EventChannel", set(EventChannel != nullptr)},
  };
}

Result<std::vector<Function>> BuildEmbeddedFunctionsLocalDaemon(
    const ctx::Ctx& ctx, const morvane::Context& qctx, project::v2alpha1::Project& project, fs::FsPtr project_fs,
    uint32_t concurrency, bool no_build_cache, const std::string& build_cache_dir,
    std::shared_ptr<const xpkg::dep::manager::ImageResolver> image_resolver,
    project::builder::FunctionIdentifierPtr function_identifier,
    dependency::DependencyManager& dependency_manager, async::EventChannel* events) {
  // The resolver and the identifier are moved into opts, so later code has to read them from
  // there; the parameters are empty afterwards.
  const FunctionOptions opts{
      .Project = &project,
      .ProjFS = project_fs,
      .Concurrency = concurrency,
      .NoBuildCache = no_build_cache,
      .BuildCacheDir = build_cache_dir,
      .ImageResolver = std::move(image_resolver),
      .FunctionIdentifier = std::move(function_identifier),
      .DependencyManager = &dependency_manager,
      .EventChannel = events,
  };

  std::vector<project::builder::BuilderOption> builder_opts{project::builder::BuildWithMaxConcurrency(concurrency)};
  // Without an identifier the option is left out, which keeps the builder's standard one instead
  // of replacing it with null.
  if (opts.FunctionIdentifier) {
    builder_opts.push_back(project::builder::BuildWithFunctionIdentifier(opts.FunctionIdentifier));
  }
  auto builder = project::builder::NewBuilder(builder_opts);
  // A build error returns from here, before the push event is started, so listeners never see a
  // push that has no end.
  ImageTagMap images = QO_TRY(builder->Build(
      ctx, qctx, project, project_fs,
      {project::builder::BuildWithEventChannel(events),
       project::builder::BuildWithImageLabels(dependency::ImageLabels(opts.LabelFields())),
       project::builder::BuildWithDependencyManager(&dependency_manager)}));

  if (!no_build_cache) {
    // Layers already compressed by an earlier run are read from the cache;
    // new ones are stored while the engine reads them.
    oci::cache::CachePtr cache = oci::cache::NewFilesystemCache(build_cache_dir);
    // Replaces each image in the map under its tag, so the push below reads layers through the
    // cache.
    for (auto& [tag, img] : images) img = oci::cache::Image(img, cache);
  }

  async::SendEvent(events, kPushEmbeddedFunctionsEvent, async::EventStatusStarted);
  auto fns = EmbeddedFunctionsToDaemon(ctx, images);
  if (!fns) {
    async::SendEvent(events, kPushEmbeddedFunctionsEvent, async::EventStatusFailure);
    return Fail(Wrap(fns.error(), "unable to push to local docker daemon"));
  }
  async::SendEvent(events, kPushEmbeddedFunctionsEvent, async::EventStatusSuccess);
  return fns;
}

// Asks for the architecture once and compares each image with it. Images of another architecture
// are skipped before their tag is parsed, so a malformed tag on one of them is no error. The first
// failure ends the loop and no Functions are returned.
Result<std::vector<Function>> EmbeddedFunctionsToDaemon(const ctx::Ctx& ctx, const ImageTagMap& images) {
  std::string arch = GetDockerDaemonArchitecture(ctx);
  std::vector<Function> out;
  for (const auto& [tag, img] : images) {
    auto cfg = img->ConfigFile(ctx);
    if (!cfg) return Fail(Wrapf(cfg.error(), "error getting platform info for image {}", tag));
    if (cfg->Architecture() != arch) continue;
    auto parsed = name::Tag::New(tag);
    if (!parsed) return Fail(Wrapf(parsed.error(), "error pushing image {} to daemon", tag));
    if (auto written = oci::daemon::Write(ctx, *parsed, img); !written) {
      return Fail(Wrapf(written.error(), "error pushing image {} to daemon", tag));
    }
    const name::Repository& repo = parsed->Context();
    // The name leaves out the registry host while the package keeps it:
    // "registry.example/acme/fn:v1" is named "acme-fn" and has the whole reference as its package.
    out.push_back(PackageFunction(xpkg::ToDNSLabel(repo.RepositoryStr()),
                                  fmt::format("{}:{}", repo.Name(), parsed->TagStr())));
  }
  return out;
}

// Contacts an engine only when DOCKER_HOST is set to something other than a unix socket. Each
// failure on that path falls back to this program's architecture, so a wrong guess shows up later
// as images skipped by EmbeddedFunctionsToDaemon, not as an error here.
std::string GetDockerDaemonArchitecture(const ctx::Ctx& ctx, const docker::EnvOptions& env) {
  std::string host;
  if (env.getenv) {
    host = env.getenv("DOCKER_HOST");
  } else if (const char* v = std::getenv("DOCKER_HOST")) {
    host = v;
  }
  std::string own(version::Arch());
  if (host.empty() || host.starts_with("unix://")) return own;
  auto client = docker::Client::FromEnv(env);
  if (!client) return own;
  auto info = (*client)->Version(ctx);
  if (!info) return own;
  // The engine may report kernel machine names, while image configs use OCI names; without the
  // mapping the comparison would match no image. Other values pass through unchanged.
  if (info->Arch == "x86_64") return "amd64";
  if (info->Arch == "aarch64") return "arm64";
  return info->Arch;
}

void ApplyEngineDefaults(crossplane::render::EngineFlags& flags) {
  // An explicit binary or image wins, and CrossplaneVersion is then not looked at. A second call
  // also stops here, since the first has set the image, so the version has to be final before the
  // first call.
  if (!flags.CrossplaneBinary.empty() || !flags.CrossplaneImage.empty()) return;
  std::string_view tag = flags.CrossplaneVersion.empty() ? kDefaultRendererTag : flags.CrossplaneVersion;
  flags.CrossplaneImage = fmt::format("{}/morvane/crossplane:{}", kRendererRegistryHost, tag);
}

}  // namespace qo::render
