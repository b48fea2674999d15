// The chart install manager on lib/chart: one chart release in one
// namespace, charts fetched from OCI registries or HTTP chart repositories
// into a per-user cache (~/.cache/qo/charts/NAME-VERSION.tgz).
//
//   auto m = QO_TRY(helm::NewManager(rest, "crossplane", "crossplane-system",
//                                    "oci://xpkg.morvane.io/morvane",
//                                    {helm::WithVersionFilter(kvd::StableVersionFilter), helm::Wait()}));
//   QO_TRY(m->Install("", values, {}));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/install/install.h"
#include "lib/chart/action.h"
#include "lib/chart/pull.h"
#include "lib/fs/fs.h"
#include "lib/kube/kubeconfig/client_config.h"

namespace qo::install::helm {

// Every chart operation is bounded by this, unless the environment variable
// QO_CHART_TIMEOUT holds another duration ("5s"; for tests of what a wait
// that runs out does).
inline constexpr std::chrono::seconds kTimeout{600};

using HomeDirFn = std::function<Result<std::string>()>;
// A new temporary folder inside `dir` of `fs`.
using TempDirFn = std::function<Result<std::string>(fs::Fs& fs, std::string_view dir)>;
using LoaderFn = std::function<Result<std::shared_ptr<chart::Chart>>(std::string_view path)>;
using VersionFilter = std::function<bool(std::string_view version)>;

// Fetches chart archives into a folder.
class Puller {
 public:
  virtual ~Puller() = default;
  virtual void SetDestDir(std::string dir) = 0;
  virtual void SetVersion(std::string version) = 0;
  // Pulls `chart_ref` (OCI "oci://..." or a chart name in the repository)
  // into the destination folder as NAME-VERSION.tgz; returns its path.
  virtual Result<std::string> Run(const ctx::Ctx& ctx, std::string_view chart_ref) = 0;
  virtual Result<std::vector<std::string>> ListVersions(const ctx::Ctx& ctx, std::string_view chart_ref) = 0;
};

class Installer : public Manager {
 public:
  Result<std::string> GetCurrentVersion() override;
  Status Install(std::string_view version, const Values& values, const std::vector<Option>& options) override;
  Status Uninstall() override;
  Status Upgrade(std::string_view version, const Values& values, const std::vector<UpgradeOption>& options) override;
  // Rolls the release back to its previous revision.
  Status Rollback();

  // Configuration, in the order options and construction fill it.
  std::optional<std::string> repo_url;  // an HTTP chart repository; empty for OCI
  std::string chart_ref;
  std::optional<std::string> chart_file;  // a local archive: nothing is pulled
  std::string chart_name;
  std::string release_name;
  bool create_namespace = false;
  std::string namespace_;
  std::string cache_dir;
  bool rollback_on_error = false;
  bool force = false;
  bool wait = false;
  bool no_hooks = false;
  bool upgrade_reuse_values = false;
  std::chrono::seconds timeout = kTimeout;
  HomeDirFn home;
  fs::FsPtr fs;
  TempDirFn temp_dir;
  std::function<void(std::string_view)> log;
  VersionFilter version_filter;
  std::string username, password;
  bool anonymous_auth = false;
  std::string registry_host;
  std::unique_ptr<Puller> puller;
  LoaderFn load;
  std::unique_ptr<chart::ActionConfig> actions;
  ctx::Ctx ctx = ctx::Background();

  Result<std::shared_ptr<chart::Chart>> PullAndLoad(std::string_view version);
  // Rollback on a context made from `parent`.
  Status RollbackOn(const ctx::Ctx& parent);
  Status PullChart(std::string_view version);
  Result<std::shared_ptr<chart::Chart>> FetchChart(std::string_view version);
};

using InstallerOption = std::function<void(Installer&)>;

InstallerOption WithChart(std::string path);
InstallerOption WithBasicAuth(std::string username, std::string password);
InstallerOption AnonymousAuth();
InstallerOption Wait();
InstallerOption CreateNamespace(bool create);
InstallerOption Force(bool force);
InstallerOption RollbackOnError(bool rollback);
InstallerOption WithNoHooks();
InstallerOption UpgradeReuseValues();
InstallerOption WithVersionFilter(VersionFilter filter);
// For tests: the cache folder, the home folder and the puller.
InstallerOption WithCacheDir(std::string dir);
InstallerOption WithHome(HomeDirFn home);
InstallerOption WithPuller(std::function<std::unique_ptr<Puller>(Installer&)> make);

// `repo_url`: "oci://host/path", "host/path" (read as OCI), an http(s)
// chart repository address, or empty when no chart is fetched.
Result<std::unique_ptr<Installer>> NewInstaller(const kubeconfig::RestConfig& config, std::string_view chart_name,
                                                std::string_view namespace_, std::string_view repo_url,
                                                const std::vector<InstallerOption>& options);
Result<std::unique_ptr<Manager>> NewManager(const kubeconfig::RestConfig& config, std::string_view chart_name,
                                            std::string_view namespace_, std::string_view repo_url,
                                            const std::vector<InstallerOption>& options);

// The credentials for registries: the chart library's registry credentials
// file ($HELM_REGISTRY_CONFIG, else registry/config.json in helm's
// configuration folder), then the Docker configuration.
authn::KeychainPtr ChainedKeychain();
// Static credentials offered only to `host`.
authn::KeychainPtr StaticKeychain(std::string host, std::string username, std::string password);

// The puller of the chart library: OCI charts through `oci` options, HTTP
// repositories through `repo_url`.
std::unique_ptr<Puller> NewLibraryPuller(chart::PullOptions options, std::optional<std::string> repo_url,
                                         fs::FsPtr fs);

}  // namespace qo::install::helm
