/*
 * Checks versions against semver constraints, each paired with the message shown when it is not
 * met. The constraints come from a fixed list for Spaces targets, or from a chart annotation for
 * the program itself, and both go through the same check, which turns the first unmet one into an
 * error. A separate yes-or-no test covers router port support and treats a version it cannot parse
 * as unsupported.
 */
#include "cmd/qo/space/versions.h"

#include <fmt/format.h>

#include <cctype>

#include "lib/gofmt/quote.h"
#include "lib/semver/semver.h"

namespace qo::cmd::space {
namespace {

using gofmt::Quote;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

const chart::Metadata& Meta(const chart::Chart& c) {
  // Static, so the returned reference stays valid for a chart without metadata.
  static const chart::Metadata kEmpty;
  return c.metadata ? *c.metadata : kEmpty;
}

}  // namespace

std::string_view TrimV(std::string_view version) {
  if (!version.empty() && version[0] == 'v') version.remove_prefix(1);
  return version;
}

const VersionConstraints& TargetConstraints() {
  // The -0 admits pre-releases: 1.0.0-rc.1 sorts above 1.0.0-0.
  static const VersionConstraints kList = {
      {">= 1.0-0", "target version must be 1.0 or later. Use qo < 0.20.0 to install earlier versions."}};
  return kList;
}

Status CheckVersion(std::string_view prefix, const VersionConstraints& constraints, std::string_view version) {
  auto v = semver::Version::Parse(version);
  if (!v) return Fail(Wrapf(v.error(), "failed to parse version {}", Quote(version)));
  // Constraints are parsed as they are reached, so a malformed one behind an unmet one goes
  // unreported.
  for (const auto& c : constraints) {
    auto parsed = semver::Constraints::Parse(c.semver);
    if (!parsed) return Fail(Wrapf(parsed.error(), "failed to parse constraint {}", Quote(c.semver)));
    if (!parsed->Check(*v)) return Fail(fmt::format("{}: {}", prefix, c.message));
  }
  return Ok();
}

// The first colon splits an entry, so a message may hold further colons but no semicolon. ">=
// 0.20: too old; < 2: too new" gives two entries; a trailing semicolon leaves an empty last piece,
// which is rejected for its missing colon.
Result<VersionConstraints> ParseChartQoConstraints(std::string_view text) {
  VersionConstraints out;
  text = Trim(text);
  if (text.empty()) return out;
  while (true) {
    size_t semi = text.find(';');
    std::string_view piece = text.substr(0, semi);
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) return Fail(fmt::format("invalid constraint {} in the chart", Quote(piece)));
    out.push_back({std::string(Trim(piece.substr(0, colon))), std::string(Trim(piece.substr(colon + 1)))});
    if (semi == std::string_view::npos) break;
    text = text.substr(semi + 1);
  }
  return out;
}

Status InitVersionBounds(const chart::Chart& c) {
  const std::string& v = Meta(c).version;
  return CheckVersion(fmt::format("unsupported chart version {}", Quote(v)), TargetConstraints(), v);
}

Status QoVersionBounds(const chart::Chart& c, std::string_view program_version) {
  const auto& annotations = Meta(c).annotations;
  for (const auto& [key, value] : annotations) {
    if (key != kQoVersionConstraintsAnnotation) continue;
    auto list = ParseChartQoConstraints(value);
    if (!list) {
      return Fail(Wrapf(list.error(), "qo version constraints {} provided by the chart are invalid", Quote(value)));
    }
    return CheckVersion(fmt::format("unsupported qo version {}", Quote(program_version)), *list, program_version);
  }
  return Ok();
}

bool SupportsNativeRouterPortConfig(std::string_view version) {
  auto v = semver::Version::Parse(TrimV(version));
  if (!v) return false;
  auto c = semver::Constraints::Parse(">= 1.16.0-0");
  return c && c->Check(*v);
}

}  // namespace qo::cmd::space
