// The hourly maximum resource count per control plane and kind.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "internal/usage/model/model.h"
#include "lib/errors/errors.h"

namespace qo::usage::aggregate {

struct MxpGVK {
  std::string MXPID;
  std::string Group;
  std::string Version;
  std::string Kind;
  auto operator<=>(const MxpGVK&) const = default;
};

// The largest count seen per key within one window. Keys whose counts
// never exceed 0 are not recorded.
class MaxResourceCountPerGVKPerMXP {
 public:
  // Validates the event ("expected event name %s, got %s", "MXPID tag is
  // empty", "Group tag is empty", "Version tag is empty", "Kind tag is
  // empty", and "invalid value %v: not a finite number" for NaN and
  // infinities) and records its value, truncated toward zero and saturated
  // at the 64-bit range, when it is larger than the key's count so far.
  // A failure records nothing.
  Status Add(const model::MXPGVKEvent& e);

  // The recorded counts, ordered by key; empty before the first event.
  const std::map<MxpGVK, int64_t>& Counts() const;

 private:
  std::optional<std::map<MxpGVK, int64_t>> counts_;
};

}  // namespace qo::usage::aggregate
