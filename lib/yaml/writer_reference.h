// The libyaml-based YAML writer, for tests only (see writer_reference.cc):
// the same interface as writer.h.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/errors/errors.h"
#include "lib/yaml/writer.h"

namespace qo::yaml::reference {

Result<std::string> JSONToYAML(const nlohmann::json& value, const WriteOptions& options = {});
Result<std::string> JSONToYAML(const nlohmann::ordered_json& value, const WriteOptions& options = {});
bool KeyLess(std::string_view a, std::string_view b);

}  // namespace qo::yaml::reference
