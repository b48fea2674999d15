// Go models from the component schemas of an OpenAPI 3 document: the code
// generator behind the Go model generator. Models only: no clients,
// servers or embedded documents, and every component schema is generated.
//
// What a schema becomes:
//   - an object with properties: a struct, fields sorted by property name,
//     named after the property ("apiVersion" gives APIVersion), each with a
//     `json:"<property>,omitempty"` tag and a pointer type (required
//     properties: no pointer, no omitempty; free-form values: interface{});
//     allOf members are merged into it;
//   - a string enum: a named string type with one constant per value;
//   - oneOf/anyOf (and int-or-string values): a union held as raw JSON with
//     As<Member>, From<Member> and Merge<Member> methods;
//   - other objects: map[string]T; arrays: []T; strings, integers (int,
//     int32, int64 by format), numbers (float32, float64), booleans, and
//     date-time strings as time.Time; anything else interface{}.
// The extensions of passes.h are honoured: x-go-type-name names a type as
// it stands (made unique within the package when two schemas share a
// name), x-enum-varnames names the constants, x-go-type replaces the
// type, x-go-type-import adds its import. Descriptions become doc comments.
//
// The file has the fixed head (package comment, imports of encoding/json,
// fmt, time and the runtime module, and a variable block keeping them in
// use) and no import of the shared packages beyond what x-go-type-import
// asks for (FixMissingImports adds the rest).
#pragma once

#include <string_view>

#include "internal/schemas/golang/gofile.h"
#include "lib/json/json.h"

namespace qo::schemas::golang {

// The import path of the code generator's runtime module, whose JSONMerge
// the union types use.
inline constexpr std::string_view kRuntimeModule = "github.com/oapi-codegen/runtime";

// The models of `doc` as package `package`.
File GenerateModels(const json::Value& doc, std::string_view package);

}  // namespace qo::schemas::golang
