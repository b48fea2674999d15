// A CRD version's schema in its structural form, as the Kubernetes API
// server uses it for two things: defaulting an object (Default) and
// validating it (Validate). Render defaults composite resources with it; the
// language server validates documents with it.
//
//   json::Value decoded = QO_TRY(DecodeSchemaProps(schema, "openAPIV3Schema"));
//   Structural s = QO_TRY(NewStructural(decoded));
//   Default(xr, s);
//   for (const SchemaError& e : Validate(obj, s)) ...   // e.code, e.field, e.message
//
// Validation errors carry the codes and texts of the OpenAPI validator the
// API server runs: 601 for a value of another type (`spec.size in body must
// be of type integer: "string"`) or a string not of the schema's format
// (`spec.at in body must be of type date-time: "noon"`), 602 for a missing
// required property (the field is the parent's path, ".", and the property:
// ".spec" at the top), 603/604 for strings too long or short, 605 for a
// pattern, 606 for an enum, 607 for multipleOf (618 when the factor is not
// positive), 608/609 for maximum and minimum, 610 for duplicates, 611/612
// for item counts, 614/615 for property counts, and 422 for anyOf, oneOf,
// allOf and not (`"spec.port" must validate at least one schema (anyOf)`,
// followed by the errors of the alternative that came closest). Fields are
// dot paths from the object's root; list items are "[n]". Unknown
// properties are not errors: the API server prunes them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::schemas::openapi {

inline constexpr int32_t kCompositeErrorCode = 422;
inline constexpr int32_t kInvalidTypeCode = 601;
inline constexpr int32_t kRequiredFailCode = 602;
inline constexpr int32_t kTooLongFailCode = 603;
inline constexpr int32_t kTooShortFailCode = 604;
inline constexpr int32_t kPatternFailCode = 605;
inline constexpr int32_t kEnumFailCode = 606;
inline constexpr int32_t kMultipleOfFailCode = 607;
inline constexpr int32_t kMaxFailCode = 608;
inline constexpr int32_t kMinFailCode = 609;
inline constexpr int32_t kUniqueFailCode = 610;
inline constexpr int32_t kMaxItemsFailCode = 611;
inline constexpr int32_t kMinItemsFailCode = 612;
inline constexpr int32_t kTooFewPropertiesCode = 614;
inline constexpr int32_t kTooManyPropertiesCode = 615;
inline constexpr int32_t kMultipleOfMustBePositiveCode = 618;

struct Structural {
  std::string type;  // empty: any
  std::map<std::string, Structural> properties;
  std::shared_ptr<const Structural> items;
  std::shared_ptr<const Structural> additional_properties;  // only when it is a schema
  std::vector<std::string> required;
  std::vector<json::Value> enum_values;
  std::optional<json::Value> default_value;  // never null
  std::optional<std::string> pattern;
  std::optional<int64_t> max_length, min_length, max_items, min_items, max_properties, min_properties;
  std::optional<double> maximum, minimum, multiple_of;
  bool exclusive_maximum = false;
  bool exclusive_minimum = false;
  bool unique_items = false;
  bool nullable = false;
  bool int_or_string = false;  // x-kubernetes-int-or-string
  std::string format;       // as written, when the API server checks it
  std::string format_name;  // its name in the format registry
  std::vector<Structural> all_of, any_of, one_of;
  std::shared_ptr<const Structural> not_schema;
};

// The structural form of a schema as DecodeSchemaProps gives it. Errors, for
// the constructs a structural schema cannot hold: "OpenAPIV3Schema '%s' is
// not supported" (id, $schema, $ref, definitions, dependencies,
// additionalItems, patternProperties) and "OpenAPIV3Schema 'items' must be
// a schema, but is an array".
Result<Structural> NewStructural(const json::Value& schema);

// Writes into `x` the defaults the schema declares: in every object present
// (the value itself, nested objects, array items, objects a default has
// just set) a property with a default that the object lacks gets a copy of
// it; a null where the schema does not allow null counts as lacking.
void Default(json::Value& x, const Structural& s);

struct SchemaError {
  int32_t code = 0;
  std::string field;
  std::string message;
  bool operator==(const SchemaError&) const = default;
};

// The problems of `x` against the schema, in the order of the validator's
// checks: type, the combinations, string, format, number, array, enum,
// object (per object its values in name order, then its required list).
std::vector<SchemaError> Validate(const json::Value& x, const Structural& s);

}  // namespace qo::schemas::openapi
