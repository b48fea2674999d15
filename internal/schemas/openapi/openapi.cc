/*
 * Converts a CRD held as a JSON tree into one OpenAPI v3 document per version and writes the
 * documents as YAML. FilesToOpenAPI drives the whole path: ReadCRD parses and checks the text,
 * ToOpenAPI rewrites embedded resources in that tree and then builds a document from each version.
 * Within a document the order matters: the schema is filtered to structural members first, and the
 * metadata reference, type fields and group-version-kind extension go in afterwards, because the
 * filter would strip them or parts of them. The shared Kubernetes schemas are loaded once and only
 * read after that.
 */
#include "internal/schemas/openapi/openapi.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "embed/internal_schemas_openapi_kube_types.h"
#include "internal/schemas/openapi/schema_props.h"
#include "lib/gofmt/quote.h"
#include "lib/yaml/reader.h"
#include "lib/yaml/writer.h"

namespace qo::schemas::openapi {
namespace {

constexpr std::string_view kObjectMetaRef = "#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta";
constexpr std::string_view kListMetaRef = "#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ListMeta";
constexpr std::string_view kObjectMetaDescription =
    "Standard object's metadata. More info: "
    "https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#metadata";
constexpr std::string_view kListMetaDescription =
    "Standard list metadata. More info: "
    "https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#types-kinds";
// Embedded resources carry this text and the one for kind below in place of whatever description
// the shared type_meta entries have.
constexpr std::string_view kEmbeddedAPIVersionDescription =
    "apiVersion defines the versioned schema of this representation of an object. Servers should convert "
    "recognized schemas to the latest internal value, and may reject unrecognized values. More info: "
    "https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#resources";
constexpr std::string_view kEmbeddedKindDescription =
    "kind is a string value representing the type of this object. In CamelCase. More info: "
    "https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#types-kinds";

// The shared Kubernetes schemas, read once from the compiled-in file.
struct KubeTypes {
  json::Value meta;       // io.k8s.apimachinery.pkg.apis.meta.v1.*
  json::Value scale;      // io.k8s.api.autoscaling.v1.Scale*
  json::Value type_meta;  // the apiVersion and kind properties
};

// The function-local static is built on the first call, and C++ makes that initialisation happen
// once even when several threads arrive together. Callers get a const reference, so a document has
// to take its own copy of a part before changing it.
const KubeTypes& Kube() {
  static const KubeTypes types = [] {
    auto file = embed::internal_schemas_openapi_kube_types().Find("kube_types.json");
    // The file is part of the program; a parse failure is a build defect
    // that every test of this library shows.
    auto parsed = json::Parse(file ? *file : std::string_view("{}"));
    // Falling back to an empty object keeps the three lookups below well defined: each then yields
    // an empty object.
    json::Value v = parsed ? std::move(*parsed) : json::Value::object();
    return KubeTypes{v.value("meta", json::Value::object()), v.value("scale", json::Value::object()),
                     v.value("typeMeta", json::Value::object())};
  }();
  return types;
}

// The reference is wrapped in a one-element allOf because OpenAPI 3.0 ignores members placed
// beside a $ref, so a description next to it would be lost.
json::Value RefWithDescription(std::string_view ref, std::string_view description) {
  return json::Value{{"allOf", json::Value::array({json::Value{{"$ref", ref}}})}, {"description", description}};
}

// Takes the schema by value, so the description is set on a copy and the shared entry passed in
// stays as it was.
json::Value WithDescription(json::Value s, std::string_view description) {
  s["description"] = description;
  return s;
}

// The members of a schema the API server keeps in the documents it
// publishes (the structural schema with its value validations).
bool KeptByServer(std::string_view key) {
  // These members are copied verbatim. Members that hold further schemas, and the three boolean
  // markers, are absent here because Structural treats them separately; a key in neither group is
  // dropped.
  static constexpr std::string_view kKept[] = {
      "description", "type", "format", "title", "default", "nullable", "maximum", "exclusiveMaximum",
      "minimum", "exclusiveMinimum", "maxLength", "minLength", "pattern", "maxItems", "minItems",
      "uniqueItems", "multipleOf", "enum", "maxProperties", "minProperties", "required",
      "x-kubernetes-list-map-keys", "x-kubernetes-list-type", "x-kubernetes-map-type",
      "x-kubernetes-validations"};
  return std::ranges::find(kKept, key) != std::end(kKept);
}

// The match is exact, including order: integer first, then string, with no other member in either
// branch. An anyOf of string then integer does not count as unfolded.
bool IsIntOrStringAnyOf(const json::Value& any_of) {
  return any_of.is_array() && any_of.size() == 2 && any_of[0] == json::Value{{"type", "integer"}} &&
         any_of[1] == json::Value{{"type", "string"}};
}

json::Value IntOrStringAnyOf() {
  return json::Value::array({json::Value{{"type", "integer"}}, json::Value{{"type", "string"}}});
}

// The schema as the API server publishes it: structural members only, the
// three marker extensions only when true, int-or-string unfolded.
json::Value Structural(const json::Value& in) {
  // A position that may hold a schema can also hold a plain boolean, such as additionalProperties:
  // true, which passes through unchanged.
  if (!in.is_object()) return in;
  json::Value out = json::Value::object();
  for (const auto& [k, v] : in.items()) {
    if (KeptByServer(k)) {
      out[k] = v;
    } else if (k == "properties") {
      json::Value props = json::Value::object();
      // The keys at this level are property names chosen by the CRD, so they are not filtered: a
      // property named "example" stays, while an "example" member of a schema goes.
      for (const auto& [name, s] : v.items()) props[name] = Structural(s);
      out[k] = std::move(props);
    } else if (k == "items" || k == "additionalProperties" || k == "not") {
      // items may be a list of schemas instead of a single one; each element is then filtered by
      // itself.
      if (v.is_array()) {
        json::Value list = json::Value::array();
        for (const auto& s : v) list.push_back(Structural(s));
        out[k] = std::move(list);
      } else {
        out[k] = Structural(v);
      }
    } else if (k == "allOf" || k == "anyOf" || k == "oneOf") {
      json::Value list = json::Value::array();
      for (const auto& s : v) list.push_back(Structural(s));
      out[k] = std::move(list);
    } else if (k == "x-kubernetes-preserve-unknown-fields" || k == "x-kubernetes-embedded-resource" ||
               k == "x-kubernetes-int-or-string") {
      // A false marker is left out. This also removes the false embedded marker that
      // UpdateSchemaPropertiesXEmbeddedResource leaves behind, so it stays in the CRD but does not
      // reach the document.
      if (v.is_boolean() && v.get<bool>()) out[k] = true;
    }
  }
  // This has to follow the loop, since the decision needs the finished anyOf and allOf, whichever
  // order the input listed them in.
  if (FlagSet(out, "x-kubernetes-int-or-string")) {
    auto any_of = out.find("anyOf");
    auto all_of = out.find("allOf");
    // Two shapes count as already unfolded: the integer/string pair as the anyOf itself, or as the
    // sole member of the first allOf entry. Recognising both keeps the pair from being added
    // twice.
    bool unfolded = (any_of != out.end() && IsIntOrStringAnyOf(*any_of)) ||
                    (all_of != out.end() && all_of->is_array() && !all_of->empty() &&
                     (*all_of)[0].is_object() && (*all_of)[0].size() == 1 &&
                     IsIntOrStringAnyOf((*all_of)[0].value("anyOf", json::Value())));
    if (!unfolded) {
      // A free anyOf slot takes the pair directly. If the slot is used, the existing alternatives
      // must keep applying, so the pair goes to the front of allOf instead: anyOf [{maximum: 3},
      // {pattern: '^a'}] stays and allOf becomes [{anyOf: [integer, string]}].
      if (any_of == out.end()) {
        out["anyOf"] = IntOrStringAnyOf();
      } else {
        json::Value list = json::Value::array({json::Value{{"anyOf", IntOrStringAnyOf()}}});
        if (all_of != out.end()) {
          // The old entries are moved out before out["allOf"] is assigned below, because that
          // assignment replaces the array they live in.
          for (auto& s : *all_of) list.push_back(std::move(s));
        }
        out["allOf"] = std::move(list);
      }
    }
  }
  return out;
}

// Overwrites whatever the schema said about these two properties, and creates "properties" if
// there is none.
void AddTypeMetaProperties(json::Value& s) {
  s["properties"]["apiVersion"] = Kube().type_meta["apiVersion"];
  s["properties"]["kind"] = Kube().type_meta["kind"];
}

// Embedded resources get the object fields every Kubernetes object has.
void AddEmbeddedProperties(json::Value& s) {
  if (!s.is_object()) return;
  // Children are visited before this object gets its own fields, so the properties added below are
  // not walked. allOf, anyOf, oneOf, not and the list form of items are not entered, and markers
  // inside them have no effect here.
  if (auto it = s.find("properties"); it != s.end() && it->is_object()) {
    for (auto& [name, p] : it->items()) AddEmbeddedProperties(p);
  }
  if (auto it = s.find("items"); it != s.end() && it->is_object()) AddEmbeddedProperties(*it);
  if (auto it = s.find("additionalProperties"); it != s.end() && it->is_object()) AddEmbeddedProperties(*it);
  // Objects that also preserved unknown fields do not get this far: ToOpenAPI has already turned
  // them into open objects without the embedded marker.
  if (!FlagSet(s, "x-kubernetes-embedded-resource")) return;
  s["properties"]["apiVersion"] = WithDescription(Kube().type_meta["apiVersion"], kEmbeddedAPIVersionDescription);
  s["properties"]["kind"] = WithDescription(Kube().type_meta["kind"], kEmbeddedKindDescription);
  s["properties"]["metadata"] = RefWithDescription(kObjectMetaRef, kObjectMetaDescription);
  // Indexing creates the member as null when it is absent, and the next line turns that into an
  // empty list.
  json::Value& required = s["required"];
  if (!required.is_array()) required = json::Value::array();
  // Names already listed are not repeated: [kind] becomes [kind, apiVersion], and a missing list
  // becomes the same. metadata is added as a property but not made required.
  for (std::string_view r : {"kind", "apiVersion"}) {
    if (std::ranges::find(required, json::Value(r)) == required.end()) required.push_back(r);
  }
}

json::Value GVKExtension(std::string_view group, std::string_view version, std::string_view kind) {
  return json::Value::array({json::Value{{"group", group}, {"kind", kind}, {"version", version}}});
}

// An absent member, a step through something that is not an object and a final value that is not a
// string all give "", so callers cannot tell them from an empty string and treat "" as not set.
std::string StringAt(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view k : path) {
    if (!cur->is_object()) return "";
    auto it = cur->find(k);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

// The document the API server publishes for one version of `crd`.
Result<json::Value> BuildOpenAPIV3(const json::Value& crd, const json::Value& version) {
  std::string group = StringAt(crd, {"spec", "group"});
  std::string kind = StringAt(crd, {"spec", "names", "kind"});
  std::string list_kind = StringAt(crd, {"spec", "names", "listKind"});
  std::string plural = StringAt(crd, {"spec", "names", "plural"});
  std::string name = StringAt(version, {"name"});
  // Both names are needed to form the component names. The check on the version name also stops a
  // version that is not an object, for which StringAt gives "", before the member lookups on it
  // below.
  if (kind.empty()) return Fail("the CRD names no kind");
  if (name.empty()) return Fail("a version of the CRD has no name");
  if (list_kind.empty()) list_kind = kind + "List";

  // Starts from a copy of the shared meta types; the kind, its list and possibly the scale types
  // are added to it.
  json::Value schemas = Kube().meta;

  json::Value kind_schema;
  // Stays null when the schema is missing or not an object, which leads to the bare object below.
  const json::Value* root = nullptr;
  if (auto it = version.find("schema"); it != version.end() && it->is_object()) {
    if (auto r = it->find("openAPIV3Schema"); r != it->end() && r->is_object()) root = &*r;
  }
  if (root != nullptr) {
    // Filtering comes first because Structural does not keep $ref and would empty the metadata
    // reference. Whatever the CRD declared under metadata is replaced by that reference.
    kind_schema = Structural(*root);
    kind_schema["properties"]["metadata"] = RefWithDescription(kObjectMetaRef, kObjectMetaDescription);
    AddTypeMetaProperties(kind_schema);
    AddEmbeddedProperties(kind_schema);
  } else {
    kind_schema = json::Value{{"type", "object"}};
  }
  // Set after both branches, so a version without a schema gets it too, and after Structural,
  // which would drop this key.
  kind_schema["x-kubernetes-group-version-kind"] = GVKExtension(group, name, kind);
  std::string kind_name = ComponentName(group, name, kind);

  json::Value list_schema{
      {"description", fmt::format("{} is a list of {}", list_kind, kind)},
      {"type", "object"},
      {"required", json::Value::array({"items"})},
      {"properties",
       {{"items",
         {{"description",
           fmt::format("List of {}. More info: "
                       "https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md",
                       plural)},
          {"type", "array"},
          {"items", {{"$ref", std::string(kComponentsPrefix) + kind_name}}}}},
        {"metadata", RefWithDescription(kListMetaRef, kListMetaDescription)}}},
      {"x-kubernetes-group-version-kind", GVKExtension(group, name, list_kind)}};
  // The list gets the shared apiVersion and kind entries as well, but ToOpenAPI pins values only
  // on the kind.
  AddTypeMetaProperties(list_schema);

  schemas[kind_name] = std::move(kind_schema);
  schemas[ComponentName(group, name, list_kind)] = std::move(list_schema);

  // The presence of the key decides, whatever its value: "scale: {}" also brings in the scale
  // types.
  if (auto sub = version.find("subresources"); sub != version.end() && sub->is_object() && sub->contains("scale")) {
    for (const auto& [n, s] : Kube().scale.items()) schemas[n] = s;
  }

  // OpenAPI 3.0 requires "paths", so it is present as an empty object.
  return json::Value{{"openapi", "3.0.0"},
                     {"info", {{"title", "Kubernetes CRD Swagger"}, {"version", "v0.1.0"}}},
                     {"paths", json::Value::object()},
                     {"components", {{"schemas", std::move(schemas)}}}};
}

}  // namespace

// For "storage.example.org" the cuts fall at positions 7 and 15, giving storage, example and org,
// which are joined backwards to "org.example.storage". A group without dots is a single part and
// comes back unchanged, as does an empty one.
std::string ReverseGroup(std::string_view group) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = group.find('.', start);
    parts.push_back(group.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty()) out.push_back('.');
    out.append(*it);
  }
  return out;
}

