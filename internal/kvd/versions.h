// KVD charts: the default chart repository, the version filters handed to
// the chart install manager, and the runtime image tags of a KVD v2 chart.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/chart/chart.h"
#include "lib/errors/errors.h"

namespace qo::kvd {

// The default repository of KVD charts.
inline constexpr std::string_view kChartRepoURL = "oci://xpkg.morvane.io/morvane";
// The same as a parsed URL's parts.
struct RepoURL {
  std::string scheme, host, path;
  std::string String() const { return scheme + "://" + host + path; }
};
const RepoURL& ChartRepoURL();

// True for "MAJOR.MINOR.PATCH-qo.N" exactly.
bool StableVersionFilter(std::string_view version);
// True for every version.
bool UnstableVersionFilter(std::string_view version);

// The Crossplane image tag and the controller-manager image tag.
using RuntimeTags = std::pair<std::string, std::string>;

// Pulls and loads the chart (anonymously unless both credentials are
// given) and resolves its tags.
Result<RuntimeTags> GetV2RuntimeTags(std::string_view reference, std::string_view version, std::string_view username,
                                     std::string_view password);
// The tags of a chart the caller has loaded; reference and version only
// name it in errors.
Result<RuntimeTags> V2RuntimeTagsFromChart(std::string_view reference, std::string_view version,
                                           const std::shared_ptr<chart::Chart>& chart);

}  // namespace qo::kvd
