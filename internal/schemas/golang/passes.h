// Rewriting passes over OpenAPI documents before Go models are generated
// from them, and the table of Kubernetes schemas that live in shared model
// packages.
//
// A pass changes the document (its JSON form) in place and cannot fail;
// applied again to its own output it changes nothing, so one schema may go
// through several documents. Together the passes name every type and enum
// constant, map "number" to "int" near the top of each schema, make every
// field optional, drop anyOf/oneOf lists that only validate, turn
// references to shared Kubernetes schemas into imports of the shared
// packages, remove those schemas, keep only the components and give
// apiVersion and kind their defaults.
//
//   json::Value doc = ...;  // {"openapi": "3.0.0", "components": {"schemas": {...}}}
//   for (Pass p : {RenameTypes, RenameEnums, RemoveRequired}) p(doc);
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "lib/json/json.h"

namespace qo::schemas::golang {

// Extensions written by the passes and read by the code generator.
inline constexpr std::string_view kGoTypeName = "x-go-type-name";         // the schema's Go type name
inline constexpr std::string_view kGoNameAsGiven = "x-go-type-name-as-given";  // take the name as it stands
inline constexpr std::string_view kEnumVarNames = "x-enum-varnames";      // constant names of enum values
inline constexpr std::string_view kGoType = "x-go-type";                  // a Go type used instead of one of its own
inline constexpr std::string_view kGoTypeImport = "x-go-type-import";     // {"path", "name"} that kGoType needs
inline constexpr std::string_view kGroupVersionKind = "x-kubernetes-group-version-kind";

// A prefix of Kubernetes schema names generated into one shared package.
struct SharedPrefix {
  std::string_view prefix;     // "io.k8s.api.core.v1"
  std::string_view alias;      // "corev1"
  std::string_view path;       // "dev.morvane.io/models/io/k8s/core/v1"
  std::string_view crd_alias;  // the alias and path in documents converted
  std::string_view crd_path;   // from CRDs (differs for the meta prefix only)
};

// Indexes into SharedPrefixes().
enum PrefixIndex { kMeta = 0, kCore, kRuntime, kIntstr, kResource, kAutoscaling, kPrefixCount };

// The six shared prefixes in table order: meta, core, runtime, intstr,
// resource, autoscaling.
const std::array<SharedPrefix, kPrefixCount>& SharedPrefixes();

// True when the schema name begins with one of the shared prefixes.
bool IsSharedK8sSchema(std::string_view name);

using Pass = void (*)(json::Value& doc);

void RemoveValidationOnlyCombinators(json::Value& doc);
void RenameTypes(json::Value& doc);
void RenameEnums(json::Value& doc);
void ReplaceNumberWithInt(json::Value& doc);
void RemoveRequired(json::Value& doc);
// References to shared schemas become kGoType and kGoTypeImport; the meta
// prefix in the shared-package form (metacorev1) or, ...ForCRDs, in the
// form of documents converted from CRDs (metav1).
void ReferenceK8sTypes(json::Value& doc);
void ReferenceK8sTypesForCRDs(json::Value& doc);
void RemoveK8s(json::Value& doc);
void KeepOnlyComponents(json::Value& doc);
void AddDefaults(json::Value& doc);

// Whether a schema only validates (no type, reference, format, items,
// additionalProperties, enum, default, combinator members or not, and only
// such properties).
bool SchemaIsValidationOnly(const json::Value& schema);

// The component schemas of `doc` under the shared prefix each name
// contains (checked in the order meta, runtime, core, intstr, resource,
// autoscaling), keyed by prefix index; empty groups are left out. With
// `take`, only the schemas it accepts are copied.
using ExtractFilter = std::function<bool(int prefix, const std::string& name)>;
std::map<int, std::map<std::string, json::Value>> ExtractK8sSchemas(const json::Value& doc,
                                                                    const ExtractFilter& take = nullptr);

}  // namespace qo::schemas::golang