// BuildOpenAPIV3 stores schemas under this name and ToOpenAPI looks the kind up by it, so both
// have to go through this function.
std::string ComponentName(std::string_view group, std::string_view version, std::string_view kind) {
  return fmt::format("{}.{}.{}", ReverseGroup(group), version, kind);
}

// Checks run from the outside in and stop at the first mismatch, so an error names the first wrong
// member in the order below. A missing or null spec, versions or schema is accepted here;
// ToOpenAPI decides later whether the CRD can still be used.
Result<json::Value> DecodeCRD(json::Value doc) {
  constexpr std::string_view kCRD = "v1.CustomResourceDefinition";
  if (!doc.is_object()) {
    return Fail(New(fmt::format("json: cannot decode {} as {}", JSONTypeName(doc), kCRD))
                    .WithKind(json::kUnmarshalTypeError));
  }
  json::Value crd = std::move(doc);
  QO_TRY(CheckMemberType(crd, "metadata", "object", "CustomResourceDefinition", "metadata", "v1.ObjectMeta"));
  QO_TRY(CheckMemberType(crd, "spec", "object", "CustomResourceDefinition", "spec",
                     "v1.CustomResourceDefinitionSpec"));
  auto spec = crd.find("spec");
  if (spec == crd.end() || spec->is_null()) return crd;
  constexpr std::string_view kSpec = "CustomResourceDefinitionSpec";
  QO_TRY(CheckMemberType(*spec, "group", "string", kSpec, "spec.group", "string"));
  QO_TRY(CheckMemberType(*spec, "scope", "string", kSpec, "spec.scope", "v1.ResourceScope"));
  QO_TRY(CheckMemberType(*spec, "names", "object", kSpec, "spec.names", "v1.CustomResourceDefinitionNames"));
  if (auto names = spec->find("names"); names != spec->end() && names->is_object()) {
    for (std::string_view k : {"plural", "singular", "kind", "listKind"}) {
      QO_TRY(CheckMemberType(*names, k, "string", "CustomResourceDefinitionNames", fmt::format("spec.names.{}", k),
                         "string"));
    }
  }
  QO_TRY(CheckMemberType(*spec, "versions", "array", kSpec, "spec.versions", "[]v1.CustomResourceDefinitionVersion"));
  auto versions = spec->find("versions");
  if (versions == spec->end() || versions->is_null()) return crd;
  constexpr std::string_view kVersion = "CustomResourceDefinitionVersion";
  // Taken by mutable reference because the schema root is normalised in place, inside the tree
  // that is returned. The field paths carry no index, so an error does not tell which version was
  // wrong.
  for (auto& v : *versions) {
    if (!v.is_object()) {
      return Fail(UnmarshalTypeError(v, kSpec, "spec.versions", "v1.CustomResourceDefinitionVersion"));
    }
    QO_TRY(CheckMemberType(v, "name", "string", kVersion, "spec.versions.name", "string"));
    QO_TRY(CheckMemberType(v, "served", "bool", kVersion, "spec.versions.served", "bool"));
    QO_TRY(CheckMemberType(v, "storage", "bool", kVersion, "spec.versions.storage", "bool"));
    QO_TRY(CheckMemberType(v, "schema", "object", kVersion, "spec.versions.schema", "v1.CustomResourceValidation"));
    QO_TRY(CheckMemberType(v, "subresources", "object", kVersion, "spec.versions.subresources",
                       "v1.CustomResourceSubresources"));
    auto schema = v.find("schema");
    if (schema == v.end() || schema->is_null()) continue;
    auto root = schema->find("openAPIV3Schema");
    if (root == schema->end() || root->is_null()) continue;
    QO_TRY(NormalizeSchemaProps(*root, "spec.versions.schema.openAPIV3Schema"));
  }
  return crd;
}

