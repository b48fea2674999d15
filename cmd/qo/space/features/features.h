// The optional Space features that the chart values switch on and whose
// prerequisites the installer adds.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qo::cmd::space::features {

inline constexpr std::string_view kEnableSharedTelemetry = "EnableSharedTelemetry";
inline constexpr std::string_view kEnableQueryAPI = "EnableQueryAPI";

using Flags = std::set<std::string, std::less<>>;

// Reads the final chart values: a dotted path counts only when it holds a
// true boolean.
void EnableFeatures(Flags& flags, const nlohmann::json& values);

}  // namespace qo::cmd::space::features
