/*
 * Accepts a version only if it is a strict semantic version without a leading v and, when a
 * minimum is given, not below it.
 */
#include "internal/install/install.h"
#include "lib/semver/semver.h"

namespace qo::install {

Status ValidateVersion(std::string_view version, std::string_view min) {
  if (version.starts_with("v")) return Fail("versions should not start with a v: " + std::string(version));
  auto v = semver::Version::ParseStrict(version);
  if (!v) return Fail(Wrap(v.error(), "unable to parse version " + std::string(version)));
  if (min.empty()) return Ok();
  auto floor = semver::Version::ParseStrict(min);
  // A prerelease ranks below its release, so 2.0.0 passes a minimum of 2.0.0-qo.0.
  if (floor && *v < *floor) {
    return Fail("this command only supports KVD versions >= " + std::string(min) +
                ", please use the helm chart directly if you want to install KVD v1");
  }
  return Ok();
}

}  // namespace qo::install
