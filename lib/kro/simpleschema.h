// SimpleSchema, the compact field notation of kro's ResourceGraphDefinitions,
// converted to OpenAPI v3 schemas.
//
//   json::Value fields = QO_TRY(yaml::YAMLToJSON(R"(
//     name: string | required=true description="The app's name."
//     replicas: integer | default=3 minimum=1
//     ports: "[]integer"
//     labels: "map[string]string"
//     ingress:
//       enabled: boolean | default=false
//   )"));
//   json::Value schema = QO_TRY(kro::ToOpenAPISpec(fields));
//   // {"type": "object", "required": ["name"], "properties": {...}}
//
// A field is either a map of further fields (an object) or a text: a type,
// then optionally "|" and markers. Types: string, integer, number,
// boolean, object (any value: x-kubernetes-preserve-unknown-fields), "[]T"
// (a list of T), "map[string]T" (string keys, values of T), and the names
// of custom types. Markers are key=value pairs separated by blanks; a value
// is a word, a double-quoted text (with \" and \\ escapes), or a JSON list
// or object:
//   required=true           the field is listed in its parent's required
//   default=V               V read by the field's type (text, number,
//                           boolean, or JSON for lists and objects)
//   description="..."       enum="a,b,c"      pattern="^[a-z]+$"
//   minimum=N maximum=N     minLength=N maxLength=N minItems=N maxItems=N
//   uniqueItems=true        immutable=true (a rule "self == oldSelf")
// Errors name the field by its dotted path: `field "ingress.port": unknown
// type: int`, `field "name": unknown marker: requird`.
#pragma once

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::kro {

// The object schema of the SimpleSchema map `fields`; `custom_types` maps a
// type name to its own SimpleSchema field (a map of fields or a type text).
Result<json::Value> ToOpenAPISpec(const json::Value& fields,
                                  const json::Value& custom_types = json::Value::object());

}  // namespace qo::kro
