#include "internal/render/defaults.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/schemas/openapi/schema_props.h"

namespace qo::render {
namespace {

using json::Value;

// The parts of a structural schema that defaulting reads.
struct Structural {
  std::map<std::string, Structural> properties;
  std::unique_ptr<Structural> items;
  std::unique_ptr<Structural> additional_properties;  // only when it is a schema
  std::optional<Value> default_value;                 // never null
  bool nullable = false;
};

const Value* Member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The checks the Kubernetes structural-schema construction makes before it
// accepts a node.
Status CheckSupported(const Value& s) {
  static constexpr std::pair<std::string_view, std::string_view> kUnsupported[] = {
      {"id", "id"},
      {"$schema", "schema"},
      {"$ref", "$ref"},
      {"definitions", "definitions"},
      {"dependencies", "dependencies"},
      {"additionalItems", "additionalItems"},
      {"patternProperties", "patternProperties"},
  };
  for (const auto& [key, label] : kUnsupported) {
    const Value* v = Member(s, key);
    if (v && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty()) &&
        !(v->is_object() && v->empty())) {
      return Fail(fmt::format("OpenAPIV3Schema '{}' is not supported", label));
    }
  }
  return Ok();
}

Result<Structural> NewStructural(const Value& s) {
  Structural out;
  if (!s.is_object()) return out;
  QO_TRY(CheckSupported(s));
  if (const Value* d = Member(s, "default"); d && !d->is_null()) out.default_value = *d;
  out.nullable = schemas::openapi::FlagSet(s, "nullable");
  if (const Value* items = Member(s, "items"); items && !items->is_null()) {
    if (items->is_array()) return Fail("OpenAPIV3Schema 'items' must be a schema, but is an array");
    out.items = std::make_unique<Structural>(QO_TRY(NewStructural(*items)));
  }
  if (const Value* props = Member(s, "properties"); props && props->is_object()) {
    for (const auto& [name, prop] : props->items()) out.properties.emplace(name, QO_TRY(NewStructural(prop)));
  }
  if (const Value* ap = Member(s, "additionalProperties"); ap && ap->is_object()) {
    out.additional_properties = std::make_unique<Structural>(QO_TRY(NewStructural(*ap)));
  }
  return out;
}

// A null where the schema forbids null and has a default to put instead.
bool NonNullableNull(const Value& v, const Structural* s) {
  return v.is_null() && s && !s->nullable && s->default_value;
}

void Default(Value& x, const Structural* s) {
  if (!s) return;
  if (x.is_object()) {
    for (const auto& [name, prop] : s->properties) {
      if (!prop.default_value) continue;
      auto it = x.find(name);
      if (it == x.end() || (it->is_null() && !prop.nullable)) x[name] = *prop.default_value;
    }
    for (auto& [name, v] : x.items()) {
      if (auto p = s->properties.find(name); p != s->properties.end()) {
        Default(v, &p->second);
      } else if (s->additional_properties) {
        if (NonNullableNull(v, s->additional_properties.get())) v = *s->additional_properties->default_value;
        Default(v, s->additional_properties.get());
      }
    }
  } else if (x.is_array()) {
    for (Value& v : x) {
      if (NonNullableNull(v, s->items.get())) v = *s->items->default_value;
      Default(v, s->items.get());
    }
  }
}

}  // namespace

Status DefaultValues(Value& xr, const Value& crd) {
  const Value* api_version = Member(xr, "apiVersion");
  if (!api_version || !api_version->is_string()) return Fail("apiVersion not found in xr");
  const std::string& av = api_version->get_ref<const std::string&>();
  size_t slash = av.find('/');
  if (slash == std::string::npos || av.find('/', slash + 1) != std::string::npos) {
    return Fail(fmt::format("invalid apiVersion format in xr: {}", av));
  }
  std::string version = av.substr(slash + 1);

  const Value* schema = nullptr;
  const Value* spec = Member(crd, "spec");
  const Value* versions = spec ? Member(*spec, "versions") : nullptr;
  if (versions && versions->is_array()) {
    for (const Value& v : *versions) {
      const Value* name = Member(v, "name");
      if (!name || !name->is_string() || name->get_ref<const std::string&>() != version) continue;
      if (const Value* sch = Member(v, "schema")) schema = Member(*sch, "openAPIV3Schema");
      break;
    }
  }
  if (!schema || schema->is_null()) {
    return Fail(fmt::format("matching CRD version not found for xr version: {}", version));
  }

  Value decoded = QO_TRY(schemas::openapi::DecodeSchemaProps(*schema, "spec.versions.schema.openAPIV3Schema"));
  Structural structural = QO_TRY(NewStructural(decoded));
  Default(xr, &structural);
  return Ok();
}

}  // namespace qo::render
