/*
 * Rewrites a JSON schema in place so that it holds just the members its model knows, each with the
 * type the model gives it. `Normalize` walks one schema object, looks up each key in the
 * `kMembers` table and lets `NormalizeMember` check the value by its `Kind`; for nested schemas
 * that leads back to `Normalize`. The bool that comes back decides whether the member stays or is
 * erased. The first type mismatch ends the walk and travels up as a decoding error, whose dotted
 * path is put together from the `Path` nodes on the call stack.
 */
#include "internal/schemas/openapi/schema_props.h"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace qo::schemas::openapi {
namespace {

// How a member of JSONSchemaProps reads.
enum class Kind {
  kString,         // string, dropped when empty
  kStringPtr,      // *string: kept when present, even empty
  kBool,           // bool, dropped when false
  kBoolPtr,        // *bool: kept when present
  kNumber,         // *float64
  kInt,            // *int64
  kAny,            // *JSON: any value but null
  kAnyList,        // []JSON
  kStringList,     // []string
  kSchema,         // *JSONSchemaProps
  kSchemaList,     // []JSONSchemaProps
  kSchemaMap,      // map[string]JSONSchemaProps
  kSchemaOrBool,   // *JSONSchemaPropsOrBool
  kSchemaOrArray,  // *JSONSchemaPropsOrArray
  kDependencies,   // map[string]JSONSchemaPropsOrStringArray
  kExternalDocs,   // *ExternalDocumentation
  kValidations,    // []ValidationRule
};

struct Member {
  std::string_view key;
  Kind kind;
};

// The order of the entries carries no meaning, since lookup goes by key. A member that is not
// listed is erased without an error, so supporting a new one means adding a line here, and a new
// `Kind` if none of the present ones reads it.
constexpr std::array kMembers = {
    Member{"id", Kind::kString},
    Member{"$schema", Kind::kString},
    Member{"$ref", Kind::kStringPtr},
    Member{"description", Kind::kString},
    Member{"type", Kind::kString},
    Member{"format", Kind::kString},
    Member{"title", Kind::kString},
    Member{"default", Kind::kAny},
    Member{"maximum", Kind::kNumber},
    Member{"exclusiveMaximum", Kind::kBool},
    Member{"minimum", Kind::kNumber},
    Member{"exclusiveMinimum", Kind::kBool},
    Member{"maxLength", Kind::kInt},
    Member{"minLength", Kind::kInt},
    Member{"pattern", Kind::kString},
    Member{"maxItems", Kind::kInt},
    Member{"minItems", Kind::kInt},
    Member{"uniqueItems", Kind::kBool},
    Member{"multipleOf", Kind::kNumber},
    Member{"enum", Kind::kAnyList},
    Member{"maxProperties", Kind::kInt},
    Member{"minProperties", Kind::kInt},
    Member{"required", Kind::kStringList},
    Member{"items", Kind::kSchemaOrArray},
    Member{"allOf", Kind::kSchemaList},
    Member{"oneOf", Kind::kSchemaList},
    Member{"anyOf", Kind::kSchemaList},
    Member{"not", Kind::kSchema},
    Member{"properties", Kind::kSchemaMap},
    Member{"additionalProperties", Kind::kSchemaOrBool},
    Member{"patternProperties", Kind::kSchemaMap},
    Member{"dependencies", Kind::kDependencies},
    Member{"additionalItems", Kind::kSchemaOrBool},
    Member{"definitions", Kind::kSchemaMap},
    Member{"externalDocs", Kind::kExternalDocs},
    Member{"example", Kind::kAny},
    Member{"nullable", Kind::kBool},
    Member{"x-kubernetes-preserve-unknown-fields", Kind::kBoolPtr},
    Member{"x-kubernetes-embedded-resource", Kind::kBool},
    Member{"x-kubernetes-int-or-string", Kind::kBool},
    Member{"x-kubernetes-list-map-keys", Kind::kStringList},
    Member{"x-kubernetes-list-type", Kind::kStringPtr},
    Member{"x-kubernetes-map-type", Kind::kStringPtr},
    Member{"x-kubernetes-validations", Kind::kValidations},
};

// nullptr means the model has no such member. The pointer refers to the static table and stays
// valid.
const Member* FindMember(std::string_view key) {
  for (const auto& m : kMembers) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

// A path of keys, kept on the stack while walking and only rendered for an
// error.
struct Path {
  // Points at the caller's node, and `key` at text owned elsewhere, so a Path must not outlive the
  // call it is made for.
  const Path* parent;
  std::string_view key;

  std::string String() const {
    // Renders from the root down. A root of "spec.schema" followed by the nodes "properties" and
    // "replicas" gives "spec.schema.properties.replicas"; an empty part adds no dot.
    std::string head = parent != nullptr ? parent->String() : std::string();
    if (head.empty()) return std::string(key);
    if (key.empty()) return head;
    return fmt::format("{}.{}", head, key);
  }
};

Error SchemaTypeError(const json::Value& v, const Path& path, std::string_view go_type) {
  return UnmarshalTypeError(v, "JSONSchemaProps", path.String(), go_type);
}

// Declared ahead because the helpers below and `Normalize` call each other.
Status Normalize(json::Value& v, const Path& path);

// Elements are reported under the path of the list itself, without an index. A null element
// becomes "", as it does when Go decodes into a []string.
Status NormalizeStringList(json::Value& v, const Path& path) {
  if (!v.is_array()) return Fail(SchemaTypeError(v, path, "[]string"));
  for (auto& e : v) {
    if (e.is_null()) {
      e = "";
    } else if (!e.is_string()) {
      return Fail(SchemaTypeError(e, path, "string"));
    }
  }
  return Ok();
}

Status NormalizeSchemaMap(json::Value& v, const Path& path) {
  if (!v.is_object()) return Fail(SchemaTypeError(v, path, "map[string]v1.JSONSchemaProps"));
  // Each map key becomes one part of the path, so a wrong `type` in the property "a" is reported
  // under "properties.a.type".
  for (auto& [k, s] : v.items()) QO_TRY(Normalize(s, Path{&path, k}));
  return Ok();
}

Status NormalizeSchemaList(json::Value& v, const Path& path) {
  if (!v.is_array()) return Fail(SchemaTypeError(v, path, "[]v1.JSONSchemaProps"));
  // The elements share the path of the list: a wrong `type` in an entry of `allOf` reads
  // "allOf.type", whichever entry it is.
  for (auto& s : v) QO_TRY(Normalize(s, path));
  return Ok();
}

// `v` must hold a string already; callers test is_string first.
bool IsEmptyString(const json::Value& v) { return v.get_ref<const std::string&>().empty(); }

// Puts the member `m` with value `v` in model form; false when the model
// leaves it out.
Result<bool> NormalizeMember(const Member& m, json::Value& v, const Path& path) {
  // Null counts as absent for every kind, so the cases below never see it.
  if (v.is_null()) return false;
  switch (m.kind) {
    case Kind::kString:
      if (!v.is_string()) return Fail(SchemaTypeError(v, path, "string"));
      return !IsEmptyString(v);
    case Kind::kStringPtr:
      if (!v.is_string()) return Fail(SchemaTypeError(v, path, "string"));
      return true;
    case Kind::kBool:
      if (!v.is_boolean()) return Fail(SchemaTypeError(v, path, "bool"));
      return v.get<bool>();
    case Kind::kBoolPtr:
      if (!v.is_boolean()) return Fail(SchemaTypeError(v, path, "bool"));
      return true;
    case Kind::kNumber:
      if (!v.is_number()) return Fail(SchemaTypeError(v, path, "float64"));
      return true;
    // A value held as a float, such as 3.0, fails here although it is whole; kNumber accepts both
    // forms.
    case Kind::kInt:
      if (!v.is_number_integer()) return Fail(SchemaTypeError(v, path, "int64"));
      return true;
    case Kind::kAny:
      return true;
    case Kind::kAnyList:
      if (!v.is_array()) return Fail(SchemaTypeError(v, path, "[]v1.JSON"));
      return !v.empty();
    // Emptiness is judged on the normalized list: [null] has become [""] and is kept, while [] is
    // left out.
    case Kind::kStringList:
      QO_TRY(NormalizeStringList(v, path));
      return !v.empty();
    case Kind::kSchema:
      QO_TRY(Normalize(v, path));
      return true;
    case Kind::kSchemaList:
      QO_TRY(NormalizeSchemaList(v, path));
      return !v.empty();
    case Kind::kSchemaMap:
      QO_TRY(NormalizeSchemaMap(v, path));
      return !v.empty();
    // False is kept, unlike under kBool, so `additionalProperties: false` stays in the model form.
    case Kind::kSchemaOrBool:
      if (v.is_boolean()) return true;
      if (!v.is_object()) return Fail(SchemaTypeError(v, path, "v1.JSONSchemaPropsOrBool"));
      QO_TRY(Normalize(v, path));
      return true;
    // An empty array is left out, but an empty object stays as a schema without constraints.
    case Kind::kSchemaOrArray:
      if (v.is_array()) {
        QO_TRY(NormalizeSchemaList(v, path));
        return !v.empty();
      }
      if (!v.is_object()) return Fail(SchemaTypeError(v, path, "v1.JSONSchemaPropsOrArray"));
      QO_TRY(Normalize(v, path));
      return true;
    case Kind::kDependencies:
      if (!v.is_object()) return Fail(SchemaTypeError(v, path, "v1.JSONSchemaDependencies"));
      // An entry is a list of names or a schema. Whatever is not an array goes to `Normalize`,
      // which turns null into {} and fails on scalars.
      for (auto& [k, d] : v.items()) {
        if (d.is_array()) {
          QO_TRY(NormalizeStringList(d, Path{&path, k}));
        } else {
          QO_TRY(Normalize(d, Path{&path, k}));
        }
      }
      return !v.empty();
    case Kind::kExternalDocs: {
      if (!v.is_object()) return Fail(SchemaTypeError(v, path, "v1.ExternalDocumentation"));
      // Built anew so that unknown keys fall away. The object stays even when nothing is left in
      // it: {"url": ""} becomes {}.
      json::Value out = json::Value::object();
      for (std::string_view k : {"description", "url"}) {
        auto it = v.find(k);
        if (it == v.end() || it->is_null()) continue;
        if (!it->is_string()) {
          return Fail(UnmarshalTypeError(*it, "ExternalDocumentation", Path{&path, k}.String(), "string"));
        }
        if (!IsEmptyString(*it)) out[std::string(k)] = *it;
      }
      v = std::move(out);
      return true;
    }
    case Kind::kValidations: {
      if (!v.is_array()) return Fail(SchemaTypeError(v, path, "v1.ValidationRules"));
      for (auto& rule : v) {
        if (!rule.is_object()) return Fail(SchemaTypeError(rule, path, "v1.ValidationRule"));
        // Each rule is copied key by key, so {"rule": "a", "message": "", "x": 1} comes out as
        // {"rule": "a"}.
        json::Value r = json::Value::object();
        for (const auto& [k, e] : rule.items()) {
          if (k == "optionalOldSelf") {
            if (!e.is_boolean() && !e.is_null()) {
              return Fail(UnmarshalTypeError(e, "ValidationRule", Path{&path, k}.String(), "bool"));
            }
            // False is kept, so it stays distinct from an absent key.
            if (e.is_boolean()) r[k] = e;
          } else if (k == "rule" || k == "message" || k == "messageExpression" || k == "reason" ||
                     k == "fieldPath") {
            if (!e.is_string() && !e.is_null()) {
              return Fail(UnmarshalTypeError(e, "ValidationRule", Path{&path, k}.String(), "string"));
            }
            if (e.is_string() && (k == "rule" || !IsEmptyString(e))) r[k] = e;
          }
        }
        // `rule` is the one string kept when empty and added when absent, so each normalized rule
        // has it.
        if (!r.contains("rule")) r["rule"] = "";
        rule = std::move(r);
      }
      return !v.empty();
    }
  }
  return false;
}

Status Normalize(json::Value& v, const Path& path) {
  // Null can arrive as the root or as an entry of a list, map or dependencies, since null members
  // are dropped earlier. An entry has to keep its place, so it becomes an empty schema.
  if (v.is_null()) {
    v = json::Value::object();
    return Ok();
  }
  if (!v.is_object()) return Fail(SchemaTypeError(v, path, "v1.JSONSchemaProps"));
  // Members are erased during the walk, so the loop header does not advance the iterator: erase
  // returns the next position, and std::next is used only when the member stays.
  for (auto it = v.begin(); it != v.end();) {
    const Member* m = FindMember(it.key());
    bool keep = false;
    // Unknown members skip this call and are erased without a look at their type.
    if (m != nullptr) keep = QO_TRY(NormalizeMember(*m, it.value(), Path{&path, it.key()}));
    it = keep ? std::next(it) : v.erase(it);
  }
  return Ok();
}

}  // namespace

std::string_view JSONTypeName(const json::Value& v) { return json::detail::KindName(v); }

Error UnmarshalTypeError(const json::Value& v, std::string_view struct_name, std::string_view path,
                         std::string_view go_type) {
  // The kind lets callers recognize a decoding error without reading its text.
  return New(fmt::format("json: cannot decode {} in field {}.{} as {}", JSONTypeName(v),
                         struct_name, path, go_type))
      .WithKind(json::kUnmarshalTypeError);
}

Status CheckMemberType(const json::Value& obj, std::string_view key, std::string_view want,
                       std::string_view struct_name, std::string_view path, std::string_view go_type) {
  // Something that is not an object passes, as do absent and null members, so Ok does not prove
  // that the member exists.
  if (!obj.is_object()) return Ok();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null() || JSONTypeName(*it) == want) return Ok();
  return Fail(UnmarshalTypeError(*it, struct_name, path, go_type));
}

// Never fails: a non-object, an absent key and a value that is not a boolean all read as false.
bool FlagSet(const json::Value& s, std::string_view key) {
  if (!s.is_object()) return false;
  auto it = s.find(key);
  return it != s.end() && it->is_boolean() && it->get<bool>();
}

// The whole dotted `path` forms the single root node, and keys met during the walk are appended to
// it.
Status NormalizeSchemaProps(json::Value& v, std::string_view path) { return Normalize(v, Path{nullptr, path}); }

Result<json::Value> DecodeSchemaProps(const json::Value& v, std::string_view path) {
  // The work is done on a copy, so `v` is untouched on failure and the half-normalized copy is
  // discarded.
  json::Value out = v;
  QO_TRY(NormalizeSchemaProps(out, path));
  return out;
}

}  // namespace qo::schemas::openapi
