// Reading charts in OCI registries without installing them: pull a chart
// into a temporary folder and load it, read one of its files, decode a
// typed view of its default values, and the text helpers the mirror
// commands use on image references.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/oci/names.h"
#include "lib/chart/chart.h"
#include "lib/errors/errors.h"
#include "lib/semver/semver.h"

namespace qo::oci_chart {

// Pulls "oci://REF" at a version with optional credentials into a new
// temporary folder (the chart unpacked below it in a folder named after the
// chart); returns the folder.
using PullFunc = std::function<Result<std::string>(std::string_view address, std::string_view version,
                                                   std::string_view username, std::string_view password)>;
// Loads a chart folder or archive.
using LoadFunc = std::function<Result<std::shared_ptr<chart::Chart>>(std::string_view path)>;

// A typed view of one path inside chart values: Decode fills it from the
// values' JSON text, Extractor returns the leaf's values.
class PathNavigator {
 public:
  virtual ~PathNavigator() = default;
  virtual Status Decode(std::string_view values_json) = 0;
  virtual Result<std::vector<std::string>> Extractor() const = 0;
};

// The maker's package registry, where credentials given to the default
// pull are used.
inline constexpr std::string_view kPackageRegistryHost = "xpkg.morvane.io";

Result<std::string> DefaultPullFunc(std::string_view address, std::string_view version, std::string_view username,
                                    std::string_view password);

// Pulls "oci://" + `reference` at `version`, loads the chart from the
// folder named GetArtifactName(reference) inside the pulled folder, and
// removes the folder again.
Result<std::shared_ptr<chart::Chart>> LoadChart(std::string_view reference, std::string_view version,
                                                const LoadFunc& load, const PullFunc& pull, std::string_view username,
                                                std::string_view password);

// The content of the chart's plain file `file_name` (a path from the chart
// root); an error of kind fs::kNotExist when the chart has none.
Result<std::string> GetFileFromChart(std::string_view reference, std::string_view version, std::string_view file_name,
                                     std::string_view username, std::string_view password);
Result<std::string> GetFileFromChartWith(std::string_view reference, std::string_view version,
                                         std::string_view file_name, std::string_view username,
                                         std::string_view password, const LoadFunc& load, const PullFunc& pull);

// The navigator's leaf values after decoding the chart's default values.
Result<std::vector<std::string>> GetValuesFromChart(std::string_view reference, std::string_view version,
                                                    PathNavigator& navigator, std::string_view username,
                                                    std::string_view password);
Result<std::vector<std::string>> GetValuesFromChartWith(std::string_view reference, std::string_view version,
                                                        PathNavigator& navigator, std::string_view username,
                                                        std::string_view password, const LoadFunc& load,
                                                        const PullFunc& pull);

// Whether the constraints accept the version's plain MAJOR.MINOR.PATCH.
bool CheckPreReleaseConstraint(const semver::Constraints& constraints, const semver::Version& version);

}  // namespace qo::oci_chart
