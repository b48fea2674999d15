/*
 * Installs, upgrades, rolls back and removes a Helm release, fetching its chart from a local file,
 * a cache folder, an OCI registry or a chart repository. NewInstaller sets defaults, applies the
 * options, then derives the chart reference, cache folder, cluster client and puller. Install and
 * Upgrade look up the current release, then call FetchChart, which loads the local file or goes
 * through PullAndLoad to the cache and, on a miss, to PullChart and the puller. The puller keeps
 * its destination and version between calls, so both are set before it runs.
 */
#include "internal/install/helm/installer.h"

#include <cstdlib>

#include <fmt/format.h>

#include "lib/fs/fs.h"
#include "lib/gofmt/duration.h"
#include "lib/kube/client.h"
#include "lib/oci/authn/authn.h"
#include "lib/oci/name/name.h"
#include "lib/semver/semver.h"

namespace qo::install::helm {
namespace {

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Result<std::string> OsHome() {
  std::string h = Env("HOME");
  if (h.empty()) return Fail("$HOME is not defined");
  return h;
}

// The limit of every chart operation: kTimeout, or QO_CHART_TIMEOUT.
Result<std::chrono::seconds> OperationTimeout() {
  std::string text = Env("QO_CHART_TIMEOUT");
  if (text.empty()) return kTimeout;
  auto d = gofmt::ParseDuration(text);
  if (!d) return Fail(Wrap(d.error(), "invalid QO_CHART_TIMEOUT"));
  // The cast drops fractions: "1500ms" becomes 1 second, while "900ms" becomes 0 and is refused
  // below, as are negative durations.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(*d);
  if (s.count() < 1) return Fail("invalid QO_CHART_TIMEOUT: less than a second");
  return s;
}

// Makes a private folder under `dir`, readable by its owner only. Mkdir fails if the name is
// taken, so success means the folder is new; a clash leads to another name, up to 100 tries, and
// other errors end the search at once.
Result<std::string> OsTempDir(fs::Fs& fsys, std::string_view dir) {
  for (int i = 0; i < 100; ++i) {
    std::string path = fs::Join(dir, fs::TempFileName("qo-chart-"));
    auto st = fsys.Mkdir(path, 0700);
    if (st) return path;
    if (!Is(st.error(), fs::kExist)) return Fail(st.error());
  }
  return Fail("could not make a temporary folder");
}

// Offers the credentials to one registry host, compared exactly, and answers anonymously for
// others, so the password is not sent to a different registry.
class StaticChain : public authn::Keychain {
 public:
  StaticChain(std::string host, std::string user, std::string pass)
      : host_(std::move(host)), user_(std::move(user)), pass_(std::move(pass)) {}
  Result<authn::AuthenticatorPtr> Resolve(const ctx::Ctx&, std::string_view registry) const override {
    if (registry == host_) return authn::Basic(user_, pass_);
    return authn::Anonymous();
  }

 private:
  std::string host_, user_, pass_;
};

// Pulls with lib/chart and keeps the archive under its chart name and
// version, written atomically.
class LibraryPuller : public Puller {
 public:
  LibraryPuller(chart::PullOptions options, std::optional<std::string> repo_url, fs::FsPtr fsys)
      : options_(std::move(options)), repo_url_(std::move(repo_url)), fs_(std::move(fsys)) {}
  void SetDestDir(std::string dir) override { dest_ = std::move(dir); }
  void SetVersion(std::string version) override { version_ = std::move(version); }

  Result<std::string> Run(const ctx::Ctx& ctx, std::string_view chart_ref) override {
    std::pair<std::string, std::string> got;
    if (chart_ref.substr(0, 6) == "oci://") {
      got = QO_TRY(chart::Pull(ctx, chart_ref, version_, options_));
    } else {
      got = QO_TRY(chart::PullFromRepo(ctx, repo_url_.value_or(""), chart_ref, version_, options_));
    }
    // The archive is parsed before it is written, so a download that is not a chart leaves no file
    // behind. The file name comes from the chart's own metadata, not from the requested reference
    // or version.
    auto loaded = chart::LoadArchive(got.first);
    if (!loaded) return Fail(Wrap(loaded.error(), "pulled chart is not valid"));
    std::string path = fs::Join(dest_, fmt::format("{}-{}.tgz", (*loaded)->Name(), (*loaded)->metadata->version));
    QO_TRY(fs::WriteFileAtomic(*fs_, path, got.first, 0644));
    return path;
  }

