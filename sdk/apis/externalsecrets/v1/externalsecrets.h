// The external-secrets.io/v1 API group: its records (types.h) and their
// registration.
#pragma once

#include <string_view>

#include "lib/errors/errors.h"
#include "sdk/apis/externalsecrets/v1/types.h"
#include "sdk/apis/runtime/scheme.h"

namespace qo::externalsecrets::v1 {

inline constexpr std::string_view kGroup = "external-secrets.io";
inline constexpr std::string_view kVersion = "v1";
inline meta::GroupVersion SchemeGroupVersion() { return {std::string(kGroup), std::string(kVersion)}; }

// Registers ExternalSecret, ClusterExternalSecret, SecretStore and
// ClusterSecretStore with their lists. Registering again changes nothing.
Status AddToScheme(runtime::Scheme& scheme);

}  // namespace qo::externalsecrets::v1
