// The key and service-account references that external-secret store
// providers share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record.h"

namespace qo::esmeta {

// A key within a named secret. All three members are omitted when empty, so a default selector
// writes {}, and an unset namespace stays distinct from an empty one.
struct SecretKeySelector {
  std::string name;
  // The trailing underscore avoids the C++ keyword; the JSON key is plain "namespace".
  std::optional<std::string> namespace_;
  std::string key;

  bool operator==(const SecretKeySelector&) const = default;
  static constexpr std::string_view kName = "SecretKeySelector";
  static constexpr auto kFields = json::Fields(
      json::Field(&SecretKeySelector::name, "name", json::kOmitEmpty),
      json::Field(&SecretKeySelector::namespace_, "namespace", json::kOmitEmpty),
      json::Field(&SecretKeySelector::key, "key", json::kOmitEmpty));
};

// A service account and the audiences listed with it. Unlike in SecretKeySelector, the name is
// always written, so a default value gives {"name":""}.
struct ServiceAccountSelector {
  std::string name;
  std::optional<std::string> namespace_;
  std::vector<std::string> audiences;

  bool operator==(const ServiceAccountSelector&) const = default;
  static constexpr std::string_view kName = "ServiceAccountSelector";
  static constexpr auto kFields = json::Fields(
      json::Field(&ServiceAccountSelector::name, "name"),
      json::Field(&ServiceAccountSelector::namespace_, "namespace", json::kOmitEmpty),
      json::Field(&ServiceAccountSelector::audiences, "audiences", json::kOmitEmpty));
};

}  // namespace qo::esmeta
