/*
 * Keeps the highest count per key: Add validates an event, converts its value to an integer and
 * raises the stored maximum, which Counts then exposes.
 */
#include "internal/usage/aggregate/aggregate.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>


namespace qo::usage::aggregate {

namespace {

Status Validate(const model::MXPGVKEvent& e) {
  if (e.Name != model::kManagedResourceUID) {
    return Fail(fmt::format("expected event name {}, got {}", model::kManagedResourceUID, e.Name));
  }
  if (e.Tags.MXPID.empty()) return Fail("MXPID tag is empty");
  if (e.Tags.Group.empty()) return Fail("Group tag is empty");
  if (e.Tags.Version.empty()) return Fail("Version tag is empty");
  if (e.Tags.Kind.empty()) return Fail("Kind tag is empty");
  if (!std::isfinite(e.Value)) {
    std::string v = std::isnan(e.Value) ? "NaN" : e.Value > 0 ? "+Inf" : "-Inf";
    return Fail(fmt::format("invalid value {}: not a finite number", v));
  }
  return Ok();
}

int64_t Count(double v) {
  // 2^63 is the first double past the range.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // -2^63 is exactly representable as a double and fits the range, so only smaller values
  // saturate. The cast below would be undefined for out-of-range values; in range it drops the
  // fraction, so 2.9 becomes 2.
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

Status MaxResourceCountPerGVKPerMXP::Add(const model::MXPGVKEvent& e) {
  QO_TRY(Validate(e));
  int64_t count = Count(e.Value);
  if (!counts_) counts_.emplace();
  MxpGVK key{e.Tags.MXPID, e.Tags.Group, e.Tags.Version, e.Tags.Kind};
  auto it = counts_->find(key);
  int64_t current = it == counts_->end() ? 0 : it->second;
  // A missing key compares as 0, so counts of 0 or less add no entry.
  if (count > current) (*counts_)[key] = count;
  return Ok();
}

const std::map<MxpGVK, int64_t>& MaxResourceCountPerGVKPerMXP::Counts() const {
  // Static, so that the returned reference stays valid after the call.
  static const std::map<MxpGVK, int64_t> kEmpty;
  return counts_ ? *counts_ : kEmpty;
}

}  // namespace qo::usage::aggregate
