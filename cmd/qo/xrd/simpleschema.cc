/*
 * Converts SimpleSchema documents and ResourceGraphDefinitions into v2 XRDs. The two entry points
 * differ in how they find group, version, names and fields; both end in BuildXRD, which has
 * kro::ToOpenAPISpec turn spec and status into OpenAPI schemas. Status values may be `${...}`
 * expressions, whose type cannot be read from the document, so their paths are recorded, the
 * values swapped for a placeholder, and the resulting schema fields opened up afterwards. No state
 * is kept between calls.
 */
#include "cmd/qo/xrd/simpleschema.h"

#include <cctype>

#include <fmt/format.h>

#include "cmd/qo/xrd/generate.h"
#include "internal/render/xrd.h"
#include "lib/inflect/inflect.h"
#include "lib/kro/simpleschema.h"
#include "lib/yaml/marshal.h"

namespace qo::cmd::xrd {

namespace {

using json::Value;

struct GroupVersion {
  std::string group;
  std::string version;
};

// Kubernetes' reading of an apiVersion: "" is empty, "v1" a version of the
// core group, "g/v1" both; more than one "/" is refused.
Result<GroupVersion> ParseGroupVersion(std::string_view gv) {
  if (gv.empty()) return GroupVersion{};
  size_t slash = gv.find('/');
  if (slash == std::string_view::npos) return GroupVersion{"", std::string(gv)};
  if (gv.find('/', slash + 1) != std::string_view::npos) {
    return Fail(fmt::format("unexpected GroupVersion string: {}", gv));
  }
  return GroupVersion{std::string(gv.substr(0, slash)), std::string(gv.substr(slash + 1))};
}

// Looks at the two ends only: `${a.b}` and `${a}-${b}` count, `id-${a}` and numbers do not.
bool IsCEL(const Value& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() >= 2 && s.starts_with("${") && s.ends_with("}");
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Recurses with the path so far, so `{net: {id: "${a}", size: "integer"}}` gives the single path
// [net, id]. Lists are not descended into.
std::vector<CelFieldPath> FindCELFields(const json::Value& m, const CelFieldPath& prefix) {
  std::vector<CelFieldPath> out;
  if (!m.is_object()) return out;
  for (const auto& [key, value] : m.items()) {
    CelFieldPath path = prefix;
    path.push_back(key);
    if (IsCEL(value)) {
      out.push_back(std::move(path));
    } else if (value.is_object()) {
      auto inner = FindCELFields(value, path);
      out.insert(out.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
    }
  }
  return out;
}

// Walks in step with FindCELFields, so each path found there has a placeholder here: `{net: {id:
// "${a}"}}` becomes `{net: {id: "object"}}`. It builds a new object and leaves the input
// untouched. It expects an object, which BuildXRD checks.
json::Value ReplaceCELWithPlaceholder(const json::Value& m) {
  Value out = Value::object();
  for (const auto& [key, value] : m.items()) {
    if (IsCEL(value)) {
      out[key] = "object";
    } else if (value.is_object()) {
      out[key] = ReplaceCELWithPlaceholder(value);
    } else {
      out[key] = value;
    }
  }
  return out;
}

void MarkCELFieldsPreserveUnknown(json::Value& schema, const std::vector<CelFieldPath>& paths) {
  for (const CelFieldPath& path : paths) {
    Value* level = &schema;
    // A path such as [net, id] names document keys, but in the schema each level sits under
    // `properties`, so the field is reached as properties.net.properties.id.
    for (size_t i = 0; i < path.size(); ++i) {
      auto props = level->find("properties");
      if (props == level->end() || !props->is_object()) break;
      auto field = props->find(path[i]);
      if (field == props->end()) continue;
      if (i + 1 < path.size()) {
        level = &*field;
        continue;
      }
      // Without a type the field can hold whatever the expression yields, be it text, number or
      // object. Kubernetes accepts a schema without a type when preserve-unknown-fields is set.
      // Other keys of the field are kept.
      Value open = *field;
      open.erase("type");
      open.erase("properties");
      open["x-kubernetes-preserve-unknown-fields"] = true;
      *field = std::move(open);
    }
  }
}

Result<json::Value> BuildXRD(std::string_view group, std::string_view version, std::string_view kind,
                             std::string_view plural, const json::Value& spec, const json::Value& status,
                             const std::vector<json::Value>& printer_columns) {
  auto spec_schema = kro::ToOpenAPISpec(spec);
  if (!spec_schema) return Fail(Wrap(spec_schema.error(), "failed to convert spec to OpenAPI schema"));
  // Stands as it is when the status is empty or not an object, so the XRD has a status schema
  // either way.
  Value status_schema{{"type", "object"}};
  if (status.is_object() && !status.empty()) {
    // Has to run on the original status, since the replacement below erases the expressions that
    // mark these fields.
    std::vector<CelFieldPath> cel = FindCELFields(status);
    auto converted = kro::ToOpenAPISpec(ReplaceCELWithPlaceholder(status));
    if (!converted) return Fail(Wrap(converted.error(), "failed to convert status to OpenAPI schema"));
    status_schema = std::move(*converted);
    MarkCELFieldsPreserveUnknown(status_schema, cel);
  }
  Value root{{"type", "object"},
             {"description", fmt::format("{} is the Schema for the {} API.", kind, kind)},
             {"required", {"spec"}},
             {"properties", {{"spec", std::move(*spec_schema)}, {"status", std::move(status_schema)}}}};

  render::xrdv2::CompositeResourceDefinition out;
  out.api_version = std::string(render::kXRDAPIVersionV2);
  out.kind = std::string(render::kXRDKind);
  out.metadata.name = Lower(plural) + "." + std::string(group);
  out.spec.group = std::string(group);
  // Fixed here, whereas NewXRDv2 derives the scope from the example's namespace.
  out.spec.scope = "Namespaced";
  std::string kind_name(kind);
  if (!kind_name.empty()) kind_name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind_name[0])));
  out.spec.names = Value{{"kind", kind_name}, {"plural", Lower(plural)}, {"categories", {"crossplane"}}};
  render::XRDVersion& v = out.spec.versions.emplace_back();
  v.name = std::string(version);
  v.served = true;
  v.referenceable = true;
  v.additional_printer_columns = printer_columns;
  v.schema = Value{{"openAPIV3Schema", std::move(root)}};
  return Value(json::ToJSON(out));
}

Result<json::Value> FromSimpleSchema(std::string_view doc, std::string_view plural) {
  InputYAML in;
  if (Status st = yaml::Unmarshal(doc, in); !st) return Fail(Wrap(st.error(), "failed to unmarshal YAML"));
  auto gv = ParseGroupVersion(in.api_version);
  if (!gv) return Fail(Wrap(gv.error(), "failed to parse API version"));
  std::string name = plural.empty() ? inflect::Pluralize(in.kind) : std::string(plural);
  // A missing spec or status becomes an empty object here; FromResourceGraphDefinition instead
  // refuses a missing spec.
  return BuildXRD(gv->group, gv->version, in.kind, name, in.spec.value_or(Value::object()),
                  in.status.value_or(Value::object()), in.additional_printer_columns);
}

Result<json::Value> FromResourceGraphDefinition(const kro::ResourceGraphDefinition& rgd, std::string_view plural) {
  if (!rgd.spec.schema) return Fail("the ResourceGraphDefinition has no schema (spec.schema)");
  const kro::RGDSchema& schema = *rgd.spec.schema;
  GroupVersion gv;
  // A bare version borrows the group of the ResourceGraphDefinition itself: schema `v1alpha1`
  // under parent `kro.run/v1` gives group `kro.run` and version `v1alpha1`. With a slash, as in
  // `example.org/v1`, the schema's own group wins and the parent is not read.
  if (schema.api_version.find('/') == std::string::npos) {
    auto parent = ParseGroupVersion(rgd.api_version);
    if (!parent) return Fail(Wrap(parent.error(), "failed to parse parent API version"));
    gv = {parent->group, schema.api_version};
  } else {
    auto own = ParseGroupVersion(schema.api_version);
    if (!own) return Fail(Wrap(own.error(), "failed to parse schema API version"));
    gv = *own;
  }
  std::string name = plural.empty() ? inflect::Pluralize(schema.kind) : std::string(plural);
  // An absent spec takes the fixed text, because type_name can only be asked of a value that is
  // there. The check also covers the dereference in the final call.
  if (!schema.spec || !schema.spec->is_object()) {
    return Fail(Wrap(New(schema.spec ? fmt::format("spec is a {}, not a map", schema.spec->type_name())
                                     : std::string("unexpected end of JSON input")),
                     "failed to unmarshal spec"));
  }
  Value status = Value::object();
  if (schema.status) {
    if (!schema.status->is_object()) {
      return Fail(Wrap(New(fmt::format("status is a {}, not a map", schema.status->type_name())),
                       "failed to unmarshal status"));
    }
    status = *schema.status;
  }
  return BuildXRD(gv.group, gv.version, schema.kind, name, *schema.spec, status, schema.additional_printer_columns);
}

}  // namespace qo::cmd::xrd
