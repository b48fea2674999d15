// The package dependency manager: a package dependency (a reference with a
// version constraint or a digest) becomes the packages that it and all its
// transitive dependencies consist of.
//
//   auto m = QO_TRY(manager::New({manager::WithCache(cache), manager::WithResolver(resolver)}));
//   auto got = QO_TRY(m->AddAll(ctx, dep::New("xpkg.example.io/acme/platform:v1.0.0")));
//   got.dependency.constraints;  // the resolved tag (or digest)
//   got.packages;                // the root first, then depth first
//   manager::View v = QO_TRY(m->View(ctx, deps));   // the cache alone, no network
//
// AddAll asks the registry for the tag or digest of every package of the
// graph and downloads what the cache lacks or holds in another version;
// Resolve and View read the cache only. A package that depends on itself,
// directly or through others, ends the walk with an error naming the cycle.
//
// After New a manager is only read: several calls may run at once; each
// keeps its own list, and the cache orders its own operations.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/xpkg/dep/cache/cache.h"
#include "internal/xpkg/dep/resolver.h"
#include "internal/xpkg/reader.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::xpkg::dep::manager {

using cache::Cache;

// What the manager asks of a registry.
class ImageResolver {
 public:
  virtual ~ImageResolver() = default;
  virtual Result<std::string> ResolveDigest(const ctx::Ctx& ctx, const Dependency& dep) const = 0;
  virtual Result<ResolvedImage> ResolveImage(const ctx::Ctx& ctx, const Dependency& dep) const = 0;
  virtual Result<std::string> ResolveTag(const ctx::Ctx& ctx, const Dependency& dep) const = 0;
};

// The registry resolver as an ImageResolver.
class RegistryResolver final : public ImageResolver {
 public:
  explicit RegistryResolver(Resolver r) : r_(std::move(r)) {}
  Result<std::string> ResolveDigest(const ctx::Ctx& ctx, const Dependency& dep) const override {
    return r_.ResolveDigest(ctx, dep);
  }
  Result<ResolvedImage> ResolveImage(const ctx::Ctx& ctx, const Dependency& dep) const override {
    return r_.ResolveImage(ctx, dep);
  }
  Result<std::string> ResolveTag(const ctx::Ctx& ctx, const Dependency& dep) const override {
    return r_.ResolveTag(ctx, dep);
  }

 private:
  Resolver r_;
};

// The packages of a cache-only resolution, keyed by package name.
class View {
 public:
  const std::map<std::string, ParsedPackage>& Packages() const { return packages_; }

 private:
  friend class Manager;
  std::map<std::string, ParsedPackage> packages_;
};

// What Resolve and AddAll found: the dependency as passed with the root
// package's apiVersion, kind and version, and the root package followed by
// its transitive dependencies depth first (a package reached along several
// paths once per path).
struct Resolution {
  Dependency dependency;
  std::vector<ParsedPackage> packages;
};

class Manager;
using Option = std::function<void(Manager&)>;

Option WithCache(std::shared_ptr<Cache> c);
Option WithResolver(std::shared_ptr<const ImageResolver> r);
// A cached package is used without asking the registry whether its digest
// changed.
Option WithSkipCacheUpdateIfExists(bool skip);
// Called with each package reference AddAll is about to look for, on the
// calling task.
Option WithProgressFunc(std::function<void(const std::string&)> fn);
Option WithLogger(logging::Logger log);
// The watch interval of the default cache.
Option WithWatchInterval(std::chrono::milliseconds interval);

class Manager {
 public:
  // Registry and cache. Errors: "failed to resolve %s:%s: %w" for a version
  // the registry cannot resolve; fetch, read and store errors unchanged;
  // "dependency cycle: a -> b -> a".
  Result<Resolution> AddAll(const ctx::Ctx& ctx, const Dependency& dep) const;
  // The cache alone. The highest cached version satisfying each constraint
  // is taken; none, a constraint that is no semantic-version constraint, or
  // a missing entry give an error of kind fs::kNotExist.
  Result<Resolution> Resolve(const ctx::Ctx& ctx, const Dependency& dep) const;
  // Resolve of each dependency, their packages by name (a later one of the
  // same name replacing an earlier one). Dependencies that are not cached
  // are left out with their subtrees; other errors end the call.
  Result<manager::View> View(const ctx::Ctx& ctx, const std::vector<Dependency>& deps) const;
  // The cache's versions of the dependency's package.
  Result<std::vector<std::string>> Versions(const ctx::Ctx& ctx, const Dependency& dep) const;
  cache::EventChannelPtr Watch() const { return c_->Watch(); }

  const std::shared_ptr<Cache>& GetCache() const { return c_; }

 private:
  friend Result<std::shared_ptr<Manager>> New(const std::vector<Option>& options);
  friend Option WithCache(std::shared_ptr<Cache> c);
  friend Option WithResolver(std::shared_ptr<const ImageResolver> r);
  friend Option WithSkipCacheUpdateIfExists(bool skip);
  friend Option WithProgressFunc(std::function<void(const std::string&)> fn);
  friend Option WithLogger(logging::Logger log);
  friend Option WithWatchInterval(std::chrono::milliseconds interval);
  Manager() = default;

  struct Walk;
  using Retrieve = std::function<Result<ParsedPackage>(const ctx::Ctx&, const Dependency&)>;
  Result<Resolution> Traverse(const ctx::Ctx& ctx, const Dependency& dep, const Retrieve& retrieve) const;
  Result<ParsedPackage> RetrieveAndStore(const ctx::Ctx& ctx, const Dependency& dep) const;
  Result<ParsedPackage> AddPkg(const ctx::Ctx& ctx, const Dependency& dep) const;
  Result<ParsedPackage> RetrievePkg(const Dependency& dep) const;

  std::shared_ptr<Cache> c_;
  std::shared_ptr<const ImageResolver> i_;
  std::shared_ptr<const Marshaler> x_;
  logging::Logger log_;
  std::string cache_root_ = ".qo/cache";
  std::chrono::milliseconds watch_interval_{100};
  bool skip_cache_update_if_exists_ = false;
  std::function<void(const std::string&)> progress_fn_;
};

// A manager; without WithCache, a cache at ~/.qo/cache (nothing is made on
// disk); without WithResolver, a registry resolver with the default
// keychain. Errors: a missing home folder, the package reader's creation.
Result<std::shared_ptr<Manager>> New(const std::vector<Option>& options = {});

// The name a package is cached and listed under: the repository path on the
// default Docker registry, registry and path joined by "/" elsewhere.
Result<std::string> DeriveRepoName(std::string_view package);

}  // namespace qo::xpkg::dep::manager
