// Text helpers on artifact references, shared by chart access and the mirror
// commands.
#pragma once

#include <string>
#include <string_view>

namespace qo::oci_chart {

// The last "/" segment with ":" turned into "-".
std::string GetArtifactName(std::string_view reference);
// The path without its first one or two "/" segments (registry, org).
std::string RemoveDomainAndOrg(std::string_view path);

}  // namespace qo::oci_chart