  Result<std::vector<std::string>> ListVersions(const ctx::Ctx& ctx, std::string_view chart_ref) override {
    if (chart_ref.substr(0, 6) == "oci://") return chart::ListOCIVersions(ctx, chart_ref.substr(6), options_);
    if (!repo_url_) return Fail("repository URL not set");
    return chart::ListRepoVersions(ctx, *repo_url_, chart_ref, options_);
  }

 private:
  chart::PullOptions options_;
  std::optional<std::string> repo_url_;
  fs::FsPtr fs_;
  std::string dest_, version_;
};

}  // namespace

// Combines Helm's registry credentials, listed first, with the default Docker ones.
// HELM_REGISTRY_CONFIG names a file but the Docker lookup takes a folder, so it is used only when
// the file is called "config.json": "/a/config.json" gives "/a". Otherwise the folder comes from
// HELM_CONFIG_HOME, XDG_CONFIG_HOME or HOME, in that order.
authn::KeychainPtr ChainedKeychain() {
  std::string helm_dir;
  if (std::string f = Env("HELM_REGISTRY_CONFIG"); !f.empty() && fs::Base(f) == "config.json") {
    helm_dir = fs::Dir(f);
  } else if (std::string c = Env("HELM_CONFIG_HOME"); !c.empty()) {
    helm_dir = fs::Join(c, "registry");
  } else if (std::string x = Env("XDG_CONFIG_HOME"); !x.empty()) {
    helm_dir = fs::Join({x, "helm", "registry"});
  } else {
    helm_dir = fs::Join({Env("HOME"), ".config", "helm", "registry"});
  }
  authn::DockerConfigOptions helm_opts;
  // Only DOCKER_CONFIG is redirected; other names still read the real environment. The folder is
  // captured by value because the function may be called after this one returns.
  helm_opts.getenv = [helm_dir](const char* name) -> std::string {
    if (std::string_view(name) == "DOCKER_CONFIG") return helm_dir;
    return Env(name);
  };
  return authn::NewMultiKeychain({authn::DefaultKeychain(helm_opts), authn::DefaultKeychain()});
}

authn::KeychainPtr StaticKeychain(std::string host, std::string username, std::string password) {
  return std::make_shared<StaticChain>(std::move(host), std::move(username), std::move(password));
}

std::unique_ptr<Puller> NewLibraryPuller(chart::PullOptions options, std::optional<std::string> repo_url,
                                         fs::FsPtr fsys) {
  return std::make_unique<LibraryPuller>(std::move(options), std::move(repo_url), std::move(fsys));
}

// With a chart file set, FetchChart ignores the requested version and does no pulling.
InstallerOption WithChart(std::string path) {
  return [path](Installer& i) { i.chart_file = path; };
}
// An empty username counts as no credentials for OCI pulls: NewInstaller then falls back to
// ChainedKeychain.
InstallerOption WithBasicAuth(std::string username, std::string password) {
  return [=](Installer& i) {
    i.username = username;
    i.password = password;
  };
}
// Leaves the OCI keychain unset, and takes precedence over a username there.
InstallerOption AnonymousAuth() {
  return [](Installer& i) { i.anonymous_auth = true; };
}
InstallerOption Wait() {
  return [](Installer& i) { i.wait = true; };
}
InstallerOption CreateNamespace(bool create) {
  return [create](Installer& i) { i.create_namespace = create; };
}
InstallerOption Force(bool force) {
  return [force](Installer& i) { i.force = force; };
}
InstallerOption RollbackOnError(bool rollback) {
  return [rollback](Installer& i) { i.rollback_on_error = rollback; };
}
InstallerOption WithNoHooks() {
  return [](Installer& i) { i.no_hooks = true; };
}
InstallerOption UpgradeReuseValues() {
  return [](Installer& i) { i.upgrade_reuse_values = true; };
}
// Consulted only when no version is requested; PullChart then takes the highest version the filter
// accepts.
InstallerOption WithVersionFilter(VersionFilter filter) {
  return [filter](Installer& i) { i.version_filter = filter; };
}
InstallerOption WithCacheDir(std::string dir) {
  return [dir](Installer& i) { i.cache_dir = dir; };
}
InstallerOption WithHome(HomeDirFn home) {
  return [home](Installer& i) { i.home = home; };
}
// `make` runs while the options are being applied, so it sees the defaults and earlier options but
// not later ones, nor the registry host, repository URL or default cache folder, which are worked
// out afterwards.
InstallerOption WithPuller(std::function<std::unique_ptr<Puller>(Installer&)> make) {
  return [make](Installer& i) { i.puller = make(i); };
}

Result<std::unique_ptr<Installer>> NewInstaller(const kubeconfig::RestConfig& config, std::string_view chart_name,
                                                std::string_view namespace_, std::string_view repo_url,
                                                const std::vector<InstallerOption>& options) {
  auto in = std::make_unique<Installer>();
  std::string url(repo_url);
  in->chart_ref = in->chart_name = in->release_name = std::string(chart_name);
  in->namespace_ = std::string(namespace_);
  in->home = OsHome;
  in->fs = fs::NewOsFs();
  in->temp_dir = OsTempDir;
  in->log = [](std::string_view) {};
  in->load = [](std::string_view path) { return chart::Load(path); };
  in->timeout = QO_TRY(OperationTimeout());
  // Run after the defaults, so options can replace them, and before the steps below, which read
  // the results.
  for (const auto& o : options) o(*in);

  if (!url.empty()) {
    if (url.find("://") == std::string::npos) url = "oci://" + url;
    if (url.rfind("oci://", 0) == 0) {
      std::string rest = url.substr(6);
      while (!rest.empty() && rest.back() == '/') rest.pop_back();
      in->registry_host = rest.substr(0, rest.find('/'));
      in->chart_ref = "oci://" + rest + "/" + in->chart_name;
    } else {
      // For other schemes the chart reference stays the bare chart name, to be looked up in this
      // repository.
      in->repo_url = url;
    }
  }
  // The home folder is asked for only when needed, so an undefined HOME does no harm if a cache
  // folder was given.
  if (in->cache_dir.empty()) {
    auto home = in->home();
    if (!home) return Fail(home.error());
    in->cache_dir = fs::Join({*home, ".cache", "qo", "charts"});
  }
  auto client = kube::Client::New(config);
  if (!client) return Fail(client.error());
  in->actions = std::make_unique<chart::ActionConfig>(*client);
  in->actions->namespace_ = in->namespace_;
  in->actions->log = [log = in->log](std::string_view m) { log(m); };

  auto st = in->fs->Stat(in->cache_dir);
  if (!st) {
    if (!Is(st.error(), fs::kNotExist)) return Fail(st.error());
    QO_TRY(in->fs->MkdirAll(in->cache_dir, 0755));
  }
  // A puller supplied by an option is kept as it is and receives no credentials from here.
  if (!in->puller) {
    chart::PullOptions popts;
    if (!in->anonymous_auth) {
      popts.oci.keychain = !in->username.empty() ? StaticKeychain(in->registry_host, in->username, in->password)
                                                 : ChainedKeychain();
    }
    popts.username = in->username;
    popts.password = in->password;
    in->puller = NewLibraryPuller(std::move(popts), in->repo_url, in->fs);
  }
  // Done for supplied pullers too.
  in->puller->SetDestDir(in->cache_dir);
  return in;
}

Result<std::unique_ptr<Manager>> NewManager(const kubeconfig::RestConfig& config, std::string_view chart_name,
                                            std::string_view namespace_, std::string_view repo_url,
                                            const std::vector<InstallerOption>& options) {
  auto in = QO_TRY(NewInstaller(config, chart_name, namespace_, repo_url, options));
  return std::unique_ptr<Manager>(std::move(in));
}

// A missing release is reported with added context, but Install still tests the wrapped error with
// IsReleaseNotFound, so the wrapping must keep the original cause.
Result<std::string> Installer::GetCurrentVersion() {
  auto rel = chart::GetRelease(ctx, *actions, release_name);
  if (!rel) {
    if (chart::IsReleaseNotFound(rel.error())) {
      return Fail(Wrapf(rel.error(), "could not identify installed release for {} in namespace {}", chart_name,
                        namespace_));
    }
    return Fail(rel.error());
  }
  if (!rel->chart || !rel->chart->metadata) return Fail("could not identify current version");
  return rel->chart->metadata->version;
}

Result<std::shared_ptr<chart::Chart>> Installer::FetchChart(std::string_view version) {
  if (chart_file) return load(*chart_file);
  return PullAndLoad(version);
}

Status Installer::Install(std::string_view version, const Values& values, const std::vector<Option>& options) {
  auto current = GetCurrentVersion();
  if (current) return Fail(fmt::format("chart already installed with version {}", *current));
  // Only a definite "not found" lets the install go on; a failed lookup, such as an unreachable
  // cluster, must not be read as "not installed".
  if (!chart::IsReleaseNotFound(current.error())) {
    return Fail(Wrap(current.error(), "could not verify that chart is not already installed"));
  }
  auto c = QO_TRY(FetchChart(version));
  // Options work on the loaded chart before it reaches the cluster, and the first one to fail
  // stops the install.
  for (const auto& o : options) QO_TRY(o(*c));
  chart::InstallOptions opts;
  opts.release_name = release_name;
  opts.create_namespace = create_namespace;
  opts.wait = wait;
  opts.timeout = timeout;
  opts.disable_hooks = no_hooks;
  // The limit is set twice: in the options for the chart library and on the context, which bounds
  // the whole call. It starts after the chart is fetched, so download time does not count.
  auto [op_ctx, cancel] = ctx::WithTimeout(ctx, timeout);
  auto rel = chart::Install(op_ctx, *actions, *c, values, opts);
  cancel();
  if (!rel) return Fail(rel.error());
  return Ok();
}

Status Installer::Upgrade(std::string_view version, const Values& values,
                          const std::vector<UpgradeOption>& options) {
  // Fails when nothing is installed, so an upgrade does not turn into an install.
  auto current = QO_TRY(GetCurrentVersion());
  auto c = QO_TRY(FetchChart(version));
  // Each option gets the installed version and the new chart, and can stop the upgrade before the
  // cluster is changed.
  for (const auto& o : options) QO_TRY(o(current, *c));
  chart::UpgradeOptions opts;
  opts.wait = wait;
  opts.timeout = timeout;
  opts.disable_hooks = no_hooks;
  opts.reuse_values = upgrade_reuse_values;
  // Read just before the upgrade, to tell later whether a revision was added. An error here is not
  // fatal.
  auto before = chart::GetRelease(ctx, *actions, release_name);
  auto [op_ctx, cancel] = ctx::WithTimeout(ctx, timeout);
  auto rel = chart::Upgrade(op_ctx, *actions, release_name, *c, values, opts);
  cancel();
  if (rel) return Ok();
  if (!rollback_on_error) return Fail(rel.error());
  // An upgrade that failed before recording a revision changed nothing;
  // rolling back would step behind the deployed revision.
  auto after = chart::GetRelease(ctx, *actions, release_name);
  // Revision 3 before and after means there is nothing to undo; 3 before and 4 after leads to a
  // rollback. If either lookup failed the two cannot be compared, and the rollback goes ahead.
  if (before && after && before->version == after->version) {
    return Fail(Wrap(rel.error(), "failed upgrade recorded no revision, nothing needed rolling back"));
  }
  // The rollback runs even when the upgrade was interrupted or ran out of
  // time: on a context of its own, with its own limit.
  if (auto rb = RollbackOn(ctx::Background()); !rb) {
    return Fail(Wrap(rb.error(), "failed upgrade resulted in a failed rollback"));
  }
  // A successful rollback still returns the upgrade's error, since the requested version is not
  // running.
  return Fail(Wrap(rel.error(), "failed upgrade was rolled back"));
}

Status Installer::Rollback() { return RollbackOn(ctx); }

// Takes the parent context as a parameter so that Upgrade can roll back after its own context has
// been canceled; the public Rollback passes the installer's context.
Status Installer::RollbackOn(const ctx::Ctx& parent) {
  chart::RollbackOptions opts;
  opts.wait = wait;
  opts.timeout = timeout;
  auto [op_ctx, cancel] = ctx::WithTimeout(parent, timeout);
  auto rel = chart::Rollback(op_ctx, *actions, release_name, opts);
  cancel();
  if (!rel) return Fail(Wrap(rel.error(), "failed roll back"));
  return Ok();
}

Status Installer::Uninstall() {
  chart::UninstallOptions opts;
  opts.wait = wait;
  opts.timeout = timeout;
  opts.disable_hooks = no_hooks;
  auto [op_ctx, cancel] = ctx::WithTimeout(ctx, timeout);
  auto rel = chart::Uninstall(op_ctx, *actions, release_name, opts);
  cancel();
  if (!rel) return Fail(rel.error());
  return Ok();
}

// Returns the chart from the cache or pulls it. A named version is looked up as
// "name-version.tgz", so "fn" at "1.2.0" is "fn-1.2.0.tgz". An empty version skips that lookup,
// because the file name is unknown until the pulled chart has been read.
Result<std::shared_ptr<chart::Chart>> Installer::PullAndLoad(std::string_view version) {
  if (!version.empty()) {
    std::string file = fs::Join(cache_dir, fmt::format("{}-{}.tgz", chart_name, version));
    // An error from the check is treated as a miss, and the chart is pulled.
    auto exists = fs::Exists(*fs, file);
    if (exists && *exists) return load(file);
    puller->SetDestDir(cache_dir);
    if (auto st = PullChart(version); !st) return Fail(Wrap(st.error(), "could not pull chart"));
    // This relies on the puller saving under the same name as the lookup above, so the chart's
    // metadata must agree with the requested name and version.
    return load(file);
  }
  // The temporary folder starts empty, so the one file in it afterwards is the pulled chart. It
  // lies inside the cache folder, which lets the later rename move the file without copying it
  // across file systems.
  auto tmp = QO_TRY(temp_dir(*fs, cache_dir));
  // Removes the folder on every return below. A failure is only logged, so it does not hide the
  // result of the pull.
  struct Cleanup {
    Installer* self;
    std::string dir;
    ~Cleanup() {
      if (auto st = self->fs->RemoveAll(dir); !st) self->log("failed to remove temporary folder: " + st.error().Message());
    }
  } cleanup{this, tmp};
  puller->SetDestDir(tmp);
  if (auto st = PullChart(""); !st) return Fail(Wrap(st.error(), "could not pull chart"));
  puller->SetDestDir(cache_dir);
  auto entries = fs->ReadDir(tmp);
  if (!entries) return Fail(Wrap(entries.error(), "could not identify chart pulled as latest"));
  if (entries->size() != 1) {
    return Fail(fmt::format("corrupt chart tmp directory, consider removing cache ({})", cache_dir));
  }
  std::string pulled = fs::Join(tmp, (*entries)[0].name);
  // Loaded before the move because the cache name needs the version from the metadata, and because
  // an unreadable chart should not enter the cache.
  auto c = QO_TRY(load(pulled));
  std::string target = fs::Join(cache_dir, fmt::format("{}-{}.tgz", chart_name, c->metadata->version));
  if (auto st = fs->Rename(pulled, target); !st) {
    return Fail(Wrap(st.error(), "could not move latest pulled chart to cache"));
  }
  return c;
}

// Settles the version and runs the puller. A requested version is passed on as it is; with neither
// a version nor a filter, the empty string goes to the puller, which makes the choice.
Status Installer::PullChart(std::string_view version) {
  std::string want(version);
  if (want.empty() && version_filter) {
    auto versions = puller->ListVersions(ctx, chart_ref);
    if (!versions) return Fail(Wrap(versions.error(), "failed to list versions"));
    std::optional<semver::Version> best;
    // "0.0.0-0" is the lowest version in semantic version order, so every parsed version passes
    // the first comparison, even one equal to it.
    auto floor = semver::Version::Parse("0.0.0-0");
    best = *floor;
    bool found = false;
    for (const auto& v : *versions) {
      if (!version_filter(v)) continue;
      // The filter sees the text as listed; accepted entries that are not semantic versions are
      // skipped.
      auto sv = semver::Version::Parse(v);
      if (!sv) continue;
      // Versions compare by number, not as text: from 1.9.0, 1.10.0 and 1.2.0 the choice is
      // 1.10.0. Among equals the last listed wins.
      if (*sv >= *best) {
        best = *sv;
        want = sv->String();
        found = true;
      }
    }
    // Without this check `want` would still be empty, and the puller would choose a version the
    // filter had not accepted.
    if (!found) return Fail("could not find suitable version to install");
  }
  puller->SetVersion(want);
  auto pulled = puller->Run(ctx, chart_ref);
  if (!pulled) return Fail(pulled.error());
  return Ok();
}

}  // namespace qo::install::helm
