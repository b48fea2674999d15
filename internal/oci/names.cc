/*
 * Cuts references at their slashes only, without checking that they are well formed.
 */
#include "internal/oci/names.h"

#include <algorithm>

namespace qo::oci_chart {

// Without a slash the whole text is used.
std::string GetArtifactName(std::string_view reference) {
  auto slash = reference.rfind('/');
  std::string last(slash == std::string_view::npos ? reference : reference.substr(slash + 1));
  std::replace(last.begin(), last.end(), ':', '-');
  return last;
}

// One slash drops one segment, more drop two: "host/org/name:tag" gives "name:tag".
std::string RemoveDomainAndOrg(std::string_view path) {
  auto first = path.find('/');
  if (first == std::string_view::npos) return std::string(path);
  auto second = path.find('/', first + 1);
  if (second == std::string_view::npos) return std::string(path.substr(first + 1));
  return std::string(path.substr(second + 1));
}

}  // namespace qo::oci_chart
