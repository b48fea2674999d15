/*
 * Assembles the manager that adds dependencies to a project, and holds the helpers that commands
 * use around it. BuildManagerOptions turns flags into options, and NewDependencyManager applies
 * them and wires up the caches, resolver and API processor. Both kinds of dependency then take the
 * same path: fetch into the cache, generate models, record the entry. Recording edits the
 * in-memory project and then the project file in one hold of update_mutex_, while fetching and
 * generating run outside it and may overlap between tasks. The Get methods leave the project alone
 * and take no lock here.
 */
#include "internal/dependency/dependency.h"

#include <cstdlib>

#include <fmt/format.h>

#include "internal/project/update.h"
#include "internal/version/build.h"
#include "internal/xpkg/dep/cache/cache.h"
#include "internal/xpkg/dep/dep.h"
#include "internal/xpkg/names.h"
#include "lib/ctx/task_group.h"
#include "lib/gofmt/sprintf.h"
#include "lib/http/url.h"

namespace qo::dependency {

// The value is moved into the closure but copied out when the option runs, so one option can be
// applied to several ManagerOptions. The other With functions do the same.
ManagerOption WithCacheFS(fs::FsPtr fsys) {
  return [fsys = std::move(fsys)](ManagerOptions& o) { o.cache_fs = fsys; };
}
ManagerOption WithProjectFile(std::string name) {
  return [name = std::move(name)](ManagerOptions& o) { o.proj_file = name; };
}
ManagerOption WithGitAuthProvider(std::shared_ptr<const git::AuthProvider> provider) {
  return [provider = std::move(provider)](ManagerOptions& o) { o.git_auth_provider = provider; };
}
ManagerOption WithGitProxyURL(std::string url) {
  return [url = std::move(url)](ManagerOptions& o) { o.git_proxy_url = url; };
}
ManagerOption WithGitInsecureHostKey(bool insecure) {
  return [insecure](ManagerOptions& o) { o.git_insecure_host_key = insecure; };
}
ManagerOption WithFetcher(std::shared_ptr<const xpkg::dep::Fetcher> fetcher) {
  return [fetcher = std::move(fetcher)](ManagerOptions& o) { o.fetcher = fetcher; };
}
ManagerOption WithSchemaGenerator(std::shared_ptr<SchemaGenerator> schemas) {
  return [schemas = std::move(schemas)](ManagerOptions& o) { o.schemas = schemas; };
}
ManagerOption WithSourceFactory(std::shared_ptr<const apideps::SourceFactory> sources) {
  return [sources = std::move(sources)](ManagerOptions& o) { o.sources = sources; };
}
ManagerOption WithLocations(apideps::Locations locations) {
  return [locations = std::move(locations)](ManagerOptions& o) { o.locations = locations; };
}

// `proj` is kept by reference, so it must outlive the returned manager.
Result<std::unique_ptr<DependencyManager>> NewDependencyManager(authn::KeychainPtr keychain, logging::Logger log,
                                                                v2alpha1::Project& proj, fs::FsPtr proj_fs,
                                                                const std::vector<ManagerOption>& options) {
  ManagerOptions o;
  if (keychain) {
    o.fetcher = std::make_shared<xpkg::dep::LocalFetcher>(
        std::vector<xpkg::dep::LocalFetcher::Option>{xpkg::dep::LocalFetcher::WithKeychain(keychain)});
  } else {
    o.fetcher = std::make_shared<xpkg::dep::LocalFetcher>();
  }
  // Options run after the default fetcher is set, so WithFetcher replaces it, and in list order,
  // so the last one to set a field wins. The cache default is filled in afterwards, which also
  // covers WithCacheFS given a null pointer.
  for (const auto& opt : options) opt(o);
  if (!o.cache_fs) {
    const char* home = std::getenv("HOME");
    o.cache_fs = fs::NewBasePathFs(fs::NewOsFs(), fs::Join(home ? home : "", ".qo/cache"));
  }

  // The constructor is private and open to this friend function only, which std::make_unique could
  // not call.
  std::unique_ptr<DependencyManager> m(new DependencyManager(proj));
  m->proj_fs_ = std::move(proj_fs);
  m->proj_file_ = o.proj_file;
  m->schemas_ = o.schemas;

  auto cache = xpkg::dep::cache::NewLocal("/", {xpkg::dep::cache::Local::WithFS(o.cache_fs),
                                                xpkg::dep::cache::Local::WithLogger(log)});
  if (!cache) return Fail(Wrap(cache.error(), "failed to create xpkg cache"));
  // This copy is what the resolver is built with, so image configs put into `proj` later do not
  // reach this manager's resolver. A project without a spec gives an empty list.
  std::vector<project::v2alpha1::ImageConfig> image_configs;
  if (proj.spec) image_configs = proj.spec->image_config;
  auto resolver = std::make_shared<xpkg::dep::manager::RegistryResolver>(xpkg::dep::Resolver(
      {xpkg::dep::Resolver::WithImageConfig(image_configs), xpkg::dep::Resolver::WithFetcher(o.fetcher)}));
  namespace mgr = xpkg::dep::manager;
  auto deps = mgr::New({mgr::WithCache(*cache), mgr::WithResolver(resolver), mgr::WithSkipCacheUpdateIfExists(true),
                        mgr::WithLogger(log)});
  if (!deps) return Fail(Wrap(deps.error(), "failed to create dependency manager"));
  m->deps_ = *deps;

  // Shares the file system of the package cache: that one is rooted at "/", this one at "/apideps"
  // inside it.
  auto api_cache = apideps::NewLocalCache("/apideps", {apideps::LocalCache::WithFS(o.cache_fs),
                                                       apideps::LocalCache::WithLogger(log)});
  if (!api_cache) return Fail(Wrap(api_cache.error(), "failed to create API dependency cache"));
  // Without a source factory processor_ stays null, and the API dependency methods check for that
  // before using it. The git provider, proxy and host key settings are used only here, so they
  // have no effect without a factory.
  if (o.sources) {
    m->processor_ = std::make_unique<apideps::Processor>(
        o.sources, apideps::ProcessorOptions{.auth_provider = o.git_auth_provider,
                                             .proxy_url = o.git_proxy_url,
                                             .insecure_host_key = o.git_insecure_host_key,
                                             .cache = *api_cache,
                                             .locations = o.locations});
  }
  return m;
}

// ---------------------------------------------------------------------------
// Package dependencies

Status DependencyManager::UpdateProjectFile(const internal_project::TryChangeFunc& change) {
  // Both callers hold update_mutex_ here, which makes the manager's tasks take turns. That mutex
  // is not recursive, so `change` must not call back into Add or AddAPIDependency.
  return internal_project::TryUpdate(*proj_fs_, proj_file_, change);
}

// An entry is recorded only after its packages are in the cache and their models exist. If either
// step fails, the method returns before proj_ or the project file is touched.
Status DependencyManager::Add(const ctx::Ctx& ctx, const pkgmeta::Dependency& entry) {
  auto dep = xpkg::dep::ConvertToV1beta1(entry);
  if (!dep) return Fail("invalid dependency");
  auto resolved = deps_->AddAll(ctx, *dep);
  if (!resolved) return Fail(Wrap(resolved.error(), "failed to add dependency to cache"));

  if (schemas_) {
    ctx::TaskGroup group(ctx);
    for (const auto& pkg : resolved->packages) {
      // `pkg` is captured by reference into resolved->packages; this holds because group.Wait()
      // below returns before `resolved` goes out of scope.
      group.Go([this, &pkg](const ctx::Ctx& c) -> Status {
        if (auto st = schemas_->AddPackage(c, pkg); !st) {
          return Fail(Wrap(st.error(), gofmt::Sprintf("failed to generate schemas for %q", pkg.Name())));
        }
        return Ok();
      });
    }
    // Waiting before the lock is taken keeps slow model generation from holding up other tasks
    // that are ready to record their entries.
    QO_TRY(group.Wait());
  }

  std::lock_guard lock(update_mutex_);
  if (!proj_.spec) proj_.spec.emplace();
  if (auto st = internal_project::UpsertDependency(proj_, entry); !st) {
    return Fail(Wrap(st.error(), "failed to add dependency to project"));
  }
  // The one entry is merged into the file as read under its lock, so that
  // what other commands added meanwhile stays.
  bool merged = true;
  if (auto st = UpdateProjectFile([&](v2alpha1::Project& p) -> Status {
        if (!p.spec) p.spec.emplace();
        auto upserted = internal_project::UpsertDependency(p, entry);
        // Tells the two failures below apart. Only a failed upsert clears the flag; if the file
        // cannot be read or written it stays true, and the error becomes "failed to update project
        // metadata".
        merged = upserted.has_value();
        return upserted;
      });
      !st) {
    return Fail(Wrap(st.error(), merged ? "failed to update project metadata" : "failed to add dependency to project"));
  }
  return Ok();
}

// The entries run as parallel tasks that meet at update_mutex_ inside Add, so they are recorded in
// the order in which they get there, not in list order.
Status DependencyManager::AddAll(const ctx::Ctx& ctx, const std::vector<pkgmeta::Dependency>& entries) {
  if (entries.empty()) return Ok();
  ctx::TaskGroup group(ctx);
  for (const auto& entry : entries) {
    group.Go([this, entry](const ctx::Ctx& c) -> Status {
      if (auto st = Add(c, entry); !st) {
        // The error gives the normalised package name where the entry can be normalised, else the
        // raw field, which may be empty.
        std::string name = entry.package.value_or("");
        if (auto n = internal_project::NormalizeDependency(entry)) name = n->package.value_or("");
        return Fail(Wrap(st.error(), fmt::format("failed to add dependency {}", name)));
      }
      return Ok();
    });
  }
  return group.Wait();
}

// Resolves twice: the first pass yields the resolved dependency from which the project entry is
// built, and Add then resolves that entry on its own path. Add takes the entry as const, so the
// caller gets it back as built here.
Result<pkgmeta::Dependency> DependencyManager::AddByRef(const ctx::Ctx& ctx, std::string_view ref) {
  auto [valid, why] = xpkg::ValidDep(ref);
  if (!valid) return Fail(why ? Wrap(*why, "invalid dependency") : New("invalid dependency"));
  xpkg::Dependency d = xpkg::dep::New(ref);
  auto resolved = deps_->AddAll(ctx, d);
  if (!resolved) return Fail(Wrap(resolved.error(), "failed to resolve dependency"));
  pkgmeta::Dependency entry = xpkg::dep::ToMetaDependency(resolved->dependency);
  // Must follow the conversion, since it overwrites the version taken from the resolved
  // dependency. A typed range thus stays a range in the project file and is not pinned to what it
  // resolved to today.
  entry.version = d.constraints;
  QO_TRY(Add(ctx, entry));
  return entry;
}

Result<xpkg::ParsedPackage> DependencyManager::GetParsedPackage(const ctx::Ctx& ctx,
                                                                const pkgmeta::Dependency& entry) const {
  auto dep = xpkg::dep::ConvertToV1beta1(entry);
  if (!dep) return Fail("invalid dependency");
  auto view = deps_->View(ctx, {*dep});
  if (!view) return Fail(Wrap(view.error(), "failed to get dependency view"));
  // Looks up the converted dependency's name, because the package field of `entry` is optional and
  // may be unset.
  auto it = view->Packages().find(dep->package);
  if (it == view->Packages().end()) return Fail("package not found in cache");
  return it->second;
}

// One view is built over all entries, so a package that several of them need appears once in the
// map. A single invalid entry fails the call before the cache is consulted.
Result<std::map<std::string, xpkg::ParsedPackage>> DependencyManager::GetTransitiveParsedPackages(
    const ctx::Ctx& ctx, const std::vector<pkgmeta::Dependency>& entries) const {
  std::vector<xpkg::Dependency> deps;
  for (const auto& e : entries) {
    auto d = xpkg::dep::ConvertToV1beta1(e);
    if (!d) return Fail("invalid dependency");
    deps.push_back(*d);
  }
  auto view = deps_->View(ctx, deps);
  if (!view) return Fail(Wrap(view.error(), "failed to get dependency view"));
  return view->Packages();
}

// ---------------------------------------------------------------------------
// API dependencies

namespace {

Error NoProcessor() { return New("API dependencies cannot be fetched by this build"); }

}  // namespace

// Keeps the order of Add: the source is processed and fetched before anything is recorded, so a
// failure there leaves the project model and file as they were.
Status DependencyManager::AddAPIDependency(const ctx::Ctx& ctx, const v2alpha1::APIDependencies& dep) {
  if (!processor_) return Fail(Wrap(NoProcessor(), "failed to process API dependency"));
  auto src = processor_->Process(dep);
  if (!src) return Fail(Wrap(src.error(), "failed to process API dependency"));
  // Both branches report the same "failed to generate schemas" text, so a plain fetch failure
  // reads that way even when no generator is set.
  if (schemas_) {
    if (auto st = schemas_->AddSource(ctx, *src); !st) {
      return Fail(Wrap(st.error(), fmt::format("failed to generate schemas for API dependency {}", dep.type)));
    }
  } else if (auto fetched = (*src)->Resources(ctx); !fetched) {
    // Without models to make, the documents are still fetched into the cache.
    return Fail(Wrap(fetched.error(), fmt::format("failed to generate schemas for API dependency {}", dep.type)));
  }
  std::lock_guard lock(update_mutex_);
  if (!proj_.spec) proj_.spec.emplace();
  if (auto st = internal_project::UpsertAPIDependency(proj_, dep); !st) {
    return Fail(Wrap(st.error(), "failed to add API dependency to project"));
  }
  // Unlike in Add, a failed upsert into the file is not told apart from a failed read or write;
  // both give "failed to update project metadata".
  if (auto st = UpdateProjectFile([&](v2alpha1::Project& p) -> Status {
        if (!p.spec) p.spec.emplace();
        return internal_project::UpsertAPIDependency(p, dep);
      });
      !st) {
    return Fail(Wrap(st.error(), "failed to update project metadata"));
  }
  return Ok();
}

// Tasks fetch and generate in parallel and take turns only at update_mutex_ in AddAPIDependency.
Status DependencyManager::AddAllAPIDependencies(const ctx::Ctx& ctx,
                                                const std::vector<v2alpha1::APIDependencies>& deps) {
  if (deps.empty()) return Ok();
  ctx::TaskGroup group(ctx);
  for (const auto& dep : deps) {
    group.Go([this, dep](const ctx::Ctx& c) -> Status {
      if (auto st = AddAPIDependency(c, dep); !st) {
        return Fail(Wrap(st.error(), fmt::format("failed to add API dependency {}", dep.type)));
      }
      return Ok();
    });
  }
  return group.Wait();
}

Result<std::vector<ProcessedAPIDependency>> DependencyManager::GetProcessedAPIDependencies(
    const ctx::Ctx& ctx, const std::vector<v2alpha1::APIDependencies>& deps) const {
  std::vector<ProcessedAPIDependency> out;
  for (const auto& dep : deps) {
    // Checked inside the loop, so an empty list succeeds even when the manager has no processor.
    // Any failure drops the rows gathered so far.
    if (!processor_) return Fail(Wrap(NoProcessor(), fmt::format("failed to process API dependency {}", dep.type)));
    auto src = processor_->Process(dep);
    if (!src) return Fail(Wrap(src.error(), fmt::format("failed to process API dependency {}", dep.type)));
    auto version = (*src)->Version(ctx);
    if (!version) return Fail(Wrap(version.error(), fmt::format("failed to get version for API dependency {}", dep.type)));
    // The first source that is set wins, in the order git, http, k8s, crossplane. For git,
    // repository "acme/apis", ref "main" and path "crds" give "acme/apis (main) at crds"; an empty
    // ref or path leaves its part out.
    std::string description = "unknown source";
    if (dep.git) {
      description = dep.git->repository;
      if (!dep.git->ref.empty()) description += " (" + dep.git->ref + ")";
      if (!dep.git->path.empty()) description += " at " + dep.git->path;
    } else if (dep.http) {
      description = dep.http->url;
    } else if (dep.k8s) {
      description = "Kubernetes API " + dep.k8s->version;
    } else if (dep.crossplane) {
      description = "Crossplane core API " + dep.crossplane->version;
    }
    out.push_back({.Type = dep.type, .SourceID = (*src)->ID(), .Version = *version, .Source = description});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Command helpers

void GitFlags::Describe(qo::cli::Schema<GitFlags>& s) {
  s.Flag(&GitFlags::GitToken, "git-token")
      .Env({"QO_GIT_TOKEN"})
      .Help("Token for git HTTPS authentication (GitHub PAT, GitLab token, etc.).");
  // The default named in the help text is not stored in the field: BuildManagerOptions fills it
  // in, and only when a token is given. A username alone has no effect.
  s.Flag(&GitFlags::GitUsername, "git-username")
      .Env({"QO_GIT_USERNAME"})
      .Help("Username for git HTTPS authentication. Defaults to 'x-access-token'. Use your Bitbucket username for "
            "Bitbucket app passwords.");
  s.Flag(&GitFlags::GitProxy, "git-proxy")
      .Env({"QO_GIT_PROXY"})
      .Help("Proxy URL for git operations (e.g. http://proxy.example.com:8080). HTTP CONNECT proxies also carry "
            "SSH connections.");
  s.Flag(&GitFlags::GitInsecureHostKey, "git-insecure-host-key")
      .Env({"QO_GIT_INSECURE_HOST_KEY"})
      .Help("Skip SSH host key verification. Only use if you understand the MITM risks.");
}

Result<std::vector<ManagerOption>> BuildManagerOptions(fs::FsPtr cache_fs, const GitFlags& git,
                                                       std::string_view project_file) {
  // Only the base name is kept, because the manager looks the file up in its project file system:
  // "configs/app/morvane.yaml" becomes "morvane.yaml". That file system must therefore be rooted
  // at the file's folder.
  std::vector<ManagerOption> out{WithCacheFS(std::move(cache_fs)), WithProjectFile(fs::Base(project_file))};
  if (!git.GitToken.empty()) {
    out.push_back(WithGitAuthProvider(std::make_shared<git::HTTPSAuthProvider>(
        git.GitUsername.empty() ? "x-access-token" : git.GitUsername, git.GitToken)));
  }
  if (!git.GitProxy.empty()) {
    auto u = http::Parse(git.GitProxy);
    if (!u) return Fail(Wrap(u.error(), gofmt::Sprintf("invalid --git-proxy URL %q", git.GitProxy)));
    std::string scheme(u->scheme());
    if (scheme != "http" && scheme != "https") {
      return Fail(gofmt::Sprintf("invalid --git-proxy URL %q: scheme must be http or https, got %q", git.GitProxy,
                                 scheme));
    }
    if (http::Hostname(*u).empty()) return Fail(gofmt::Sprintf("invalid --git-proxy URL %q: missing host", git.GitProxy));
    out.push_back(WithGitProxyURL(git.GitProxy));
  }
  if (git.GitInsecureHostKey) out.push_back(WithGitInsecureHostKey(true));
  return out;
}

namespace {

// `value` with the user's home folder at its start written as "~": the
// label is published with the package, and the same sources built by
// another user (or CI runner) must give the same package.
std::string HomeRelative(const std::string& value) {
  const char* env = std::getenv("HOME");
  std::string home = env != nullptr ? fs::Clean(env) : "";
  // With "/" as home every absolute path would be shortened, and an empty or "." home names no
  // usable prefix, so the value is returned unchanged.
  if (home.empty() || home == "/" || home == ".") return value;
  if (value == home) return "~";
  // The slash check stops matches in the middle of a name. With home "/home/dev" (9 characters),
  // "/home/dev/pkg" has '/' at index 9 and becomes "~/pkg", while "/home/developer" has 'e' there
  // and stays as it is.
  if (value.starts_with(home) && value.size() > home.size() && value[home.size()] == '/') {
    return "~" + value.substr(home.size());
  }
  return value;
}

}  // namespace

// Options are joined in the order given, so callers must keep that order stable to get the same
// label. {"Name", "a"} and {"Out", "/home/dev/out"} give "Name: a, Out: ~/out" when HOME is
// "/home/dev"; with no options the buildCmd label is present but empty.
std::map<std::string, std::string> ImageLabels(const std::vector<std::pair<std::string, std::string>>& options) {
  std::string cmd;
  for (const auto& [name, value] : options) {
    if (!cmd.empty()) cmd += ", ";
    cmd += name + ": " + HomeRelative(value);
  }
  return {{"io.morvane.qo.userAgent",
           fmt::format("qo-cli/{} ({}; {})", version::Version(), version::OS(), version::Arch())},
          {"io.morvane.qo.buildCmd", cmd}};
}

}  // namespace qo::dependency