// A YAML error is returned without a prefix; FilesToOpenAPI adds the file name.
Result<json::Value> ReadCRD(std::string_view text) {
  json::Value doc = QO_TRY(yaml::YAMLToJSON(text));
  return DecodeCRD(std::move(doc));
}

void UpdateSchemaPropertiesXEmbeddedResource(json::Value& schema) {
  if (!schema.is_object()) return;
  // Both markers must be true. The embedded marker is set to false rather than erased, any
  // additionalProperties schema is replaced by true, and declared properties stay and are still
  // walked below.
  if (FlagSet(schema, "x-kubernetes-embedded-resource") && FlagSet(schema, "x-kubernetes-preserve-unknown-fields")) {
    schema["x-kubernetes-embedded-resource"] = false;
    schema.erase("x-kubernetes-preserve-unknown-fields");
    schema["type"] = "object";
    schema["additionalProperties"] = true;
  }
  if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
    for (auto& [name, p] : it->items()) UpdateSchemaPropertiesXEmbeddedResource(p);
  }
  if (auto it = schema.find("additionalProperties"); it != schema.end() && it->is_object()) {
    UpdateSchemaPropertiesXEmbeddedResource(*it);
  }
  if (auto it = schema.find("items"); it != schema.end()) {
    if (it->is_array()) {
      for (auto& s : *it) UpdateSchemaPropertiesXEmbeddedResource(s);
    } else {
      // Anything that is not an object is turned away by the check at the top of the function.
      UpdateSchemaPropertiesXEmbeddedResource(*it);
    }
  }
}

