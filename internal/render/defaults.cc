/*
 * Fills defaults into a composite resource from the CRD version that its apiVersion names. The
 * schema is looked up, decoded and made structural before the resource is touched, so an error
 * leaves it unchanged.
 */
#include "internal/render/defaults.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/schemas/openapi/schema_props.h"
#include "internal/schemas/openapi/structural.h"

namespace qo::render {
namespace {

using json::Value;

// Gives null for a missing key and for a non-object alike, so lookups can be chained. The pointer
// refers into obj.
const Value* Member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

Status DefaultValues(Value& xr, const Value& crd) {
  const Value* api_version = Member(xr, "apiVersion");
  if (!api_version || !api_version->is_string()) return Fail("apiVersion not found in xr");
  const std::string& av = api_version->get_ref<const std::string&>();
  size_t slash = av.find('/');
  // Exactly one slash is required: "ex.org/v1" yields "v1", while "v1" and "a/b/c" are refused.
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
      // The first entry with the right name decides, even if it has no schema; that case ends in
      // the error below.
      break;
    }
  }
  if (!schema || schema->is_null()) {
    return Fail(fmt::format("matching CRD version not found for xr version: {}", version));
  }

  Value decoded = QO_TRY(schemas::openapi::DecodeSchemaProps(*schema, "spec.versions.schema.openAPIV3Schema"));
  schemas::openapi::Structural structural = QO_TRY(schemas::openapi::NewStructural(decoded));
  schemas::openapi::Default(xr, structural);
  return Ok();
}

}  // namespace qo::render
