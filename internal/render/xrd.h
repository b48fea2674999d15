// CompositeResourceDefinitions (XRDs) of group apiextensions.crossplane.io
// as typed records, in version v1 and v2, and the conversion from v2 to v1.
//
//   auto v2 = QO_TRY(json::FromJSON<xrdv2::CompositeResourceDefinition>(doc));
//   xrdv1::CompositeResourceDefinition v1 = ConvertV2ToV1(v2);
//   json::Value obj = XRDToValue(v1);   // for the CRD derivation or a request
//
// The records keep the fields that render, example generation and the
// language server read; keys they do not declare are dropped when an XRD is
// decoded. Nested Kubernetes values (names, schemas, selectors, printer
// columns) stay generic JSON values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "sdk/apis/meta/meta.h"

namespace qo::render {

inline constexpr std::string_view kXRDGroup = "apiextensions.crossplane.io";
inline constexpr std::string_view kXRDAPIVersionV1 = "apiextensions.crossplane.io/v1";
inline constexpr std::string_view kXRDAPIVersionV2 = "apiextensions.crossplane.io/v2";
inline constexpr std::string_view kXRDKind = "CompositeResourceDefinition";

// One served version of the composite resource's API. Both XRD versions
// share this form.
struct XRDVersion {
  std::string name;
  bool referenceable = false;
  bool served = false;
  std::optional<bool> deprecated;
  std::optional<std::string> deprecation_warning;
  std::optional<json::Value> schema;  // {"openAPIV3Schema": {...}}
  std::vector<json::Value> additional_printer_columns;
  std::optional<json::Value> subresources;

  bool operator==(const XRDVersion&) const = default;
  static constexpr std::string_view kName = "CompositeResourceDefinitionVersion";
  static constexpr auto kFields = json::Fields(
      json::Field(&XRDVersion::name, "name"), json::Field(&XRDVersion::referenceable, "referenceable"),
      json::Field(&XRDVersion::served, "served"), json::Field(&XRDVersion::deprecated, "deprecated", json::kOmitEmpty),
      json::Field(&XRDVersion::deprecation_warning, "deprecationWarning", json::kOmitEmpty),
      json::Field(&XRDVersion::schema, "schema", json::kOmitEmpty),
      json::Field(&XRDVersion::additional_printer_columns, "additionalPrinterColumns", json::kOmitEmpty),
      json::Field(&XRDVersion::subresources, "subresources", json::kOmitEmpty));
};

// The spec of both XRD versions.
struct XRDSpec {
  std::string group;
  json::Value names;  // the CRD names: plural, singular, kind, listKind, ...
  std::optional<json::Value> claim_names;
  std::vector<std::string> connection_secret_keys;
  std::optional<std::string> default_composite_delete_policy;
  std::optional<json::Value> default_composition_ref;
  std::optional<std::string> default_composition_update_policy;
  std::optional<json::Value> default_composition_revision_selector;
  std::optional<json::Value> enforced_composition_ref;
  std::optional<json::Value> metadata;  // labels and annotations for the CRDs
  std::optional<std::string> scope;     // "Namespaced", "Cluster" or "LegacyCluster"
  std::optional<json::Value> conversion;
  std::vector<XRDVersion> versions;

  bool operator==(const XRDSpec&) const = default;
  static constexpr std::string_view kName = "CompositeResourceDefinitionSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&XRDSpec::group, "group"), json::Field(&XRDSpec::names, "names"),
      json::Field(&XRDSpec::claim_names, "claimNames", json::kOmitEmpty),
      json::Field(&XRDSpec::connection_secret_keys, "connectionSecretKeys", json::kOmitEmpty),
      json::Field(&XRDSpec::default_composite_delete_policy, "defaultCompositeDeletePolicy", json::kOmitEmpty),
      json::Field(&XRDSpec::default_composition_ref, "defaultCompositionRef", json::kOmitEmpty),
      json::Field(&XRDSpec::default_composition_update_policy, "defaultCompositionUpdatePolicy", json::kOmitEmpty),
      json::Field(&XRDSpec::default_composition_revision_selector, "defaultCompositionRevisionSelector",
                  json::kOmitEmpty),
      json::Field(&XRDSpec::enforced_composition_ref, "enforcedCompositionRef", json::kOmitEmpty),
      json::Field(&XRDSpec::metadata, "metadata", json::kOmitEmpty),
      json::Field(&XRDSpec::scope, "scope", json::kOmitEmpty),
      json::Field(&XRDSpec::conversion, "conversion", json::kOmitEmpty),
      json::Field(&XRDSpec::versions, "versions"));
};

namespace detail {
template <int kVersion>
struct XRD {
  std::string api_version;
  std::string kind;
  meta::ObjectMeta metadata;
  XRDSpec spec;
  std::optional<json::Value> status;

  bool operator==(const XRD&) const = default;
  static constexpr std::string_view kName = "CompositeResourceDefinition";
  static constexpr auto kFields = json::Fields(
      json::Field(&XRD::api_version, "apiVersion", json::kOmitEmpty),
      json::Field(&XRD::kind, "kind", json::kOmitEmpty), json::Field(&XRD::metadata, "metadata"),
      json::Field(&XRD::spec, "spec"), json::Field(&XRD::status, "status", json::kOmitEmpty));
};
}  // namespace detail

namespace xrdv1 {
using CompositeResourceDefinition = detail::XRD<1>;
}
namespace xrdv2 {
using CompositeResourceDefinition = detail::XRD<2>;
}

// A new v1 XRD from a v2 one: apiVersion apiextensions.crossplane.io/v1,
// kind CompositeResourceDefinition, the whole metadata, the spec's group,
// names, defaultCompositionUpdatePolicy and conversion, scope "Namespaced"
// when the v2 scope is that or unset (Crossplane's default for v2 XRDs) and
// "Cluster" otherwise ("Cluster", "LegacyCluster"), and per version its name, referenceable, served,
// deprecated and schema. Everything else (claim names, connection secret
// keys, composition references, printer columns, deprecation warnings,
// status) is left empty.
xrdv1::CompositeResourceDefinition ConvertV2ToV1(const xrdv2::CompositeResourceDefinition& in);

// The XRD's JSON form, as Kubernetes would serialise the object.
json::Value XRDToValue(const xrdv1::CompositeResourceDefinition& xrd);

}  // namespace qo::render
