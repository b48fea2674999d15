// The spaces.morvane.io/v1beta1 API group: its records (types.h), kind names
// and registration.
#pragma once

#include <string_view>

#include "lib/errors/errors.h"
#include "sdk/apis/runtime/scheme.h"
#include "sdk/apis/spaces/v1beta1/types.h"

namespace qo::spaces::v1beta1 {

inline constexpr std::string_view kGroup = "spaces.morvane.io";
inline constexpr std::string_view kVersion = "v1beta1";
inline meta::GroupVersion SchemeGroupVersion() { return {std::string(kGroup), std::string(kVersion)}; }

inline constexpr std::string_view kBackupKind = "Backup";
inline constexpr std::string_view kBackupScheduleKind = "BackupSchedule";
inline constexpr std::string_view kControlPlaneKind = "ControlPlane";
inline constexpr std::string_view kControlPlaneListKind = "ControlPlaneList";
inline constexpr std::string_view kSharedBackupKind = "SharedBackup";
inline constexpr std::string_view kSharedBackupConfigKind = "SharedBackupConfig";
inline constexpr std::string_view kSharedBackupScheduleKind = "SharedBackupSchedule";

// Registers the six kinds with their lists (namespaced: the namespace is the
// Space group). Registering again changes nothing.
Status AddToScheme(runtime::Scheme& scheme);

}  // namespace qo::spaces::v1beta1
