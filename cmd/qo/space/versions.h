// The version bounds of the Spaces chart: which Spaces versions a command
// installs, and which program versions a chart admits (its annotation
// "spaces.morvane.io/qo-version-constraints").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/chart/chart.h"
#include "lib/errors/errors.h"

namespace qo::cmd::space {

inline constexpr std::string_view kQoVersionConstraintsAnnotation = "spaces.morvane.io/qo-version-constraints";

struct VersionConstraint {
  std::string semver;
  std::string message;
  bool operator==(const VersionConstraint&) const = default;
};
using VersionConstraints = std::vector<VersionConstraint>;

// The target versions init and upgrade accept.
const VersionConstraints& TargetConstraints();

// Fails with "PREFIX: MESSAGE" for the first entry `version` (a leading "v"
// allowed) does not satisfy; "failed to parse version %q: CAUSE" and
// "failed to parse constraint %q: CAUSE" for texts that do not parse.
Status CheckVersion(std::string_view prefix, const VersionConstraints& constraints, std::string_view version);

// "CONSTRAINT: MESSAGE" entries separated by ";"; "invalid constraint %q in
// the chart" for an entry without ":".
Result<VersionConstraints> ParseChartQoConstraints(std::string_view text);

// The chart's version against TargetConstraints(): "unsupported chart
// version %q: MESSAGE".
Status InitVersionBounds(const chart::Chart& c);
// The program's own version against the chart's annotation: "unsupported qo
// version %q: MESSAGE"; a chart without the annotation admits every version.
Status QoVersionBounds(const chart::Chart& c, std::string_view program_version);

// Whether `version` (one leading "v" allowed) is at least 1.16.0-0.
bool SupportsNativeRouterPortConfig(std::string_view version);

// `version` without one leading "v".
std::string_view TrimV(std::string_view version);

}  // namespace qo::cmd::space
