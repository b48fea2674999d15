// Atrium, the maker's add-on web application: where its chart lives.
#pragma once

#include <string_view>

namespace qo::atrium {

// The OCI repository of the Atrium chart.
inline constexpr std::string_view kChartRepoURL = "oci://xpkg.morvane.io/morvane-dev";
inline constexpr std::string_view kChart = "atrium";
inline constexpr std::string_view kNamespace = "morvane-system";

}  // namespace qo::atrium
