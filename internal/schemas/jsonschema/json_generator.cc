/*
 * Turns the component schemas of OpenAPI documents into JSON Schema files under models/, one for
 * each schema name. GenerateFromCRD and GenerateFromOpenAPI differ in how they find the documents;
 * both pass pointers to WriteModels, which merges the schemas by name. There a schema goes through
 * Convert, which checks it and drops what the output model lacks, then MutateJSONSchema, which
 * closes objects and points references at files, then WriteSchema, which writes keywords in a
 * fixed order. MutateJSONSchema has to follow Convert, because it reads the additionalProperties
 * that Convert leaves.
 */
#include "internal/schemas/jsonschema/json_generator.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "internal/schemas/openapi/collect.h"
#include "internal/schemas/openapi/openapi.h"
#include "internal/schemas/openapi/schema_props.h"
#include "lib/gofmt/quote.h"

namespace qo::schemas::jsonschema {

using json::Value;

// Both the order in which WriteSchema writes keywords and the set it writes: a key that is not
// listed here is dropped from the output. A keyword added here needs an entry in JSONSchemaKind
// too.
const std::vector<std::string_view> kKeywordOrder = {
    "$schema", "$id", "$anchor", "$ref", "$dynamicRef", "$defs", "$comment", "allOf", "anyOf", "oneOf", "not", "if",
    "then", "else", "dependentSchemas", "prefixItems", "items", "contains", "properties", "patternProperties",
    "additionalProperties", "propertyNames", "type", "enum", "const", "multipleOf", "maximum", "exclusiveMaximum",
    "minimum", "exclusiveMinimum", "maxLength", "minLength", "pattern", "maxItems", "minItems", "uniqueItems",
    "maxContains", "minContains", "maxProperties", "minProperties", "required", "dependentRequired", "format",
    "contentEncoding", "contentMediaType", "contentSchema", "title", "description", "default", "deprecated",
    "readOnly", "writeOnly", "examples"};

namespace {

using openapi::JSONTypeName;

// How a keyword's value reads, in the OpenAPI 3.0 model and in the JSON
// Schema model.
enum class Kind { kString, kBool, kNumber, kCount, kAny, kList, kStrings, kSchema, kSchemaList, kSchemaMap,
                  kSchemaOrBool, kStringsMap, kTypes, kObject };

// The keywords of the JSON Schema model, by kind.
Kind JSONSchemaKind(std::string_view key) {
  // The kinds differ from the OpenAPI table where the models differ: type is a single string here,
  // and the exclusive bounds are numbers, not flags.
  static const std::map<std::string_view, Kind> kinds = {
      {"$schema", Kind::kString}, {"$id", Kind::kString}, {"$anchor", Kind::kString}, {"$ref", Kind::kString},
      {"$dynamicRef", Kind::kString}, {"$defs", Kind::kSchemaMap}, {"$comment", Kind::kString},
      {"allOf", Kind::kSchemaList}, {"anyOf", Kind::kSchemaList}, {"oneOf", Kind::kSchemaList},
      {"not", Kind::kSchema}, {"if", Kind::kSchema}, {"then", Kind::kSchema}, {"else", Kind::kSchema},
      {"dependentSchemas", Kind::kSchemaMap}, {"prefixItems", Kind::kSchemaList}, {"items", Kind::kSchema},
      {"contains", Kind::kSchema}, {"properties", Kind::kSchemaMap}, {"patternProperties", Kind::kSchemaMap},
      {"additionalProperties", Kind::kSchema}, {"propertyNames", Kind::kSchema}, {"type", Kind::kString},
      {"enum", Kind::kList}, {"const", Kind::kAny}, {"multipleOf", Kind::kNumber}, {"maximum", Kind::kNumber},
      {"exclusiveMaximum", Kind::kNumber}, {"minimum", Kind::kNumber}, {"exclusiveMinimum", Kind::kNumber},
      {"maxLength", Kind::kCount}, {"minLength", Kind::kCount}, {"pattern", Kind::kString},
      {"maxItems", Kind::kCount}, {"minItems", Kind::kCount}, {"uniqueItems", Kind::kBool},
      {"maxContains", Kind::kCount}, {"minContains", Kind::kCount}, {"maxProperties", Kind::kCount},
      {"minProperties", Kind::kCount}, {"required", Kind::kStrings}, {"dependentRequired", Kind::kStringsMap},
      {"format", Kind::kString}, {"contentEncoding", Kind::kString}, {"contentMediaType", Kind::kString},
      {"contentSchema", Kind::kSchema}, {"title", Kind::kString}, {"description", Kind::kString},
      {"default", Kind::kAny}, {"deprecated", Kind::kBool}, {"readOnly", Kind::kBool}, {"writeOnly", Kind::kBool},
      {"examples", Kind::kList}};
  // at throws for an unknown key. WriteSchema asks only for keys found in kKeywordOrder, so the
  // two tables must hold the same keywords.
  return kinds.at(key);
}

// Errors of schemas that the OpenAPI 3.0 model does not read (as opposed to
// schemas it reads that are no JSON Schema).
inline constexpr ErrorKind kNotOpenAPI{"jsonschema.notOpenAPI"};

// Describes a value of the wrong JSON type. Used directly, it marks a schema that OpenAPI allows
// but the JSON Schema model cannot hold; OpenAPIError marks one that is not OpenAPI at all.
// ReadOpenAPIDocument depends on that difference.
Error TypeError(const Value& v, std::string_view model, std::string_view key, std::string_view go_type) {
  return New(fmt::format("json: cannot decode {} in field {}.{} as {}", JSONTypeName(v), model,
                         key, go_type))
      .WithKind(json::kUnmarshalTypeError);
}

Error OpenAPIError(const Value& v, std::string_view key, std::string_view go_type) {
  return TypeError(v, "Schema", key, go_type).WithKind(kNotOpenAPI);
}

// An empty array passes; ConvertMember then leaves it out.
bool IsStrings(const Value& v) {
  return v.is_array() && std::ranges::all_of(v, [](const Value& e) { return e.is_string(); });
}

// The signed branch accepts a non-negative integer that is stored as signed. A number held as
// floating point, such as 3.0, is refused even when it is whole.
bool IsCount(const Value& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }

// The members of an OpenAPI 3.0 schema, by how they read, and whether the
// JSON Schema model holds them.
struct Keyword {
  Kind kind;
  // Consulted only at the end of ConvertMember. The type and schema kinds return before that, so a
  // false here would have no effect on a keyword of those kinds.
  bool in_json_schema;
};

const Keyword* OpenAPIKeyword(std::string_view key) {
  static const std::map<std::string_view, Keyword> keywords = {
      {"oneOf", {Kind::kSchemaList, true}}, {"anyOf", {Kind::kSchemaList, true}},
      {"allOf", {Kind::kSchemaList, true}}, {"not", {Kind::kSchema, true}}, {"type", {Kind::kTypes, true}},
      {"title", {Kind::kString, true}}, {"format", {Kind::kString, true}}, {"description", {Kind::kString, true}},
      {"enum", {Kind::kList, true}}, {"default", {Kind::kAny, true}}, {"example", {Kind::kAny, false}},
      {"externalDocs", {Kind::kObject, false}}, {"uniqueItems", {Kind::kBool, true}},
      {"exclusiveMinimum", {Kind::kBool, true}}, {"exclusiveMaximum", {Kind::kBool, true}},
      {"nullable", {Kind::kBool, false}}, {"readOnly", {Kind::kBool, true}}, {"writeOnly", {Kind::kBool, true}},
      {"allowEmptyValue", {Kind::kBool, false}}, {"deprecated", {Kind::kBool, true}},
      {"xml", {Kind::kObject, false}}, {"minimum", {Kind::kNumber, true}}, {"maximum", {Kind::kNumber, true}},
      {"multipleOf", {Kind::kNumber, true}}, {"minLength", {Kind::kCount, true}},
      {"maxLength", {Kind::kCount, true}}, {"pattern", {Kind::kString, true}}, {"minItems", {Kind::kCount, true}},
      {"maxItems", {Kind::kCount, true}}, {"items", {Kind::kSchema, true}}, {"required", {Kind::kStrings, true}},
      {"properties", {Kind::kSchemaMap, true}}, {"minProperties", {Kind::kCount, true}},
      {"maxProperties", {Kind::kCount, true}}, {"additionalProperties", {Kind::kSchemaOrBool, true}},
      {"discriminator", {Kind::kObject, false}},
  };
  auto it = keywords.find(key);
  // The pointer stays valid for the whole run, because the table is static and does not change.
  return it == keywords.end() ? nullptr : &it->second;
}

Result<Value> Convert(const Value& s);

// One member of an OpenAPI schema as a JSON Schema keyword; null when the
// OpenAPI model leaves it out or the JSON Schema model does not hold it.
Result<Value> ConvertMember(std::string_view key, const Keyword& kw, const Value& v) {
  // The type is checked first, even for keywords that are dropped afterwards, so a malformed xml
  // or discriminator still fails the schema. Cases that break go on to the in_json_schema test at
  // the end; the others return their own result.
  switch (kw.kind) {
    case Kind::kString:
      if (!v.is_string()) return Fail(OpenAPIError(v, key, "string"));
      if (v.get_ref<const std::string&>().empty()) return Value();
      break;
    case Kind::kBool:
      if (!v.is_boolean()) return Fail(OpenAPIError(v, key, "bool"));
      // False is the default of these flags and is left out.
      if (!v.get<bool>()) return Value();
      // In OpenAPI 3.0 these are flags that modify minimum and maximum, in JSON Schema they are
      // numbers. A true flag is therefore valid input without a counterpart, and the error carries
      // no kNotOpenAPI mark.
      if (key == "exclusiveMinimum" || key == "exclusiveMaximum") {
        return Fail(TypeError(v, "Schema", key, "json.Number"));
      }
      break;
    case Kind::kNumber:
      // Zero is kept, unlike the zero counts below: minimum 0 is a real bound.
      if (!v.is_number()) return Fail(OpenAPIError(v, key, "float64"));
      break;
    case Kind::kCount:
      if (!IsCount(v)) return Fail(OpenAPIError(v, key, "uint64"));
      // A lower limit of 0 admits everything and is left out. maxLength, maxItems and
      // maxProperties of 0 do restrict and are kept.
      if ((key == "minLength" || key == "minItems" || key == "minProperties") && v == 0) return Value();
      break;
    case Kind::kAny:
      break;
    case Kind::kList:
      if (!v.is_array()) return Fail(OpenAPIError(v, key, "[]interface {}"));
      if (v.empty()) return Value();
      break;
    case Kind::kStrings:
      if (!IsStrings(v)) return Fail(OpenAPIError(v, key, "[]string"));
      if (v.empty()) return Value();
      break;
    case Kind::kTypes:
      // A single type may be a string or a list of one, and both come out as a string: ["string"]
      // becomes "string". A longer list such as ["string", "null"] is readable OpenAPI but has no
      // place in the output model, so it fails without the kNotOpenAPI mark.
      if (v.is_string()) return v.get_ref<const std::string&>().empty() ? Value() : v;
      if (!IsStrings(v)) return Fail(OpenAPIError(v, key, "openapi3.Types"));
      if (v.empty()) return Value();
      if (v.size() == 1) return v[0];
      return Fail(TypeError(v, "Schema", key, "string"));
    case Kind::kObject:
      if (!v.is_object()) return Fail(OpenAPIError(v, key, "object"));
      break;
    case Kind::kSchema:
      return Convert(v);
    case Kind::kSchemaOrBool:
      // A false has to survive as a value, not be left out like other false flags, because it
      // forbids additional keys.
      if (v.is_boolean()) return v;
      return Convert(v);
    case Kind::kSchemaList: {
      if (!v.is_array()) return Fail(OpenAPIError(v, key, "openapi3.SchemaRefs"));
      if (v.empty()) return Value();
      Value out = Value::array();
      // Members that convert to true stay in the list, so its length does not change. The first
      // member that fails ends the conversion.
      for (const auto& e : v) out.push_back(QO_TRY(Convert(e)));
      return out;
    }
    case Kind::kSchemaMap: {
      if (!v.is_object()) return Fail(OpenAPIError(v, key, "openapi3.Schemas"));
      if (v.empty()) return Value();
      Value out = Value::object();
      for (const auto& [k, e] : v.items()) out[k] = QO_TRY(Convert(e));
      return out;
    }
    default:
      break;
  }
  // Reached by values that passed their check. example, nullable, externalDocs and the like end
  // here as null, which Convert takes as "leave out".
  return kw.in_json_schema ? v : Value();
}

// An OpenAPI 3.0 schema as its model reads it (a reference stands alone,
// unknown members are dropped, empty ones left out), read in turn by the
// JSON Schema model (members it lacks dropped; an empty schema is true). An
// object that preserves unknown fields and says nothing about other keys
// admits them.
Result<Value> Convert(const Value& s) {
  if (!s.is_object()) return Fail(OpenAPIError(s, "", "openapi3.Schema"));
  // Whatever stands beside a reference, a description for instance, is ignored and not even
  // checked.
  if (auto ref = s.find("$ref"); ref != s.end()) {
    if (!ref->is_string()) return Fail(TypeError(*ref, "Ref", "$ref", "string").WithKind(kNotOpenAPI));
    return Value{{"$ref", *ref}};
  }
  Value out = Value::object();
  bool preserve = false;
  for (const auto& [k, v] : s.items()) {
    // A null member counts as absent, so it cannot fail a type check.
    if (v.is_null()) continue;
    const Keyword* kw = OpenAPIKeyword(k);
    if (kw == nullptr) {
      if (k == "x-kubernetes-preserve-unknown-fields" && v.is_boolean() && v.get<bool>()) preserve = true;
      continue;
    }
    Value c = QO_TRY(ConvertMember(k, *kw, v));
    if (!c.is_null()) out[k] = std::move(c);
  }
  // Decided after the loop, once an explicit additionalProperties would have been seen. {type:
  // object} with the extension set becomes {type: object, additionalProperties: true}, and that
  // true keeps MutateJSONSchema from closing the object.
  if (preserve && !out.contains("additionalProperties")) out["additionalProperties"] = true;
  // With no constraint left, the schema becomes true, which admits any value. Convert therefore
  // never returns null, and ConvertMember can use null to mean a dropped member.
  if (out.empty()) return Value(true);
  return out;
}

// The position of a keyword in kKeywordOrder; keywords the model does not
// hold come last.
size_t KeywordIndex(std::string_view key) {
  // Built on the first call and then reused; the views point at string literals, so they stay
  // valid.
  static const std::map<std::string_view, size_t> index = [] {
    std::map<std::string_view, size_t> m;
    for (size_t i = 0; i < kKeywordOrder.size(); i++) m[kKeywordOrder[i]] = i;
    return m;
  }();
  auto it = index.find(key);
  return it == index.end() ? kKeywordOrder.size() : it->second;
}

void WriteSchema(json::Writer& w, const Value& s) {
  // Schemas that are plain booleans, such as additionalProperties: false or a converted empty
  // schema, are written as they are.
  if (!s.is_object()) {
    w.Raw(s);
    return;
  }
  // Pointers to the keys inside s spare copying them; s is not changed while they are in use.
  std::vector<std::pair<size_t, const std::string*>> keys;
  keys.reserve(s.size());
  for (const auto& [k, v] : s.items()) {
    if (size_t i = KeywordIndex(k); i < kKeywordOrder.size()) keys.emplace_back(i, &k);
  }
  // Each kept keyword has its own index, so the pointers in the pairs never decide the order and
  // the output is the same on every run.
  std::ranges::sort(keys);
  w.BeginObject();
  for (const auto& [index, key] : keys) {
    const Value& v = s.at(*key);
    w.Key(*key);
    switch (JSONSchemaKind(*key)) {
      case Kind::kSchema:
        WriteSchema(w, v);
        break;
      case Kind::kSchemaList:
        w.BeginArray();
        for (const auto& e : v) WriteSchema(w, e);
        w.EndArray();
        break;
      case Kind::kSchemaMap:
        w.BeginObject();
        // These keys are names chosen by the schema's author, not keywords. They are not filtered
        // or reordered, so a property called type or title is safe from the keyword table.
        for (const auto& [k, e] : v.items()) {
          w.Key(k);
          WriteSchema(w, e);
        }
        w.EndObject();
        break;
      // Plain values, among them enum lists and defaults, are written whole; objects inside them
      // are data, and their keys are not treated as keywords.
      default:
        w.Raw(v);
        break;
    }
  }
  w.EndObject();
}

}  // namespace

// Turns a.b.C into a-b-C.schema.json. WriteModels names the files with it and MutateJSONSchema the
// references, so a change here keeps both in step.
std::string SchemaFileName(std::string_view name) {
  std::string out(name);
  std::ranges::replace(out, '.', '-');
  return out + ".schema.json";
}

Result<Value> OAPISchemaToJSONSchema(const Value& oapi) { return Convert(oapi); }

// Changes the schema in place and returns the same reference. The keywords it descends into are
// the ones under which Convert can leave subschemas, so a new schema-valued keyword in the OpenAPI
// table has to be added here as well.
Value& MutateJSONSchema(Value& schema) {
  if (!schema.is_object()) return schema;
  // An object schema that says nothing about other keys is closed: {type: object} gains
  // additionalProperties: false. One that already has the member, be it a schema or the true set
  // by Convert, is left alone.
  if (auto type = schema.find("type"); type != schema.end() && *type == "object" &&
                                       !schema.contains("additionalProperties")) {
    schema["additionalProperties"] = false;
  }
  if (auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
    std::string_view r = ref->get_ref<const std::string&>();
    // r views the very string that is replaced. This works because SchemaFileName builds its own
    // copy before the assignment. The result is a bare file name, which fits since the files lie
    // side by side in models/. A rewritten reference no longer has the prefix, so a second run
    // leaves it alone.
    if (r.starts_with(openapi::kComponentsPrefix)) *ref = SchemaFileName(r.substr(openapi::kComponentsPrefix.size()));
  }
  for (std::string_view key : {"allOf", "anyOf", "oneOf"}) {
    if (auto it = schema.find(key); it != schema.end()) {
      for (auto& e : *it) MutateJSONSchema(e);
    }
  }
  for (std::string_view key : {"not", "items", "additionalProperties"}) {
    if (auto it = schema.find(key); it != schema.end()) MutateJSONSchema(*it);
  }
  if (auto it = schema.find("properties"); it != schema.end()) {
    for (auto& [k, e] : it->items()) MutateJSONSchema(e);
  }
  return schema;
}

// Writes through WriteSchema, so keywords outside kKeywordOrder are missing from the text without
// an error. The text is returned only when Finish reports success.
Result<std::string> MarshalJSONSchema(const Value& schema) {
  std::string out;
  json::Writer w(out);
  WriteSchema(w, schema);
  QO_TRY(w.Finish());
  return out;
}

// The pointers, and the schemas behind them, must stay alive until the call returns, as nothing is
// copied before conversion. The first schema that fails ends the run, and no partial result is
// returned.
Result<fs::FsPtr> WriteModels(const std::vector<const Value*>& docs) {
  fs::FsPtr out = fs::NewMemMapFs();
  if (auto st = out->Mkdir("models", 0755); !st) return Fail(Wrap(st.error(), "failed to create models directory"));
  std::map<std::string, const Value*> schemas;
  for (const Value* doc : docs) {
    auto components = doc->find("components");
    // A document without component schemas adds nothing and is no error.
    if (components == doc->end() || !components->is_object()) continue;
    auto list = components->find("schemas");
    if (list == components->end() || !list->is_object()) continue;
    // When several documents hold a schema of the same name, the last one in docs wins. The map
    // also makes the files come out in name order.
    for (const auto& [name, s] : list->items()) schemas[name] = &s;
  }
  for (const auto& [name, s] : schemas) {
    // Documents from GenerateFromOpenAPI have already been converted once as a check, so what can
    // still fail here for them is a schema that the JSON Schema model cannot hold.
    auto converted = OAPISchemaToJSONSchema(*s);
    if (!converted) return Fail(Wrapf(converted.error(), "failed to generate jsonschema for {}", name));
    MutateJSONSchema(*converted);
    auto text = MarshalJSONSchema(*converted);
    if (!text) return Fail(Wrapf(text.error(), "failed to marshal jsonschema for {}", name));
    if (auto st = fs::WriteFile(*out, "models/" + SchemaFileName(name), *text, 0644); !st) {
      return Fail(Wrapf(st.error(), "failed to write jsonschema for {}", name));
    }
  }
  return out;
}

Result<fs::FsPtr> JSONGenerator::GenerateFromCRD(const ctx::Ctx&, const fs::FsPtr& input,
                                                 const SchemaRunner&) const {
  auto collected = QO_TRY(openapi::CollectOpenAPIs(*input));
  // A null filesystem tells the caller that there was nothing to generate, as opposed to an error.
  if (collected.empty()) return fs::FsPtr();
  std::vector<const Value*> docs;
  docs.reserve(collected.size());
  for (const auto& c : collected) docs.push_back(&c.spec);
  return WriteModels(docs);
}

namespace {

// Whether `text` reads as an OpenAPI 3 document with component schemas.
std::optional<Value> ReadOpenAPIDocument(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto components = doc->find("components");
  if (components == doc->end() || !components->is_object()) return std::nullopt;
  auto schemas = components->find("schemas");
  if (schemas == components->end() || !schemas->is_object() || schemas->empty()) return std::nullopt;
  // A trial conversion whose output is thrown away. Only errors marked kNotOpenAPI reject the
  // document. With exclusiveMinimum: true the document is still accepted, so that WriteModels
  // reports the problem instead of the file being skipped silently.
  for (const auto& [name, s] : schemas->items()) {
    if (auto c = Convert(s); !c && Is(c.error(), kNotOpenAPI)) return std::nullopt;
  }
  return std::move(*doc);
}

}  // namespace

Result<fs::FsPtr> JSONGenerator::GenerateFromOpenAPI(const ctx::Ctx&, const fs::FsPtr& input,
                                                     const SchemaRunner&) const {
  std::vector<std::string> files;
  auto walked = fs::Walk(*input, ".", [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
    if (err != nullptr) return Fail(*err);
    if (info->IsDir()) return Ok();
    std::string base = fs::Base(path);
    // Only the last extension counts and its case matters: api.v1.json is taken, api.json.bak and
    // api.JSON are not.
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && base.substr(dot) == ".json") files.push_back(path);
    return Ok();
  });
  if (!walked) return Fail(Wrap(walked.error(), "failed to walk OpenAPI filesystem"));

  std::vector<Value> docs;
  for (const auto& path : files) {
    auto text = fs::ReadFile(*input, path);
    // A file that cannot be read ends the run, while one that is read but is no OpenAPI document
    // is skipped, so other JSON files may lie in the same tree.
    if (!text) return Fail(Wrapf(text.error(), "failed to read OpenAPI file {}", gofmt::Quote(path)));
    if (auto doc = ReadOpenAPIDocument(*text)) docs.push_back(std::move(*doc));
  }
  if (docs.empty()) return fs::FsPtr();
  // The pointers are taken only after docs is complete, because a push_back that grows the vector
  // would move its elements and leave earlier pointers dangling.
  std::vector<const Value*> ptrs;
  for (const auto& d : docs) ptrs.push_back(&d);
  return WriteModels(ptrs);
}

GeneratorPtr NewJSONGenerator() { return std::make_shared<JSONGenerator>(); }

}  // namespace qo::schemas::jsonschema
