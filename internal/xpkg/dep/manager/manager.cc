/*
 * Turns one dependency into the list of packages it needs, either with the registry's help or from
 * the cache alone. Both ways run the same depth-first walk, Traverse, and differ in the retrieval
 * function they hand it: RetrieveAndStore resolves, compares and downloads, while RetrievePkg
 * picks among cached versions. A constraint is first narrowed to one tag or digest, and that text
 * is part of the key under which a package is stored and found again. Cache misses carry the kind
 * fs::kNotExist, which View relies on to skip them.
 */
#include "internal/xpkg/dep/manager/manager.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/fs/fs.h"
#include "lib/oci/name/name.h"
#include "lib/semver/semver.h"

namespace qo::xpkg::dep::manager {

namespace {

Error NotFound(std::string message) { return Error::Make(std::move(message), {}, fs::kNotExist); }

// A digest, or a constraint that is one version ("v1.2.0"): the registry
// resolves it to the constraint itself, as written (the resolver's
// ResolveTag and ResolveDigest only confirm that it exists).
bool PinnedToOne(const Dependency& dep) {
  // A range such as >=v1.0.0 does not parse as a version and so is not pinned, even if just one
  // release matches it today.
  return IsDigest(dep) || (!dep.constraints.empty() && semver::Version::Parse(dep.constraints).has_value());
}

}  // namespace

Option WithCache(std::shared_ptr<Cache> c) {
  return [c = std::move(c)](Manager& m) { m.c_ = c; };
}
Option WithResolver(std::shared_ptr<const ImageResolver> r) {
  return [r = std::move(r)](Manager& m) { m.i_ = r; };
}
Option WithSkipCacheUpdateIfExists(bool skip) {
  return [skip](Manager& m) { m.skip_cache_update_if_exists_ = skip; };
}
Option WithProgressFunc(std::function<void(const std::string&)> fn) {
  return [fn = std::move(fn)](Manager& m) { m.progress_fn_ = fn; };
}
Option WithLogger(logging::Logger log) {
  return [log = std::move(log)](Manager& m) { m.log_ = log; };
}
Option WithWatchInterval(std::chrono::milliseconds interval) {
  return [interval](Manager& m) { m.watch_interval_ = interval; };
}

Result<std::shared_ptr<Manager>> New(const std::vector<Option>& options) {
  std::shared_ptr<Manager> m(new Manager());
  m->log_ = logging::Discard();
  const char* home = std::getenv("HOME");
  // Tested before the options run, so HOME must be set even when WithCache supplies the cache.
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
  Marshaler x = QO_TRY(NewMarshaler());
  m->x_ = std::make_shared<const Marshaler>(std::move(x));
  m->i_ = std::make_shared<RegistryResolver>(Resolver());
  // Options come after the defaults so that they can replace them, and before the cache is made so
  // that a given logger and watch interval reach the default cache.
  for (const auto& o : options) o(*m);
  if (!m->c_) {
    m->c_ = QO_TRY(cache::NewLocal(fs::Join(fs::Clean(home), m->cache_root_),
                                   {cache::Local::WithLogger(m->log_),
                                    cache::Local::WithWatchInterval(m->watch_interval_)}));
  }
  return m;
}

Result<std::string> DeriveRepoName(std::string_view package) {
  auto tag = QO_TRY(name::Tag::New(package));
  const auto& repo = tag.Context();
  // The default registry is dropped from the name; any other host stays in front, as in
  // registry:5000/org/name.
  if (repo.Registry().RegistryStr() == name::kDefaultRegistry) return repo.RepositoryStr();
  return fmt::format("{}/{}", repo.Registry().RegistryStr(), repo.RepositoryStr());
}

// ---------------------------------------------------------------------------
// The walk shared by AddAll and Resolve.

Result<Resolution> Manager::Traverse(const ctx::Ctx& ctx, const Dependency& dep, const Retrieve& retrieve) const {
  Resolution out;
  ParsedPackage root = QO_TRY(retrieve(ctx, dep));
  std::vector<std::string> path{root.Name()};
  out.packages.push_back(root);
  // Depth first, each package's dependencies before its next sibling; the
  // path holds the names from the root to the package being expanded.
  std::function<Status(const ParsedPackage&)> walk = [&](const ParsedPackage& pkg) -> Status {
    for (const Dependency& d : pkg.Dependencies()) {
      // Retrieval from the cache takes no context, so this check is what lets a cancelled Resolve
      // stop between packages.
      QO_TRY(ctx.Check());
      ParsedPackage child = QO_TRY(retrieve(ctx, d));
      // The search covers the current path and not the whole result list: two packages sharing a
      // dependency are legal, while a name above itself would recurse forever.
      if (std::find(path.begin(), path.end(), child.Name()) != path.end()) {
        std::string cycle;
        // The message starts where the name first occurs, leaving out what led there: with path
        // root, a, b and child a it reads a -> b -> a.
        for (auto it = std::find(path.begin(), path.end(), child.Name()); it != path.end(); ++it) {
          cycle += *it + " -> ";
        }
        return Fail(fmt::format("dependency cycle: {}{}", cycle, child.Name()));
      }
      out.packages.push_back(child);
      // An error returns before the matching pop, which does no harm because the whole walk is
      // then given up.
      path.push_back(child.Name());
      QO_TRY(walk(child));
      path.pop_back();
    }
    return Ok();
  };
  QO_TRY(walk(root));
  // The package stays as the caller wrote it; the constraint is replaced by the version the root
  // resolved to.
  out.dependency.package = dep.package;
  out.dependency.api_version = root.PVersion();
  out.dependency.kind = root.PKind();
  out.dependency.constraints = root.Version();
  return out;
}

// ---------------------------------------------------------------------------
// Registry and cache.

Result<Resolution> Manager::AddAll(const ctx::Ctx& ctx, const Dependency& dep) const {
  return Traverse(ctx, dep, [this](const ctx::Ctx& c, const Dependency& d) { return RetrieveAndStore(c, d); });
}

Result<ParsedPackage> Manager::RetrieveAndStore(const ctx::Ctx& ctx, const Dependency& dep) const {
  // A manager that trusts its cache takes a package pinned to one version
  // or digest from there without asking the registry: the registry could
  // only confirm what the cache entry already says. A damaged or missing
  // entry goes the registry's way below.
  if (skip_cache_update_if_exists_ && PinnedToOne(dep)) {
    if (auto cached = c_->Get(dep)) {
      if (progress_fn_) progress_fn_(dep.package);
      return std::move(*cached);
    }
  }
  Dependency finalized = dep;
  if (IsDigest(dep)) {
    auto digest = i_->ResolveDigest(ctx, dep);
    if (!digest) {
      Error inner = WrapWithMessage(digest.error(), fmt::format("failed to resolve digest for package {}: {}",
                                                                 dep.package, digest.error().Message()));
      return Fail(Wrapf(inner, "failed to resolve {}:{}", dep.package, dep.constraints));
    }
    finalized.constraints = *digest;
  } else {
    auto tag = i_->ResolveTag(ctx, dep);
    if (!tag) {
      Error inner = WrapWithMessage(tag.error(), fmt::format("failed to resolve tag for package {}: {}",
                                                              dep.package, tag.error().Message()));
      return Fail(Wrapf(inner, "failed to resolve {}:{}", dep.package, dep.constraints));
    }
    finalized.constraints = *tag;
  }
  if (progress_fn_) progress_fn_(dep.package);

  // Looked up by the resolved tag or digest, so a range that now selects a newer release misses
  // here and is downloaded.
  auto cached = c_->Get(finalized);
  if (!cached) {
    // A damaged entry is never used: it is fetched again and replaced.
    if (!Is(cached.error(), fs::kNotExist)) {
      log_.Debug("refetching unreadable cache entry", {{"error", cached.error().Message()}});
    }
    return AddPkg(ctx, finalized);
  }
  if (!skip_cache_update_if_exists_) {
    // A tag can be pushed again with other content, so the cached digest is compared with the one
    // the registry reports now.
    std::string digest = QO_TRY(i_->ResolveDigest(ctx, finalized));
    if (digest != cached->Digest()) return AddPkg(ctx, finalized);
  }
  return std::move(*cached);
}

Result<ParsedPackage> Manager::AddPkg(const ctx::Ctx& ctx, const Dependency& dep) const {
  ResolvedImage resolved = QO_TRY(i_->ResolveImage(ctx, dep));
  auto tag = QO_TRY(name::Tag::New(dep.package));
  std::string repo_name = QO_TRY(DeriveRepoName(dep.package));
  ImageMeta meta{.repo = repo_name,
                 .registry = tag.Context().Registry().RegistryStr(),
                 .version = resolved.version,
                 .digest = resolved.descriptor.digest.String()};
  ParsedPackage pkg = QO_TRY(x_->FromImage(ctx, {.meta = meta, .image = resolved.image}));
  // The caller passes the dependency with its resolved constraint, not the range; otherwise the
  // next lookup by resolved tag would miss.
  QO_TRY(c_->Store(dep, &pkg));
  return pkg;
}

// ---------------------------------------------------------------------------
// The cache alone.

Result<Resolution> Manager::Resolve(const ctx::Ctx& ctx, const Dependency& dep) const {
  return Traverse(ctx, dep, [this](const ctx::Ctx&, const Dependency& d) { return RetrievePkg(d); });
}

Result<ParsedPackage> Manager::RetrievePkg(const Dependency& dep) const {
  // A digest names its entry directly.
  if (IsDigest(dep)) return c_->Get(dep);
  auto constraint = semver::Constraints::Parse(dep.constraints);
  if (!constraint) {
    // Marked as not found, so View skips a dependency constrained by a word such as latest instead
    // of failing.
    return Fail(Error::Make(fmt::format("invalid semver constraint {}: not found", constraint.error().Message()),
                            {constraint.error()}, fs::kNotExist));
  }
  std::vector<std::string> versions = QO_TRY(c_->Versions(dep));
  std::vector<std::pair<semver::Version, std::string>> parsed;
  for (const auto& v : versions) {
    // The text is kept beside the parsed version because the cache is asked for the version as it
    // was written.
    if (auto sv = semver::Version::Parse(v)) parsed.emplace_back(*sv, v);
  }
  std::stable_sort(parsed.begin(), parsed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Highest first: with v1.0.0 and v1.1.0 cached, >=v1.0.0 takes v1.1.0. The first match decides,
  // and if reading that entry fails the error is returned without trying a lower version.
  for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) {
    if (constraint->Check(it->first)) {
      Dependency finalized = dep;
      finalized.constraints = it->second;
      return c_->Get(finalized);
    }
  }
  return Fail(NotFound(fmt::format("no cached version of {} satisfies {}", dep.package, dep.constraints)));
}

Result<View> Manager::View(const ctx::Ctx& ctx, const std::vector<Dependency>& deps) const {
  manager::View view;
  for (const Dependency& d : deps) {
    auto got = Resolve(ctx, d);
    if (!got) {
      // Resolve gives no partial list, so one missing package deep in the graph leaves out
      // everything this dependency would have added.
      if (Is(got.error(), fs::kNotExist)) continue;
      return Fail(got.error());
    }
    for (auto& p : got->packages) view.packages_[p.Name()] = std::move(p);
  }
  return view;
}

Result<std::vector<std::string>> Manager::Versions(const ctx::Ctx&, const Dependency& dep) const {
  return c_->Versions(dep);
}

}  // namespace qo::xpkg::dep::manager
