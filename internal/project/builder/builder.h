// The project builder: turns a project folder into Crossplane packages.
//
//   auto b = builder::NewBuilder({builder::BuildWithMaxConcurrency(4)});
//   builder::ImageTagMap images = QO_TRY(b->Build(ctx, qctx, proj, project_fs, {
//       builder::BuildWithEventChannel(&events),
//       builder::BuildWithImageLabels(dependency::ImageLabels(options)),
//       builder::BuildWithDependencyManager(manager.get()),
//       builder::BuildWithProjectBasePath("/home/me/demo")}));
//
// A build makes one configuration package (the project's APIs, operations,
// examples and language models; it depends on the project's functions) and
// one function package per function and architecture. The result maps each
// image's tag to the image:
//   "<repository>:configuration"          the configuration package
//   "<repository>_<function>:<arch>"      each function package
//
// Build runs five steps in order, each announced on the event channel with
// "started", then "success" or "failure" (the titles below); the first
// failing step ends the build and later steps send nothing. Events are sent
// from the calling thread only; whoever reads the channel must keep reading
// until Build returns.
//
// Lasting effects beyond the returned images: the models and lock file under
// the project's ".qo" folder, the package and API-dependency caches, and the
// project file, which the dependency step rewrites with its entries in
// normal form. The project model passed in is edited the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/async/async.h"
#include "internal/dependency/dependency.h"
#include "internal/morvane/context.h"
#include "internal/xpkg/functions/functions.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/oci/v1/v1.h"
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::project::builder {

namespace v1 = qo::oci::v1;

// Images by tag ("registry/repository:tag", as the tag reference prints
// it). Tags are unique.
using ImageTagMap = std::map<std::string, v1::ImagePtr>;

// The titles of the build steps, in the order they run.
inline constexpr std::string_view kStepCollectResources = "Collecting resources";
inline constexpr std::string_view kStepGenerateSchemas = "Generating language schemas";
inline constexpr std::string_view kStepCheckDependencies = "Checking dependencies";
inline constexpr std::string_view kStepBuildFunctions = "Building functions";
inline constexpr std::string_view kStepBuildConfiguration = "Building configuration package";

// The tag of the configuration package of `repository`: "<repository>:configuration".
std::string ConfigurationTag(std::string_view repository);
// The package repository of a function: "<repository>_<function>".
std::string FunctionRepository(std::string_view repository, std::string_view function);

// The project's ignore patterns, compiled. Patterns follow git's ignore-file
// rules, relative to the project folder: "#" starts a comment, "!"
// re-includes, a trailing "/" matches folders only, a pattern with a "/"
// before its end is anchored at the project folder, "*" and "?" stay within
// one path element, "**" spans elements, "[...]" is a character class, "\"
// escapes; the last matching pattern decides. A path below an ignored
// folder is ignored too.
class IgnoreMatcher {
 public:
  // Whether `path` (slash-separated, relative to the project folder; a
  // leading "./" or "/" is dropped) is ignored; `is_dir` says whether it
  // names a folder.
  bool Match(std::string_view path, bool is_dir) const;

  struct Pattern;
  explicit IgnoreMatcher(std::vector<Pattern> patterns);
  ~IgnoreMatcher();
  IgnoreMatcher(IgnoreMatcher&&) noexcept;
  IgnoreMatcher& operator=(IgnoreMatcher&&) noexcept;

 private:
  // Whether the last pattern matching `path` itself (not a parent) ignores it.
  // -1: excluded, 1: ignored, 0: no pattern matches.
  int Decide(std::string_view path, bool is_dir) const;

  std::vector<Pattern> patterns_;
};
using IgnoreMatcherPtr = std::shared_ptr<const IgnoreMatcher>;

// The matcher of `patterns`; none (null) for an empty list. A matcher that
// is none ignores nothing.
IgnoreMatcherPtr NewIgnoreMatcher(const std::vector<std::string>& patterns);
// Match of a matcher that may be none.
inline bool Ignored(const IgnoreMatcherPtr& m, std::string_view path, bool is_dir) {
  return m && m->Match(path, is_dir);
}

// Picks the image builder of a function folder. The standard identifier
// looks at the folder's marker files (functions::Identify); tests inject
// their own.
class FunctionIdentifier {
 public:
  virtual ~FunctionIdentifier() = default;
  // The builder for the folder `fn_path` of `project_fs`. `settings` carry
  // the registry credentials of the command, the project's image
  // configurations and the project folder on disk.
  virtual Result<std::unique_ptr<xpkg::functions::Builder>> Identify(
      fs::FsPtr project_fs, const std::string& fn_path, const xpkg::functions::BuilderSettings& settings) const = 0;
};
using FunctionIdentifierPtr = std::shared_ptr<const FunctionIdentifier>;
FunctionIdentifierPtr DefaultFunctionIdentifier();

// The settings of one Build call.
struct BuildOptions {
  async::EventChannel* event_chan = nullptr;               // none: no progress events
  std::map<std::string, std::string> image_labels;         // extra labels of the configuration image
  bool has_image_labels = false;
  dependency::DependencyManager* dep_manager = nullptr;    // required
  std::string project_base_path;                            // the project folder on disk; empty: from the file system
};
using BuildOption = std::function<void(BuildOptions&)>;
// Progress events go to `ch` (which must outlive the call).
BuildOption BuildWithEventChannel(async::EventChannel* ch);
// Labels added to the configuration image's config, replacing labels of the
// same key.
BuildOption BuildWithImageLabels(std::map<std::string, std::string> labels);
// The project's dependency manager (which must outlive the call); required.
BuildOption BuildWithDependencyManager(dependency::DependencyManager* m);
// Where the project folder lies on disk, when the project file system is not
// a plain view of it (a copy-on-write layer, say). Function folders are
// handed to their image builders below it.
BuildOption BuildWithProjectBasePath(std::string path);

class Builder {
 public:
  virtual ~Builder() = default;
  // Builds `proj` (defaults applied) from its folder `project_fs`. `qctx`
  // provides the registry credentials for the function image builders.
  // Errors name the failing step; see builder.cc for the texts.
  virtual Result<ImageTagMap> Build(const ctx::Ctx& ctx, const morvane::Context& qctx, v2alpha1::Project& proj,
                                    fs::FsPtr project_fs, const std::vector<BuildOption>& opts = {}) const = 0;
};

// The settings of a builder.
struct RealBuilderOptions {
  FunctionIdentifierPtr function_identifier;  // default: DefaultFunctionIdentifier()
  uint32_t max_concurrency = 8;               // most function packages built at once; at least 1
};
using BuilderOption = std::function<void(RealBuilderOptions&)>;
// At most `n` functions build at once (0 counts as 1).
BuilderOption BuildWithMaxConcurrency(uint32_t n);
BuilderOption BuildWithFunctionIdentifier(FunctionIdentifierPtr identifier);

std::unique_ptr<Builder> NewBuilder(const std::vector<BuilderOption>& opts = {});

}  // namespace qo::project::builder
