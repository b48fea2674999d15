// The cloud-hosted Space kind of the Morvane cloud: group "morvane.io",
// version "v1alpha1", one namespace per organization.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/apis/meta/meta.h"
#include "sdk/apis/runtime/object.h"
#include "sdk/apis/runtime/scheme.h"

namespace qo::morvane::v1alpha1 {

// The combined texts kSpaceGroupKind and kSpaceKindAPIVersion below spell out the group and
// version again, so a change to either constant has to be repeated there.
inline constexpr std::string_view kGroup = "morvane.io";
inline constexpr std::string_view kVersion = "v1alpha1";
meta::GroupVersion SchemeGroupVersion();

inline constexpr std::string_view kSpaceKind = "Space";
// "Space.morvane.io".
inline constexpr std::string_view kSpaceGroupKind = "Space.morvane.io";
// "Space.morvane.io/v1alpha1".
inline constexpr std::string_view kSpaceKindAPIVersion = "Space.morvane.io/v1alpha1";
// Joins SchemeGroupVersion with kSpaceKind, the same two values AddToScheme registers under, so
// the result can be used to look the kind up in a Scheme.
meta::GroupVersionKind SpaceGroupVersionKind();

// The label carrying a Space's mode.
inline constexpr std::string_view kSpaceModeLabel = "spaces.morvane.io/mode";

// The cloud defines the values of these; they pass through as texts.
using CloudProvider = std::string;
using Region = std::string;
using ConnectionStatus = std::string;
using FeatureName = std::string;

// Both members are optional so that a field missing from the JSON stays distinct from one that was
// given. With neither set, the record is written as {}.
struct SpaceSpec {
  std::optional<CloudProvider> provider;
  std::optional<Region> region;

  bool operator==(const SpaceSpec&) const = default;
  static constexpr std::string_view kName = "SpaceSpec";
  static constexpr auto kFields = json::Fields(json::Field(&SpaceSpec::provider, "provider", json::kOmitEmpty),
                                               json::Field(&SpaceSpec::region, "region", json::kOmitEmpty));
};

// An empty status is left out, which makes an unset record {} rather than a record with an empty
// text.
struct ConnectionDetails {
  ConnectionStatus status;

  bool operator==(const ConnectionDetails&) const = default;
  static constexpr std::string_view kName = "ConnectionDetails";
  static constexpr auto kFields = json::Fields(json::Field(&ConnectionDetails::status, "status", json::kOmitEmpty));
};

struct SpaceStatus {
  std::string fqdn;
  std::string api_url;
  ConnectionDetails connection_details;
  std::vector<FeatureName> supported_features;

  bool operator==(const SpaceStatus&) const = default;
  static constexpr std::string_view kName = "SpaceStatus";
  // The connection field lacks kOmitEmpty, so an otherwise empty status is still written as
  // {"connection":{}}.
  static constexpr auto kFields =
      json::Fields(json::Field(&SpaceStatus::fqdn, "fqdn", json::kOmitEmpty),
                   json::Field(&SpaceStatus::api_url, "apiURL", json::kOmitEmpty),
                   json::Field(&SpaceStatus::connection_details, "connection"),
                   json::Field(&SpaceStatus::supported_features, "supportedFeatures", json::kOmitEmpty));
};

// Passes itself to ObjectBase as the template argument, which lets the base work on the concrete
// type. The defaulted comparison takes in the base as well as the members, so the base must stay
// comparable.
struct Space : public runtime::ObjectBase<Space> {
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  SpaceSpec spec;
  SpaceStatus status;

  bool operator==(const Space&) const = default;
  static constexpr std::string_view kName = "Space";
  // Inline puts kind and apiVersion at the top level of the object instead of under a key of their
  // own. The other three fields are written even when empty, so a default Space still shows
  // metadata, spec and status.
  static constexpr auto kFields =
      json::Fields(json::Inline(&Space::type_meta), json::Field(&Space::metadata, "metadata"),
                   json::Field(&Space::spec, "spec"), json::Field(&Space::status, "status"));
};

// The list counterpart of Space, with ListMeta in place of ObjectMeta; it carries the continue
// token and the remaining item count of a partial answer.
struct SpaceList : public runtime::ListBase<SpaceList> {
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::vector<Space> items;

  bool operator==(const SpaceList&) const = default;
  static constexpr std::string_view kName = "SpaceList";
  // Without kOmitEmpty on items, a list with no elements is written with "items":null, not with an
  // empty array or a missing key.
  static constexpr auto kFields = json::Fields(json::Inline(&SpaceList::type_meta),
                                               json::Field(&SpaceList::metadata, "metadata"),
                                               json::Field(&SpaceList::items, "items"));
};

// Registers Space and SpaceList (and the meta kinds of the group version).
// Registering again changes nothing.
Status AddToScheme(runtime::Scheme& scheme);

}  // namespace qo::morvane::v1alpha1
