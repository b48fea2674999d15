/*
 * Pulls a chart into a fresh temporary folder, loads it from there, and hands back one of its
 * files or its decoded values. Both readers go through LoadChart, which runs the pull, then the
 * load, then removes the folder. The plain functions pass chart::Load and DefaultPullFunc to their
 * With variants, so a caller can swap in its own pull and load. A failing pull cleans up after
 * itself; a successful one passes the folder to LoadChart.
 */
#include "internal/oci/chart.h"

#include <filesystem>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "internal/install/helm/installer.h"
#include "lib/chart/pull.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/time.h"
#include "lib/json/write.h"
#include "lib/oci/authn/authn.h"

namespace qo::oci_chart {
namespace {

// The standard logger's line: date, time and the message, on stderr.
void LogStd(const std::string& message) {
  // The layout is Go's reference time, whose parts stand for year, month, day and clock; it is not
  // a date that gets printed.
  std::cerr << gofmt::FormatLayout(gofmt::LocalNow(), "2006/01/02 15:04:05") << " " << message << "\n";
}

// The error_code overload reports a failure instead of throwing, which matters because a
// destructor calls this. A failure is only logged, so the caller's result stands.
void RemoveFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) LogStd(fmt::format("failed to remove temporary directory: {}", ec.message()));
}

// mkdtemp overwrites the six X's in place, so the template must be a writable buffer and
// afterwards holds the real folder path.
Result<std::string> MakeTempDir() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / "untarXXXXXX").string();
  if (!mkdtemp(templ.data())) return Fail(fs::PathError("mkdirtemp", templ, errno));
  return templ;
}

}  // namespace

Result<std::string> DefaultPullFunc(std::string_view address, std::string_view version, std::string_view username,
                                    std::string_view password) {
  chart::PullOptions opts;
  // Both parts must be given; a user name without a password falls through to the chained
  // keychain.
  if (!username.empty() && !password.empty()) {
    // The credentials stay in memory and are offered to the package
    // registry only.
    opts.oci.keychain = install::helm::StaticKeychain(std::string(kPackageRegistryHost), std::string(username),
                                                      std::string(password));
  } else {
    opts.oci.keychain = install::helm::ChainedKeychain();
  }
  auto dir = MakeTempDir();
  if (!dir) return Fail(Wrap(dir.error(), "failed to create temporary directory"));
  // QO_TRY returns from the lambda, not from the function, so each error it returns reaches the
  // one place below that removes the folder and adds the prefix.
  auto unpack = [&]() -> Status {
    auto pulled = QO_TRY(chart::Pull(ctx::Background(), address, version, opts));
    auto files = QO_TRY(chart::ArchiveFiles(pulled.first));
    // Loaded here only for the chart's own name, which names the subfolder. LoadChart later looks
    // for the last segment of the reference, so the two must agree.
    auto c = QO_TRY(chart::LoadFiles(files));
    std::filesystem::path root = std::filesystem::path(*dir) / c->Name();
    for (const auto& f : files) {
      // Names are confined to the chart folder by ArchiveFiles.
      auto path = root / f.name;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream out(path, std::ios::binary);
      out << f.data;
      // A failed open also leaves the stream false, so it is reported here too.
      if (!out) return Fail(fmt::format("cannot write {}", path.string()));
    }
    return Ok();
  };
  if (auto st = unpack(); !st) {
    RemoveFolder(*dir);
    return Fail(Wrap(st.error(), "failed to pull chart"));
  }
  // The caller now owns the folder and has to remove it.
  return *dir;
}

Result<std::shared_ptr<chart::Chart>> LoadChart(std::string_view reference, std::string_view version,
                                                const LoadFunc& load, const PullFunc& pull, std::string_view username,
                                                std::string_view password) {
  // The scheme is added here, so `reference` must come without it.
  auto dir = pull("oci://" + std::string(reference), version, username, password);
  if (!dir) return Fail(Wrap(dir.error(), "failed to pull chart"));
  // Created once the pull has succeeded, so the folder goes away on both returns below. Callers
  // read the chart after that, so `load` must bring everything into memory.
  struct Remove {
    std::string dir;
    ~Remove() { RemoveFolder(dir); }
  } remove{*dir};
  auto c = load(fs::Join(*dir, GetArtifactName(reference)));
  if (!c) return Fail(Wrap(c.error(), "failed to load chart"));
  return *c;
}

Result<std::string> GetFileFromChartWith(std::string_view reference, std::string_view version,
                                         std::string_view file_name, std::string_view username,
                                         std::string_view password, const LoadFunc& load, const PullFunc& pull) {
  auto c = QO_TRY(LoadChart(reference, version, load, pull, username, password));
  // Names are compared exactly, and only with the chart's plain files; a template is not found
  // this way.
  for (const auto& f : c->files) {
    if (f.name == file_name) return f.data;
  }
  return Fail(New("file does not exist").WithKind(fs::kNotExist));
}

Result<std::string> GetFileFromChart(std::string_view reference, std::string_view version, std::string_view file_name,
                                     std::string_view username, std::string_view password) {
  return GetFileFromChartWith(reference, version, file_name, username, password, chart::Load, DefaultPullFunc);
}

Result<std::vector<std::string>> GetValuesFromChartWith(std::string_view reference, std::string_view version,
                                                        PathNavigator& navigator, std::string_view username,
                                                        std::string_view password, const LoadFunc& load,
                                                        const PullFunc& pull) {
  auto c = QO_TRY(LoadChart(reference, version, load, pull, username, password));
  // The values pass through JSON text so that each navigator can decode them into its own type.
  // The caller's navigator is filled in place and keeps the decoded data.
  auto text = json::Marshal(c->values);
  if (!text) return Fail(Wrap(text.error(), "failed to marshal chart values"));
  if (auto st = navigator.Decode(*text); !st) return Fail(Wrap(st.error(), "failed to unmarshal chart values"));
  return navigator.Extractor();
}

Result<std::vector<std::string>> GetValuesFromChart(std::string_view reference, std::string_view version,
                                                    PathNavigator& navigator, std::string_view username,
                                                    std::string_view password) {
  return GetValuesFromChartWith(reference, version, navigator, username, password, chart::Load, DefaultPullFunc);
}

bool CheckPreReleaseConstraint(const semver::Constraints& constraints, const semver::Version& version) {
  // Pre-release and build parts are dropped before the check: 1.6.0-rc.2 becomes 1.6.0 and meets
  // ">=1.6", while 1.13.0-rc.1 becomes 1.13.0 and fails "<1.13.0".
  auto plain = semver::Version::Parse(fmt::format("{}.{}.{}", version.Major(), version.Minor(), version.Patch()));
  if (!plain) return false;
  return constraints.Check(*plain);
}

}  // namespace qo::oci_chart
