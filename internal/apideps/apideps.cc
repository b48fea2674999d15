/*
 * Turns a dependency record into a schema source and keeps what that source fetches in a folder
 * named by a hash of the record. Process checks the record, rewrites a Kubernetes version as a git
 * reference, and has the factory build the source, wrapped in a CachedSource when a cache is set.
 * Fetching waits until Resources is called, which asks the cache first and stores what the source
 * returns after a miss. Get and Store both find the folder through CalculateKey, so they must be
 * given the same record.
 */
#include "internal/apideps/apideps.h"

#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "internal/filesystem/filesystem.h"
#include "lib/crypto/sha256.h"
#include "lib/fs/temp.h"
#include "lib/oci/name/name.h"

namespace qo::apideps {

// The branches follow the order in CreateCachedSource (git, http, crossplane), so the key
// describes the source really used; keep the two in step. A Kubernetes version adds no line of its
// own, so such a record must go through Normalize first. Any change to this text changes the keys,
// and existing entries are no longer found.
std::string CalculateKey(const Record& dep) {
  std::string text = "version:v1\n";
  text += fmt::format("type:{}\n", dep.type);
  if (dep.git) {
    text += fmt::format("source:git\nrepo:{}\nref:{}\npath:{}\n", dep.git->repository, dep.git->ref, dep.git->path);
  } else if (dep.http) {
    text += fmt::format("source:http\nurl:{}\n", dep.http->url);
  } else if (dep.crossplane) {
    text += fmt::format("source:crossplane\nversion:{}\n", dep.crossplane->version);
  }
  return crypto::Sha256Hex(text).substr(0, 16);
}

// ---------------------------------------------------------------------------
// LocalCache

LocalCache::Option LocalCache::WithFS(fs::FsPtr fsys) {
  return [fsys = std::move(fsys)](LocalCache& c) { c.fs_ = fsys; };
}
LocalCache::Option LocalCache::WithLogger(logging::Logger log) {
  return [log = std::move(log)](LocalCache& c) { c.log_ = log; };
}

Result<std::shared_ptr<LocalCache>> NewLocalCache(std::string_view root, const std::vector<LocalCache::Option>& options) {
  // The constructor is private and open to this friend only, so make_shared could not call it.
  std::shared_ptr<LocalCache> c(new LocalCache());
  c->root_ = fs::Clean(root);
  c->fs_ = fs::NewOsFs();
  c->log_ = logging::Discard();
  // Options run after the defaults, to override them, and before the folder is made, so the root
  // is created in the filesystem that WithFS supplied.
  for (const auto& o : options) o(*c);
  if (auto st = c->fs_->MkdirAll(c->root_, 0755); !st) return Fail(Wrap(st.error(), "failed to create cache directory"));
  return c;
}

Result<fs::FsPtr> LocalCache::Get(const Record& dep) const {
  // Lookups may run together, but not while Store on this object is between removing the old entry
  // and renaming the new one.
  std::shared_lock lock(mu_);
  std::string key = CalculateKey(dep);
  std::string path = fs::Join(root_, key);
  auto is_dir = fs::DirExists(*fs_, path);
  if (!is_dir) return Fail(Wrap(is_dir.error(), "failed to check cache entry"));
  // A miss is reported as ENOENT, so callers can tell it from a failed check.
  if (!*is_dir) return Fail(fs::PathError("stat", path, ENOENT));
  log_.Debug("Cache hit", {{"key", key}});
  return fs::FsPtr(fs::NewBasePathFs(fs_, path));
}

Status LocalCache::Store(const Record& dep, fs::Fs& files) {
  std::unique_lock lock(mu_);
  std::string key = CalculateKey(dep);
  std::string path = fs::Join(root_, key);
  // What writers killed midway left goes first.
  fs::RemoveStale(*fs_, root_, "." + key + ".tmp-");
  // The temporary folder sits in the root itself, so the rename stays within one directory. Its
  // leading dot keeps it apart from entries, whose names are hex digits only.
  std::string temp = fs::Join(root_, fs::OwnedName("." + key + ".tmp-"));
  if (auto st = fs_->MkdirAll(temp, 0755); !st) return Fail(Wrap(st.error(), "failed to create cache entry directory"));
  auto target = fs::NewBasePathFs(fs_, temp);
  if (auto st = filesystem::CopyFilesBetweenFs(files, *target); !st) {
    (void)fs_->RemoveAll(temp);
    return Fail(Wrap(st.error(), "failed to copy files to cache"));
  }
  // The old entry has to go first, because a rename does not replace a folder that has files in
  // it.
  if (auto st = fs_->RemoveAll(path); !st) {
    (void)fs_->RemoveAll(temp);
    return Fail(Wrap(st.error(), "failed to clean existing cache entry"));
  }
  // The mutex covers this object only, so another process can still place the entry between the
  // removal and this rename.
  if (auto st = fs_->Rename(temp, path); !st) {
    (void)fs_->RemoveAll(temp);
    // Another process placed the same entry first; it is as good as ours.
    if (fs::DirExists(*fs_, path).value_or(false)) return Ok();
    return Fail(Wrap(st.error(), "failed to create cache entry directory"));
  }
  log_.Debug("Stored in cache", {{"key", key}});
  return Ok();
}

Result<fs::FsPtr> CachedSource::Resources(const ctx::Ctx& ctx) {
  if (cache_) {
    // Any error from Get, not just a miss, falls through to the source.
    if (auto hit = cache_->Get(dep_)) return *hit;
  }
  auto fetched = source_->Resources(ctx);
  if (!fetched) return Fail(Wrap(fetched.error(), "failed to fetch resources from source"));
  // The caller gets the fetched files whether or not storing them worked.
  if (cache_ && *fetched) (void)cache_->Store(dep_, **fetched);
  return *fetched;
}

// ---------------------------------------------------------------------------
// Processor

Processor::Processor(std::shared_ptr<const SourceFactory> factory, ProcessorOptions options)
    : factory_(std::move(factory)), options_(std::move(options)) {
  if (!options_.cloner) options_.cloner = std::make_shared<git::DefaultCloner>();
}

Record Processor::Normalize(const Record& dep) const {
  // A record with its own git reference is kept even when it also names a Kubernetes version, so
  // git wins.
  if (dep.type != "k8s" || dep.git || !dep.k8s) return dep;
  Record out;
  out.type = "k8s";
  out.git = project::v2alpha1::APIGitReference{
      .repository = options_.locations.kubernetes_repository, .ref = dep.k8s->version, .path = "api/openapi-spec"};
  return out;
}

Result<SourcePtr> Processor::Process(const Record& dep) const {
  if (dep.type == "k8s") {
    if (!dep.git && !dep.k8s) return Fail("either Git or K8s configuration is required for K8s type");
    return CreateCachedSource(Normalize(dep));
  }
  if (dep.type == "crossplane") {
    // Checked before the git branch is reached, so a crossplane record needs its version even when
    // git then supplies the files.
    if (!dep.crossplane) return Fail("Crossplane configuration is required for Crossplane type");
    return CreateCachedSource(dep);
  }
  if (!dep.git && !dep.http) return Fail(fmt::format("no valid source configuration found for API dependency type {}", dep.type));
  return CreateCachedSource(dep);
}

Result<SourcePtr> Processor::CreateCachedSource(const Record& dep) const {
  const std::string source_type = dep.type == "k8s" ? "openapi" : "crd";
  SourcePtr src;
  if (dep.git) {
    // A configured provider wins; the address decides only when there is none. For
    // git@host:o/r.git that means the SSH agent with the user git.
    std::shared_ptr<const git::AuthProvider> auth = options_.auth_provider;
    if (!auth) {
      if (git::IsSSHURL(dep.git->repository)) {
        auto ssh = std::make_shared<git::SSHAgentAuthProvider>();
        ssh->Username = git::ExtractSSHUsername(dep.git->repository);
        ssh->InsecureIgnoreHostKey = options_.insecure_host_key;
        auth = ssh;
      } else {
        auth = std::make_shared<git::HTTPSAuthProvider>();
      }
    }
    src = QO_TRY(factory_->NewGitSource(*dep.git, options_.cloner, auth, options_.proxy_url, source_type));
  } else if (dep.http) {
    src = QO_TRY(factory_->NewHTTPSource(*dep.http, source_type));
  } else if (dep.crossplane) {
    const std::string& registry = options_.locations.crossplane_registry;
    std::string crossplane = fmt::format("{}/morvane/crossplane:{}", registry, dep.crossplane->version);
    std::string controller = fmt::format("{}/morvane/controller-manager:{}", registry, dep.crossplane->version);
    // Parsing here reports a malformed registry or version now instead of at the first fetch.
    QO_TRY_WRAP(name::ParseReference(crossplane), "failed to parse Crossplane image reference");
    QO_TRY_WRAP(name::ParseReference(controller), "failed to parse Morvane controller-manager image reference");
    src = QO_TRY(factory_->NewImagesSource({{crossplane, "crds"}, {controller, "crds"}}));
  } else {
    return Fail("no valid source configuration found");
  }
  if (!options_.cache) return src;
  // The record passed on is the normalized one, so a Kubernetes version is keyed by its
  // repository, ref and path.
  return SourcePtr(std::make_shared<CachedSource>(src, options_.cache, dep));
}

}  // namespace qo::apideps
