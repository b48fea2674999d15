// The admin.spaces.morvane.io/v1alpha1 API group: its records (types.h) and
// their registration.
#pragma once

#include <string_view>

#include "lib/errors/errors.h"
#include "sdk/apis/admin/v1alpha1/types.h"
#include "sdk/apis/runtime/scheme.h"

namespace qo::admin::v1alpha1 {

inline constexpr std::string_view kGroup = "admin.spaces.morvane.io";
inline constexpr std::string_view kVersion = "v1alpha1";
inline meta::GroupVersion SchemeGroupVersion() { return {std::string(kGroup), std::string(kVersion)}; }

// Registers SpaceBackup, SpaceBackupConfig and SpaceBackupSchedule with their
// lists (cluster-scoped). Registering again changes nothing.
Status AddToScheme(runtime::Scheme& scheme);

}  // namespace qo::admin::v1alpha1
