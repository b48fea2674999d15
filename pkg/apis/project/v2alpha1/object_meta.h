// The object metadata a project file carries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/json/record.h"

namespace qo::project {

// Kubernetes object metadata as a project file uses it: every key written
// only when set. Time stamps, owner references and managed fields have no
// meaning in a file and are not kept.
struct ObjectMeta {
  std::string name;
  std::string generate_name;
  std::string namespace_;
  std::string uid;
  std::string resource_version;
  int64_t generation = 0;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<std::string> finalizers;

  bool operator==(const ObjectMeta&) const = default;
  static constexpr std::string_view kName = "ObjectMeta";
  static constexpr auto kFields = json::Fields(
      json::Field(&ObjectMeta::name, "name", json::kOmitEmpty),
      json::Field(&ObjectMeta::generate_name, "generateName", json::kOmitEmpty),
      json::Field(&ObjectMeta::namespace_, "namespace", json::kOmitEmpty),
      json::Field(&ObjectMeta::uid, "uid", json::kOmitEmpty),
      json::Field(&ObjectMeta::resource_version, "resourceVersion", json::kOmitEmpty),
      json::Field(&ObjectMeta::generation, "generation", json::kOmitEmpty),
      json::Field(&ObjectMeta::labels, "labels", json::kOmitEmpty),
      json::Field(&ObjectMeta::annotations, "annotations", json::kOmitEmpty),
      json::Field(&ObjectMeta::finalizers, "finalizers", json::kOmitEmpty));
};

}  // namespace qo::project
