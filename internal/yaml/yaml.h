// The program's YAML marshaller under its older name: everything here is
// lib/yaml's Kubernetes-style writer and reader (lib/yaml/marshal.h).
//
//   auto text = internal_yaml::Marshal(object, {internal_yaml::RemoveField("status")});
#pragma once

#include <string>
#include <string_view>

#include "lib/yaml/marshal.h"

namespace qo::internal_yaml {

using yaml::DefaultMarshalOptions;
using yaml::FieldPath;
using yaml::Marshal;
using yaml::MarshalOption;
using yaml::MarshalOptions;
using yaml::MarshalUnstructured;
using yaml::RemoveField;
using yaml::Unmarshal;
namespace detail = yaml::detail;

// The first YAML document as compact JSON text ("null" when there is none).
inline Result<std::string> YAMLToJSON(std::string_view text) { return yaml::YAMLToJSONText(text); }

}  // namespace qo::internal_yaml
