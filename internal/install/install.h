// The chart install manager's interface and the chart parameters every
// chart-installing command takes.
//
//   auto values = QO_TRY(install::LoadParameters(defaults, params.file));
//   install::Parser parser(values, params.set);
//   auto parsed = QO_TRY(parser.Parse());
//   QO_TRY(manager->Install(version, parsed, {CheckVersion}));
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/chart/chart.h"
#include "lib/cli/parser.h"
#include "lib/errors/errors.h"
#include "lib/kube/kubeconfig/client_config.h"

namespace qo::install {

using Values = nlohmann::json;

// A check of the loaded chart before an install; an error stops it.
using Option = std::function<Status(const chart::Chart& chart)>;
// A check of the installed version and the loaded chart before an upgrade.
using UpgradeOption = std::function<Status(std::string_view current_version, const chart::Chart& chart)>;

// One chart release in one namespace of one cluster.
class Manager {
 public:
  virtual ~Manager() = default;
  // The chart version of the installed release.
  virtual Result<std::string> GetCurrentVersion() = 0;
  // An empty version installs the newest.
  virtual Status Install(std::string_view version, const Values& values, const std::vector<Option>& options) = 0;
  virtual Status Uninstall() = 0;
  virtual Status Upgrade(std::string_view version, const Values& values,
                         const std::vector<UpgradeOption>& options) = 0;
};

// The REST configuration of the current kubeconfig context, bound by the
// chart-installing command groups for their sub-commands.
struct Context {
  kubeconfig::RestConfig kubeconfig;
};

// The flag group of chart-installing commands: --set, --file (-f) and
// --bundle.
struct CommonParams {
  static constexpr std::string_view kSetHelp = "Set parameters.";
  static constexpr std::string_view kFileHelp = "Parameters file.";
  static constexpr std::string_view kBundleHelp = "Local bundle path.";
  std::map<std::string, std::string> set;
  std::optional<std::string> file;    // path of the parameters file
  std::optional<std::string> bundle;  // path of a local chart archive

  static void Describe(qo::cli::Schema<CommonParams>& s) {
    s.Flag(&CommonParams::set, "set").Help(std::string(kSetHelp));
    s.Flag(&CommonParams::file, "file").Short('f').Type("existingfile").Help(std::string(kFileHelp));
    s.Flag(&CommonParams::bundle, "bundle").Type("existingfile").Help(std::string(kBundleHelp));
  }
};

// What LoadParameters wraps its failures with.
inline constexpr std::string_view kReadParametersFailure = "unable to read parameters file";

// `defaults` with the YAML parameters file at `path` over them: each
// top-level key of the file replaces that default whole. Fails with "unable
// to read parameters file" (wrapping the cause), or `decode_failure` when
// the file is read but is not YAML of an object; nothing changes on failure.
Result<Values> LoadParameters(Values defaults, const std::optional<std::string>& path,
                              std::string_view decode_failure = kReadParametersFailure);

class ParameterParser {
 public:
  virtual ~ParameterParser() = default;
  virtual Result<Values> Parse() = 0;
};

// Applies the --set pairs to the starting values with the chart library's
// "set" syntax; a pair whose value is exactly "null" or "~" leaves its key
// present with a null value, which removes the chart's default when the
// library merges values.
class Parser : public ParameterParser {
 public:
  Parser(Values values, std::map<std::string, std::string> overrides)
      : values_(std::move(values)), overrides_(std::move(overrides)) {}
  Result<Values> Parse() override;

 private:
  Values values_;
  std::map<std::string, std::string> overrides_;
};

// Checks a chart version given on the command line before it names a cache
// file or a chart: "versions should not start with a v: V", "unable to parse
// version V: CAUSE" (not a strict semantic version) and, with `min`, "this
// command only supports KVD versions >= MIN, please use the helm chart
// directly if you want to install KVD v1" for a lower one.
Status ValidateVersion(std::string_view version, std::string_view min = "");

// Sets the leaf of the dotted `key` to null when every part before it is an
// existing map; otherwise changes nothing.
void SetNilAtPath(Values& values, std::string_view key);

}  // namespace qo::install
