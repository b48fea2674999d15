// The schema model of a CustomResourceDefinition (JSONSchemaProps of
// apiextensions.k8s.io/v1), kept as JSON values.
//
// CRDs and XRDs are read as generic JSON; before a schema is used it is passed
// through `DecodeSchemaProps`, which gives it the form the typed Kubernetes
// model would: keys the model does not know are dropped, values are checked
// against the model's types, and members the model leaves out when empty
// (false, "", empty lists and maps, null) are removed.
#pragma once

#include <string_view>

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::schemas::openapi {

// The model form of the schema `v` found at `path` (a dotted path such as
// "spec.versions.schema.openAPIV3Schema", used in errors). A value of a
// wrong type fails with the decoder's text: "json: cannot decode string in
// field JSONSchemaProps.<path>.required as []string".
Result<json::Value> DecodeSchemaProps(const json::Value& v, std::string_view path);
// DecodeSchemaProps in place; on an error `v` is left part way.
Status NormalizeSchemaProps(json::Value& v, std::string_view path);

// The decoding error for `v` at `path` where a value of `go_type` belongs.
Error UnmarshalTypeError(const json::Value& v, std::string_view struct_name, std::string_view path,
                         std::string_view go_type);

// Go's name for the JSON type of `v` ("string", "number", "bool", "array",
// "object").
std::string_view JSONTypeName(const json::Value& v);

// Checks that the member `key` of the object `obj`, when present and not
// null, has the JSON type `want` (as JSONTypeName names it); otherwise the
// decoding error for it (UnmarshalTypeError with `struct_name`, `path`,
// `go_type`).
Status CheckMemberType(const json::Value& obj, std::string_view key, std::string_view want,
                       std::string_view struct_name, std::string_view path, std::string_view go_type);

// Whether the boolean member `key` of the schema object `s` is true.
bool FlagSet(const json::Value& s, std::string_view key);

}  // namespace qo::schemas::openapi
