// The usage event a Space records for its control planes, and the billing
// report's own events.
//
// JSON form (keys in this order): {"name":..., "tags":{
// "customresource_group", "customresource_version", "customresource_kind",
// "morvane_account", "mxp_id"}, "timestamp", "timestamp_end", "value"}.
// internal/usage/encoding/json reads and writes it.
#pragma once

#include <string>

#include "lib/gofmt/time.h"

namespace qo::usage::model {

// The input metric: one count of managed resources of a kind.
inline constexpr const char* kManagedResourceUID = "kube_managedresource_uid";
// The report's metric: the hourly maximum of those counts.
inline constexpr const char* kMaxResourceCountPerGVKPerMXP = "max_resource_count_per_gvk_per_mxp";

struct MXPGVKEventTags {
  std::string Group;
  std::string Version;
  std::string Kind;
  std::string MorvaneAccount;
  std::string MXPID;
  bool operator==(const MXPGVKEventTags&) const = default;
};

struct MXPGVKEvent {
  std::string Name;
  MXPGVKEventTags Tags;
  gofmt::Time Timestamp;     // start of the measured interval
  gofmt::Time TimestampEnd;  // end of the measured interval
  double Value = 0;          // a number of resources
  bool operator==(const MXPGVKEvent&) const = default;
};

}  // namespace qo::usage::model
