// kro's ResourceGraphDefinition (kro.run/v1alpha1), as far as the schema of
// the API it defines: the `spec.schema` section. Resources and other
// settings are kept as raw values.
//
//   kro::ResourceGraphDefinition rgd;
//   QO_TRY(yaml::Unmarshal(text, rgd));
//   if (rgd.kind == kro::kResourceGraphDefinitionKind && rgd.spec.schema) { ... }
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/json/json.h"

namespace qo::kro {

inline constexpr std::string_view kResourceGraphDefinitionKind = "ResourceGraphDefinition";

// The API a ResourceGraphDefinition defines. `spec` and `status` are
// SimpleSchema maps (ToOpenAPISpec); status leaves are usually CEL
// expressions ("${deployment.status.availableReplicas}").
struct RGDSchema {
  std::string api_version;  // "v1alpha1", or "group/version"
  std::string kind;
  std::string group;
  std::optional<json::Value> spec;
  std::optional<json::Value> status;
  std::optional<json::Value> types;
  std::optional<json::Value> validation;
  std::vector<json::Value> additional_printer_columns;

  static constexpr std::string_view kName = "Schema";
  static constexpr auto kFields = json::Fields(
      json::Field(&RGDSchema::api_version, "apiVersion"), json::Field(&RGDSchema::kind, "kind"),
      json::Field(&RGDSchema::group, "group", json::kOmitEmpty),
      json::Field(&RGDSchema::spec, "spec", json::kOmitEmpty),
      json::Field(&RGDSchema::status, "status", json::kOmitEmpty),
      json::Field(&RGDSchema::types, "types", json::kOmitEmpty),
      json::Field(&RGDSchema::validation, "validation", json::kOmitEmpty),
      json::Field(&RGDSchema::additional_printer_columns, "additionalPrinterColumns", json::kOmitEmpty));
};

struct RGDSpec {
  std::optional<RGDSchema> schema;
  std::vector<json::Value> resources;

  static constexpr std::string_view kName = "ResourceGraphDefinitionSpec";
  static constexpr auto kFields = json::Fields(json::Field(&RGDSpec::schema, "schema", json::kOmitEmpty),
                                               json::Field(&RGDSpec::resources, "resources", json::kOmitEmpty));
};

struct ResourceGraphDefinition {
  std::string api_version;
  std::string kind;
  std::optional<json::Value> metadata;
  RGDSpec spec;

  static constexpr std::string_view kName = "ResourceGraphDefinition";
  static constexpr auto kFields =
      json::Fields(json::Field(&ResourceGraphDefinition::api_version, "apiVersion"),
                   json::Field(&ResourceGraphDefinition::kind, "kind"),
                   json::Field(&ResourceGraphDefinition::metadata, "metadata", json::kOmitEmpty),
                   json::Field(&ResourceGraphDefinition::spec, "spec"));
};

}  // namespace qo::kro
