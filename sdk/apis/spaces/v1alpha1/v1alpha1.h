// The spaces.morvane.io/v1alpha1 API group: its records (types.h) and their
// registration.
#pragma once

#include <string_view>

#include "lib/errors/errors.h"
#include "sdk/apis/runtime/scheme.h"
#include "sdk/apis/spaces/v1alpha1/types.h"

namespace qo::spaces::v1alpha1 {

inline constexpr std::string_view kGroup = "spaces.morvane.io";
inline constexpr std::string_view kVersion = "v1alpha1";
inline meta::GroupVersion SchemeGroupVersion() { return {std::string(kGroup), std::string(kVersion)}; }

// Registers the eight kinds with their lists, in the group's order
// (namespaced: the namespace is the Space group). Registering again changes
// nothing.
Status AddToScheme(runtime::Scheme& scheme);

}  // namespace qo::spaces::v1alpha1
