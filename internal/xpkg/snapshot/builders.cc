/*
 * Turns CRDs and XRDs, held as JSON, into validators keyed by group, version and kind in a map the
 * caller owns. An XRD is first expanded into the CRDs it stands for, whose schemas then take the
 * same path as those of a plain CRD. A separate validator checks the XRD object itself: it runs
 * the structural checks over the derived schema and reports each problem on a cleaned-up field
 * path. Both XRD routes share CheckXRDSchema, so they agree on what counts as a problem.
 */
#include "internal/xpkg/snapshot/builders.h"

#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/schemas/openapi/schema_props.h"
#include "internal/schemas/openapi/structural.h"
#include "internal/schemas/openapi/xrd.h"
#include "internal/xpkg/object.h"
#include "internal/xpkg/snapshot/validator/validator.h"

namespace qo::xpkg::snapshot {
namespace {

using json::Value;
using validator::ValidationError;
using validator::GVK;

// Gives null for a missing key and also when `obj` is not an object, so lookups need no type check
// first. A key set to JSON null still gives a pointer, which is why callers test is_null as well.
// The pointer is into `obj` and lasts only as long as that value does.
const Value* Member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing value, a null and a value of another type all give the empty string, so callers cannot
// tell them apart.
std::string Str(const Value* v) { return v && v->is_string() ? v->get<std::string>() : ""; }

Result<validator::ValidatorPtr> SchemaValidator(const Value& schema, std::string_view path) {
  Value decoded = QO_TRY(schemas::openapi::DecodeSchemaProps(schema, path));
  auto s = std::make_shared<const schemas::openapi::Structural>(QO_TRY(schemas::openapi::NewStructural(decoded)));
  return std::make_shared<validator::UsingContext>(std::move(s));
}

// The XRD's own check: the problems of its schema as Crossplane's CRD would
// show them, each on the XRD's value it names.
class XRDValidator final : public validator::Validator {
 public:
  validator::Result Validate(const ctx::Ctx& /*ctx*/, const Value& object) const override {
    if (!object.is_object()) return validator::EmptyResult();
    validator::Result out;
    // The object is checked anew on each call and the validator keeps no state. The cleaned path
    // goes into both the message and the error's own field.
    for (const auto& [path, text] : CheckXRDSchema(object)) {
      std::string name = CleanFieldPath(path);
      out.errors.emplace_back(ValidationError{validator::kCodeDefinition, fmt::format("{} {}", name, text), name});
    }
    return out;
  }
};

constexpr std::string_view kTypes[] = {"array", "boolean", "integer", "number", "object", "string"};

// The structural checks of a schema node at `path` (a field path as the
// API server writes it).
void CheckNode(const Value& s, const std::string& path, bool root,
               std::vector<std::pair<std::string, std::string>>& out) {
  // Adds problems to `out` and carries on, so one pass collects those of the whole tree. A node
  // that is not an object is passed over silently.
  if (!s.is_object()) return;
  const Value* type = Member(s, "type");
  // Either of these flags allows a node to have no type. The root may lack one too, as the caller
  // marks it with `root`.
  bool open = schemas::openapi::FlagSet(s, "x-kubernetes-int-or-string") ||
              schemas::openapi::FlagSet(s, "x-kubernetes-preserve-unknown-fields");
  std::string t = Str(type);
  if (t.empty()) {
    if (!open && !root) out.emplace_back(path + ".type", "Required value: must not be empty for specified object fields");
  } else if (std::find(std::begin(kTypes), std::end(kTypes), t) == std::end(kTypes)) {
    out.emplace_back(path + ".type",
                     fmt::format("Unsupported value: \"{}\": supported values: \"array\", \"boolean\", \"integer\", "
                                 "\"number\", \"object\", \"string\"",
                                 t));
  }
  if (t == "array" && !Member(s, "items")) out.emplace_back(path + ".items", "Required value: must be specified");
  if (const Value* props = Member(s, "properties"); props && props->is_object()) {
    // Next to properties, additionalProperties passes only when it is null or true. The value
    // false is reported just as a schema is.
    if (const Value* ap = Member(s, "additionalProperties"); ap && !ap->is_null() && !(ap->is_boolean() && ap->get<bool>())) {
      out.emplace_back(path + ".additionalProperties", "Forbidden: additionalProperties and properties are mutual exclusive");
    }
    // A property named "spec" under the root of the first version gets the path
    // "spec.versions[0].schema.openAPIV3Schema.properties[spec]".
    for (const auto& [name, p] : props->items()) CheckNode(p, fmt::format("{}.properties[{}]", path, name), false, out);
  }
  if (const Value* items = Member(s, "items"); items && items->is_object()) CheckNode(*items, path + ".items", false, out);
  if (const Value* ap = Member(s, "additionalProperties"); ap && ap->is_object()) {
    CheckNode(*ap, path + ".additionalProperties", false, out);
  }
}

}  // namespace

// A schema at the top of the spec takes precedence: it serves every listed version, and schemas
// inside the versions are then not looked at. Without one, each version uses its own, and a
// version that has none gets no validator.
Status ValidatorsFromV1Beta1CRD(const Value& crd, validator::Map& m) {
  const Value* spec = Member(crd, "spec");
  if (!spec) return Fail("CRD has no spec");
  std::string group = Str(Member(*spec, "group"));
  const Value* names = Member(*spec, "names");
  std::string kind = names ? Str(Member(*names, "kind")) : "";
  std::vector<const Value*> versions;
  if (const Value* vs = Member(*spec, "versions"); vs && vs->is_array()) {
    for (const Value& v : *vs) versions.push_back(&v);
  }
  const Value* top = Member(*spec, "validation");
  const Value* top_schema = top ? Member(*top, "openAPIV3Schema") : nullptr;
  if (top_schema && !top_schema->is_null()) {
    auto v = QO_TRY(SchemaValidator(*top_schema, "spec.validation.openAPIV3Schema"));
    if (versions.empty()) {
      // The single `version` field counts only when the list of versions is empty. If it is empty
      // too, nothing is added and the call still succeeds.
      if (std::string ver = Str(Member(*spec, "version")); !ver.empty()) validator::Add(m, GVK{group, ver, kind}, v);
    }
    // The versions share one validator object, since they have the same schema.
    for (const Value* ver : versions) validator::Add(m, GVK{group, Str(Member(*ver, "name")), kind}, v);
    return Ok();
  }
  for (const Value* ver : versions) {
    const Value* sch = Member(*ver, "schema");
    const Value* schema = sch ? Member(*sch, "openAPIV3Schema") : nullptr;
    if (!schema || schema->is_null()) continue;
    auto v = QO_TRY(SchemaValidator(*schema, "spec.versions.schema.openAPIV3Schema"));
    validator::Add(m, GVK{group, Str(Member(*ver, "name")), kind}, v);
  }
  return Ok();
}

// Here schemas are read from the versions only. A missing version list is not an error and adds
// nothing, whereas a missing spec fails.
Status ValidatorsFromV1CRD(const Value& crd, validator::Map& m) {
  const Value* spec = Member(crd, "spec");
  if (!spec) return Fail("CRD has no spec");
  std::string group = Str(Member(*spec, "group"));
  const Value* names = Member(*spec, "names");
  std::string kind = names ? Str(Member(*names, "kind")) : "";
  const Value* vs = Member(*spec, "versions");
  if (!vs || !vs->is_array()) return Ok();
  for (const Value& ver : *vs) {
    const Value* sch = Member(ver, "schema");
    const Value* schema = sch ? Member(*sch, "openAPIV3Schema") : nullptr;
    if (!schema || schema->is_null()) continue;
    auto v = QO_TRY(SchemaValidator(*schema, "spec.versions.schema.openAPIV3Schema"));
    validator::Add(m, GVK{group, Str(Member(ver, "name")), kind}, v);
  }
  return Ok();
}

Status ValidatorsFromXRD(const Value& xrd, validator::Map& m) {
  auto problems = CheckXRDSchema(xrd);
  // Only the first problem is reported, and this happens before anything is added to the map.
  if (!problems.empty()) return Fail(fmt::format("{}: {}", problems[0].first, problems[0].second));
  // CheckXRDSchema gives an empty list for an XRD it cannot decode or expand, so these two calls
  // are what turns such an XRD into an error.
  Value decoded = QO_TRY(schemas::openapi::DecodeXRD(xrd));
  schemas::openapi::DerivedCRDs crds = QO_TRY(schemas::openapi::CreateCRDFromXRD(decoded));
  // An XRD may offer no claim, but the composite is there in any case. Each has its own kind and
  // so its own entries in the map.
  if (crds.claim) QO_TRY(ValidatorsFromV1CRD(*crds.claim, m));
  QO_TRY(ValidatorsFromV1CRD(crds.composite, m));
  return Ok();
}

void ValidatorsForXRD(const Value& xrd, validator::Map& m) {
  // The key is the kind of the XRD itself, not of the resources it defines. An object whose kind
  // cannot be read adds nothing.
  auto gvk = xpkg::KindOf(xrd);
  if (!gvk) return;
  validator::Add(m, *gvk, std::make_shared<XRDValidator>());
}

// An empty result means that no problem was found or that the XRD could not be turned into CRDs,
// so it is no proof of a valid XRD. Only the composite's schema is walked, not the claim's.
std::vector<std::pair<std::string, std::string>> CheckXRDSchema(const Value& xrd) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decoded = schemas::openapi::DecodeXRD(xrd);
  if (!decoded) return out;
  auto crds = schemas::openapi::CreateCRDFromXRD(*decoded);
  if (!crds) return out;
  const Value* spec = Member(crds->composite, "spec");
  const Value* vs = spec ? Member(*spec, "versions") : nullptr;
  if (!vs || !vs->is_array()) return out;
  std::vector<std::pair<std::string, std::string>> all;
  for (size_t i = 0; i < vs->size(); ++i) {
    const Value* sch = Member((*vs)[i], "schema");
    const Value* schema = sch ? Member(*sch, "openAPIV3Schema") : nullptr;
    if (!schema) continue;
    // The index is the position in the derived CRD's version list, and versions without a schema
    // still count. If only the second has one, its paths start with "spec.versions[1]".
    CheckNode(*schema, fmt::format("spec.versions[{}].schema.openAPIV3Schema", i), true, all);
  }
  std::set<std::string> seen;
  for (auto& p : all) {
    // Path and text together form the key, so two different problems on one field both stay. The
    // first of each is kept, in the order found.
    if (seen.insert(p.first + ": " + p.second).second) out.push_back(std::move(p));
  }
  return out;
}

// Rewrites a CRD field path into the form shown on the XRD. For example,
// "spec.validation.openAPIV3Schema.properties[spec].type" becomes
// "spec.versions[0].schema.openAPIV3Schema.properties.spec.type".
std::string CleanFieldPath(std::string_view path) {
  std::string out(path);
  if (size_t at = out.find("spec.validation"); at != std::string::npos) {
    out.replace(at, std::string_view("spec.validation").size(), "spec.versions[0].schema");
  }
  // Matches brackets that hold letters only. List indexes such as "[0]" therefore stay as they
  // are, and so does a key with a digit or a hyphen in it.
  static const RE2 kMapKeys(R"((\[([a-zA-Z]*)\]))");
  RE2::GlobalReplace(&out, kMapKeys, R"(.\2)");
  // Cuts the path at the first part that starts with "$", so "spec.a.$ref" ends as "spec.a", the
  // value that holds it.
  if (size_t at = out.find(".$"); at != std::string::npos) out.resize(at);
  return out;
}

}  // namespace qo::xpkg::snapshot
