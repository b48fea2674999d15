// The project dependency manager: ties one project to the dependency
// machinery. It resolves the project's package dependencies into the
// package cache, turns API dependencies into schema sources, has models
// generated for both, and records every dependency it adds in the project
// file.
//
//   auto opts = QO_TRY(dependency::BuildManagerOptions(cache_fs, flags, "morvane.yaml"));
//   auto m = QO_TRY(dependency::NewDependencyManager(keychain, log, project, project_fs, opts));
//   auto entry = QO_TRY(m->AddByRef(ctx, "xpkg.example.io/acme/provider-x:v1.2.0"));
//
// One manager serves one command run; the tasks it starts share it. The
// project model is the caller's: the manager edits it in memory (under its
// update lock, which also serialises the rewrites of the project file of
// its tasks). Each entry added is merged on its own into the project file as
// read under the file's lock, so that commands adding dependencies to one
// project at the same time keep each other's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/apideps/apideps.h"
#include "internal/logging/logging.h"
#include "internal/xpkg/dep/manager/manager.h"
#include "internal/xpkg/dep/resolver.h"
#include "internal/xpkg/reader.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/git/git.h"
#include "lib/oci/authn/authn.h"
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::dependency {

namespace v2alpha1 = project::v2alpha1;

// What the manager asks of the schema manager: models for a package's APIs
// and for an API dependency's documents, regenerated only when they changed.
class SchemaGenerator {
 public:
  virtual ~SchemaGenerator() = default;
  virtual Status AddPackage(const ctx::Ctx& ctx, const xpkg::ParsedPackage& pkg) = 0;
  virtual Status AddSource(const ctx::Ctx& ctx, const apideps::SourcePtr& source) = 0;
  // Models of the project's own APIs: the documents of `docs` (any folder
  // depth), generated every time. Returns each language's tree.
  virtual Result<std::map<std::string, fs::FsPtr>> GenerateFromFS(const ctx::Ctx& ctx, fs::FsPtr docs) = 0;
  // Models of the program's own API kinds (the project file and test
  // kinds), regenerated only when they changed.
  virtual Status AddMetaAPIs(const ctx::Ctx& ctx) = 0;
};

struct ProcessedAPIDependency {
  std::string Type;
  std::string SourceID;
  std::string Version;
  std::string Source;

  bool operator==(const ProcessedAPIDependency&) const = default;
};

// The settings the options edit before the manager is assembled.
struct ManagerOptions {
  std::string proj_file = "morvane.yaml";
  fs::FsPtr cache_fs;  // default: ~/.qo/cache on the operating system's file system
  std::shared_ptr<const xpkg::dep::Fetcher> fetcher;  // default: the given keychain's
  std::shared_ptr<SchemaGenerator> schemas;          // none: no models are generated
  std::shared_ptr<const apideps::SourceFactory> sources;
  std::shared_ptr<const git::AuthProvider> git_auth_provider;
  std::string git_proxy_url;
  bool git_insecure_host_key = false;
  apideps::Locations locations;
};

using ManagerOption = std::function<void(ManagerOptions&)>;
ManagerOption WithCacheFS(fs::FsPtr fsys);
ManagerOption WithProjectFile(std::string name);
ManagerOption WithGitAuthProvider(std::shared_ptr<const git::AuthProvider> provider);
ManagerOption WithGitProxyURL(std::string url);
ManagerOption WithGitInsecureHostKey(bool insecure);
ManagerOption WithFetcher(std::shared_ptr<const xpkg::dep::Fetcher> fetcher);
ManagerOption WithSchemaGenerator(std::shared_ptr<SchemaGenerator> schemas);
ManagerOption WithSourceFactory(std::shared_ptr<const apideps::SourceFactory> sources);
ManagerOption WithLocations(apideps::Locations locations);

class DependencyManager {
 public:
  // Resolves one project entry with its dependencies into the cache, has
  // their models generated, and records the entry (normalised) in the
  // project file. Errors: "invalid dependency", "failed to add dependency to
  // cache", "failed to generate schemas for %q", "failed to add dependency
  // to project", "failed to update project metadata".
  Status Add(const ctx::Ctx& ctx, const pkgmeta::Dependency& entry);
  // Add of every entry at once; the first failure cancels the rest and is
  // returned as "failed to add dependency %s".
  Status AddAll(const ctx::Ctx& ctx, const std::vector<pkgmeta::Dependency>& entries);
  // A reference typed by the user, resolved and added; the entry records the
  // version as typed (">=v0.0.0" when none). Errors: "invalid dependency",
  // "failed to resolve dependency", then Add's.
  Result<pkgmeta::Dependency> AddByRef(const ctx::Ctx& ctx, std::string_view ref);
  // The entry's package from the cache alone: "invalid dependency", "failed
  // to get dependency view", "package not found in cache".
  Result<xpkg::ParsedPackage> GetParsedPackage(const ctx::Ctx& ctx, const pkgmeta::Dependency& entry) const;
  // The packages of the entries and their dependencies that are cached, by name.
  Result<std::map<std::string, xpkg::ParsedPackage>> GetTransitiveParsedPackages(
      const ctx::Ctx& ctx, const std::vector<pkgmeta::Dependency>& entries) const;

  // The API dependency's source, its models, and the project file entry.
  // Errors: "failed to process API dependency", "failed to generate schemas
  // for API dependency %s", "failed to add API dependency to project",
  // "failed to update project metadata".
  Status AddAPIDependency(const ctx::Ctx& ctx, const v2alpha1::APIDependencies& dep);
  Status AddAllAPIDependencies(const ctx::Ctx& ctx, const std::vector<v2alpha1::APIDependencies>& deps);
  // One row per entry, in order.
  Result<std::vector<ProcessedAPIDependency>> GetProcessedAPIDependencies(
      const ctx::Ctx& ctx, const std::vector<v2alpha1::APIDependencies>& deps) const;

  const std::shared_ptr<SchemaGenerator>& SchemaManager() const { return schemas_; }
  apideps::CachePtr APIDependencyCache() const { return processor_ ? processor_->Cache() : nullptr; }
  // The API-dependency processor; null when the manager has none.
  const apideps::Processor* APIDependencyProcessor() const { return processor_.get(); }
  const std::shared_ptr<xpkg::dep::manager::Manager>& Deps() const { return deps_; }

 private:
  friend Result<std::unique_ptr<DependencyManager>> NewDependencyManager(
      authn::KeychainPtr keychain, logging::Logger log, v2alpha1::Project& proj, fs::FsPtr proj_fs,
      const std::vector<ManagerOption>& options);
  DependencyManager(v2alpha1::Project& proj) : proj_(proj) {}
  // Changes the project file under its lock (internal_project::TryUpdate).
  Status UpdateProjectFile(const std::function<Status(v2alpha1::Project&)>& change);

  v2alpha1::Project& proj_;
  fs::FsPtr proj_fs_;
  std::string proj_file_;
  std::shared_ptr<xpkg::dep::manager::Manager> deps_;
  std::shared_ptr<SchemaGenerator> schemas_;
  std::unique_ptr<apideps::Processor> processor_;
  std::mutex update_mutex_;
};

// The manager of `proj` (whose file lives in `proj_fs`). Registry access
// uses `keychain` (the default Docker keychain when null). Errors: "failed
// to create xpkg cache", "failed to create dependency manager", "failed to
// create API dependency cache".
Result<std::unique_ptr<DependencyManager>> NewDependencyManager(authn::KeychainPtr keychain, logging::Logger log,
                                                                v2alpha1::Project& proj, fs::FsPtr proj_fs,
                                                                const std::vector<ManagerOption>& options);

// The git access flags of every command that makes a dependency manager.
struct GitFlags {
  std::string GitToken;
  std::string GitUsername;
  std::string GitProxy;
  bool GitInsecureHostKey = false;

  static void Describe(qo::cli::Schema<GitFlags>& s);
};

// The manager options of a command: its cache folder, git flags and project
// file. Errors: "invalid --git-proxy URL %q" wrapping the parse error, "...:
// scheme must be http or https, got %q", "...: missing host".
Result<std::vector<ManagerOption>> BuildManagerOptions(fs::FsPtr cache_fs, const GitFlags& git,
                                                       std::string_view project_file);

// The labels of a built configuration package: "io.morvane.qo.userAgent"
// ("qo-cli/VERSION (OS; ARCH)") and "io.morvane.qo.buildCmd" (the command's
// options, "Name: value" joined by ", "; a value in the user's home folder
// ($HOME) is written as "~/...", so that the label names no user and the
// same sources give the same package for everyone).
std::map<std::string, std::string> ImageLabels(const std::vector<std::pair<std::string, std::string>>& options);

}  // namespace qo::dependency
