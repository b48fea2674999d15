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
// be of type integer: "string"`), 602 for a missing required property (the
// field is the parent's path, ".", and the property: ".spec" at the top),
// 603/604 for strings too long or short, 607 for a pattern, 608 for an enum,
// 609 for multipleOf, 610/611 for maximum and minimum, 612 for duplicates,
// 613/614 for item counts and 616/617 for property counts. Fields are dot
// paths from the object's root; list items are "[n]". Unknown properties
// are not errors: the API server prunes them.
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

inline constexpr int32_t kInvalidTypeCode = 601;
inline constexpr int32_t kRequiredFailCode = 602;
inline constexpr int32_t kTooLongFailCode = 603;
inline constexpr int32_t kTooShortFailCode = 604;
inline constexpr int32_t kPatternFailCode = 607;
inline constexpr int32_t kEnumFailCode = 608;
inline constexpr int32_t kMultipleOfFailCode = 609;
inline constexpr int32_t kMaxFailCode = 610;
inline constexpr int32_t kMinFailCode = 611;
inline constexpr int32_t kUniqueFailCode = 612;
inline constexpr int32_t kMaxItemsFailCode = 613;
inline constexpr int32_t kMinItemsFailCode = 614;
inline constexpr int32_t kTooFewPropertiesCode = 616;
inline constexpr int32_t kTooManyPropertiesCode = 617;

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
  std::vector<Structural> all_of;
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

// The problems of `x` against the schema, in document order of the schema's
// checks (type first; then per object its required list, then each present
// property in name order).
std::vector<SchemaError> Validate(const json::Value& x, const Structural& s);

}  // namespace qo::schemas::openapi
