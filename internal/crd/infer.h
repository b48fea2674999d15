// OpenAPI v3 schemas inferred from example values: the other direction of
// GenerateExample, for writing an XRD from an example resource.
//
//   json::Value props = QO_TRY(crd::InferProperties(example["spec"]));
//   // {"region": {"type": "string"}, "ports": {"type": "array", "items": {"type": "number"}}}
//
// Values are read as a YAML document converted to JSON reads: every number,
// with a fraction or not, infers type "number" (an example cannot tell an
// integer field from a number field); null and strings infer "string"
// (a quoted "80" is a string); booleans "boolean"; maps "object" with
// their entries as `properties` (left out for an empty map); lists "array"
// (see InferArrayProperty). Nothing infers a format, required, enum or a
// description.
#pragma once

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::crd {

// The schemas of a map's entries, keyed as the map. A null `values` gives
// an empty map. Entries are inferred in key order; the first failure stops
// it: "error inferring property for key '%s': <cause>".
Result<json::Value> InferProperties(const json::Value& values);

// The schema of one value. A map whose entries fail is "error inferring
// properties for object: <cause>"; a list's failure comes unwrapped.
Result<json::Value> InferProperty(const json::Value& value);

// The schema of a list: an empty list is an array of objects; otherwise
// the first element's schema is the items' schema, every element must infer
// the same type ("mixed types detected in array"), and objects' properties
// are merged in element order, a later element's schema of a key replacing
// an earlier one's. Lists within lists take their first element's schema
// unmerged.
Result<json::Value> InferArrayProperty(const json::Value& list);

}  // namespace qo::crd
