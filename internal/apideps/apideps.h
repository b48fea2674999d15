// API dependencies: the Kubernetes API of a version, the Crossplane API of
// a version, or CRDs kept in a git repository or at a web address, turned
// into schema sources whose fetched files are kept on disk.
//
//   auto cache = QO_TRY(apideps::NewLocalCache(cache_root + "/apideps"));
//   apideps::Processor p(factory, {.cache = cache});
//   SourcePtr src = QO_TRY(p.Process(dep));       // nothing fetched yet
//   fs::FsPtr docs = QO_TRY(src->Resources(ctx)); // the cache, or the network then the cache
//
// An entry is keyed by the declaration (type, repository, ref, path, URL or
// version), never compared with its origin again: a moving branch keeps
// the files of its first fetch until the cache folder is removed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/git/git.h"
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::apideps {

using Record = project::v2alpha1::APIDependencies;

// A schema source: API documents with an identity and a version that
// changes when they do.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::string ID() const = 0;
  virtual Result<std::string> Version(const ctx::Ctx& ctx) = 0;
  virtual Result<fs::FsPtr> Resources(const ctx::Ctx& ctx) = 0;
  // "crd" or "openapi".
  virtual std::string Type() const = 0;
};
using SourcePtr = std::shared_ptr<Source>;

// The sources an API dependency can become.
class SourceFactory {
 public:
  virtual ~SourceFactory() = default;
  virtual Result<SourcePtr> NewGitSource(const project::v2alpha1::APIGitReference& ref,
                                         std::shared_ptr<const git::Cloner> cloner,
                                         std::shared_ptr<const git::AuthProvider> auth, const std::string& proxy_url,
                                         const std::string& source_type) const = 0;
  virtual Result<SourcePtr> NewHTTPSource(const project::v2alpha1::APIHTTPReference& ref,
                                          const std::string& source_type) const = 0;
  // Images, each with the folder inside it that holds the documents.
  virtual Result<SourcePtr> NewImagesSource(const std::vector<std::pair<std::string, std::string>>& images) const = 0;
};

// The entry key of a record: the first 16 hex digits of the SHA-256 of its
// key lines ("version:v1", "type:...", then the git, http or crossplane
// lines).
std::string CalculateKey(const Record& dep);

class Cache {
 public:
  virtual ~Cache() = default;
  // The entry's files; an error (kind fs::kNotExist for a miss) otherwise.
  virtual Result<fs::FsPtr> Get(const Record& dep) const = 0;
  virtual Status Store(const Record& dep, fs::Fs& files) = 0;
};
using CachePtr = std::shared_ptr<Cache>;

class LocalCache final : public Cache {
 public:
  using Option = std::function<void(LocalCache&)>;
  static Option WithFS(fs::FsPtr fsys);
  static Option WithLogger(logging::Logger log);

  // Any existing folder of the key is a hit. Errors: "failed to check cache
  // entry", or the not-found condition.
  Result<fs::FsPtr> Get(const Record& dep) const override;
  // Replaces the entry with a copy of `files`: the copy is made in a
  // temporary folder beside it and renamed into place, so a failed copy
  // leaves the old entry or none. Errors: "failed to clean existing cache
  // entry", "failed to create cache entry directory", "failed to copy
  // files to cache".
  Status Store(const Record& dep, fs::Fs& files) override;

  const std::string& Root() const { return root_; }

 private:
  friend Result<std::shared_ptr<LocalCache>> NewLocalCache(std::string_view root, const std::vector<Option>& options);
  LocalCache() = default;
  std::string root_;
  logging::Logger log_;
  mutable std::shared_mutex mu_;
  fs::FsPtr fs_;
};

// A cache at `root` (made with its parents, 0755: "failed to create cache
// directory").
Result<std::shared_ptr<LocalCache>> NewLocalCache(std::string_view root,
                                                  const std::vector<LocalCache::Option>& options = {});

// A source whose resources come from the cache when it holds them, else
// from the source (then stored; a store failure is ignored).
class CachedSource final : public Source {
 public:
  CachedSource(SourcePtr source, CachePtr cache, Record dep)
      : source_(std::move(source)), cache_(std::move(cache)), dep_(std::move(dep)) {}
  std::string ID() const override { return source_->ID(); }
  Result<std::string> Version(const ctx::Ctx& ctx) override { return source_->Version(ctx); }
  std::string Type() const override { return source_->Type(); }
  // "failed to fetch resources from source" wrapping the source's error.
  Result<fs::FsPtr> Resources(const ctx::Ctx& ctx) override;

 private:
  SourcePtr source_;
  CachePtr cache_;
  Record dep_;
};

// Where the built-in API documents come from. Both are settings so that a
// mirror (or a test) can stand in.
struct Locations {
  // The Kubernetes project's source repository; its api/openapi-spec at a
  // version's tag holds the OpenAPI v3 documents.
  std::string kubernetes_repository = "https://github.com/kubernetes/kubernetes";
  // The registry holding morvane/crossplane and morvane/controller-manager,
  // whose "crds" folders hold the Crossplane API.
  std::string crossplane_registry = "xpkg.morvane.io";
};

struct ProcessorOptions {
  std::shared_ptr<const git::Cloner> cloner;             // default: git::DefaultCloner
  std::shared_ptr<const git::AuthProvider> auth_provider;  // none: chosen by address
  std::string proxy_url;
  bool insecure_host_key = false;
  CachePtr cache;  // none: sources are not cached
  Locations locations;
};

class Processor {
 public:
  Processor(std::shared_ptr<const SourceFactory> factory, ProcessorOptions options);
  // The source of a record, by type: "k8s" (git, else the Kubernetes
  // repository at the K8s version), "crossplane", any other (git, else
  // http). Fetches nothing. Errors: "either Git or K8s configuration is
  // required for K8s type", "Crossplane configuration is required for
  // Crossplane type", "no valid source configuration found for API
  // dependency type %s".
  Result<SourcePtr> Process(const Record& dep) const;
  const CachePtr& Cache() const { return options_.cache; }

  // The record with a K8s version turned into its git reference.
  Record Normalize(const Record& dep) const;

 private:
  Result<SourcePtr> CreateCachedSource(const Record& dep) const;
  std::shared_ptr<const SourceFactory> factory_;
  ProcessorOptions options_;
};

}  // namespace qo::apideps
