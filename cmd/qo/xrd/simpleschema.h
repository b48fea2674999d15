// XRDs (apiextensions.crossplane.io/v2, namespaced) from SimpleSchema
// documents and kro ResourceGraphDefinitions. Status fields holding an
// expression ("${deployment.status.availableReplicas}") cannot be typed and
// become fields that keep any value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/kro/rgd.h"

namespace qo::cmd::xrd {

// The keys from the status root to one expression field.
using CelFieldPath = std::vector<std::string>;

// The XRD of a SimpleSchema document (apiVersion, kind, spec, status,
// additionalPrinterColumns). Errors: "failed to unmarshal YAML", "failed to
// parse API version", buildXRD's.
Result<json::Value> FromSimpleSchema(std::string_view doc, std::string_view plural);

// The XRD of a ResourceGraphDefinition's schema section; a bare version
// there takes the group of the definition's own apiVersion. Errors: "failed
// to parse parent API version", "failed to parse schema API version",
// "failed to unmarshal spec", "failed to unmarshal status", and a
// definition without a schema section.
Result<json::Value> FromResourceGraphDefinition(const kro::ResourceGraphDefinition& rgd, std::string_view plural);

// The XRD: the spec's and status's SimpleSchema maps converted, expression
// fields of the status kept open, one served and referenceable version with
// the printer columns. Errors: "failed to convert spec to OpenAPI schema",
// "failed to convert status to OpenAPI schema".
Result<json::Value> BuildXRD(std::string_view group, std::string_view version, std::string_view kind,
                             std::string_view plural, const json::Value& spec, const json::Value& status,
                             const std::vector<json::Value>& printer_columns);

// The paths of the expression strings in `m` (maps entered, lists not), in
// key order, each after `prefix`.
std::vector<CelFieldPath> FindCELFields(const json::Value& m, const CelFieldPath& prefix = {});
// A copy of `m` with every expression string replaced by the type "object".
json::Value ReplaceCELWithPlaceholder(const json::Value& m);
// Makes the field at each path of `schema` keep any value: its type and
// properties removed, x-kubernetes-preserve-unknown-fields set.
void MarkCELFieldsPreserveUnknown(json::Value& schema, const std::vector<CelFieldPath>& paths);

}  // namespace qo::cmd::xrd