void AddDefaultAPIVersionAndKind(json::Value& schema, std::string_view group, std::string_view version,
                                 std::string_view kind) {
  if (!schema.is_object()) return;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return;
  if (auto it = props->find("apiVersion"); it != props->end() && it->is_object()) {
    // Group "example.org" with version "v1" gives "example.org/v1"; an empty group gives just
    // "v1".
    std::string api_version = group.empty() ? std::string(version) : fmt::format("{}/{}", group, version);
    (*it)["default"] = api_version;
    (*it)["enum"] = json::Value::array({api_version});
  }
  if (auto it = props->find("kind"); it != props->end() && it->is_object()) {
    (*it)["default"] = kind;
    (*it)["enum"] = json::Value::array({kind});
  }
}

Result<std::map<std::string, json::Value>> ToOpenAPI(json::Value& crd) {
  auto spec = crd.find("spec");
  json::Value* versions = nullptr;
  if (spec != crd.end() && spec->is_object()) {
    if (auto it = spec->find("versions"); it != spec->end() && it->is_array()) versions = &*it;
  }
  if (versions != nullptr) {
    // All versions are rewritten in the caller's tree before the first document is built, so the
    // changes remain even if building fails later.
    for (auto& v : *versions) {
      if (!v.is_object()) continue;
      if (auto s = v.find("schema"); s != v.end() && s->is_object()) {
        if (auto root = s->find("openAPIV3Schema"); root != s->end()) UpdateSchemaPropertiesXEmbeddedResource(*root);
      }
    }
  }
  if (versions == nullptr || versions->empty()) return Fail("crd has no versions");

  std::string group = StringAt(crd, {"spec", "group"});
  std::string kind = StringAt(crd, {"spec", "names", "kind"});
  // The map sorts by version name as text, so "v1" comes before "v1alpha1". The first version that
  // cannot be built fails the whole call, and if two versions share a name the later one replaces
  // the earlier.
  std::map<std::string, json::Value> out;
  for (const auto& v : *versions) {
    auto doc = BuildOpenAPIV3(crd, v);
    if (!doc) return Fail(Wrap(doc.error(), "failed to build OpenAPI v3 schema"));
    std::string name = StringAt(v, {"name"});
    // A reference into the document, so the pinning has to be done before the document is moved
    // into the map below.
    auto& schemas = (*doc)["components"]["schemas"];
    if (auto it = schemas.find(ComponentName(group, name, kind)); it != schemas.end()) {
      AddDefaultAPIVersionAndKind(*it, group, name, kind);
    }
    out[name] = std::move(*doc);
  }
  return out;
}

Result<std::vector<std::string>> FilesToOpenAPI(fs::Fs& fs, std::string_view data, std::string_view name) {
  auto crd = ReadCRD(data);
  if (!crd) return Fail(Wrapf(crd.error(), "failed to unmarshal CRD file {}", gofmt::Quote(name)));
  // Errors from ToOpenAPI pass through without the file name, unlike the read errors above.
  auto docs = QO_TRY(ToOpenAPI(*crd));
  std::string group = StringAt(*crd, {"spec", "group"});
  std::string kind = StringAt(*crd, {"spec", "names", "kind"});
  // Only these local copies are altered for the file name; the documents are already built and
  // keep the group and kind as written.
  std::ranges::replace(group, '.', '_');
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::ranges::transform(kind, kind.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<std::string> written;
  for (const auto& [version, doc] : docs) {
    auto text = yaml::JSONToYAML(doc);
    if (!text) return Fail(Wrap(text.error(), "failed to marshal OpenAPI output to YAML"));
    // Group "storage.example.org", version "v1beta1" and kind "Bucket" give
    // "storage_example_org_v1beta1_bucket.yaml".
    std::string file = fmt::format("{}_{}_{}.yaml", group, version, kind);
    if (auto st = fs::WriteFile(fs, file, *text, 0644); !st) {
      return Fail(Wrap(st.error(), "failed to write OpenAPI file"));
    }
    written.push_back(std::move(file));
  }
  return written;
}

}  // namespace qo::schemas::openapi
