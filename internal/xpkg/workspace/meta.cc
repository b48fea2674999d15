/*
 * Reads and edits the package dependencies inside a metadata object held as JSON. Both directions
 * start from one list, decoded from the newest version the object converts into. Reading turns
 * that list into the caller's dependency type; updating changes the list and writes it back in a
 * form that fits the object's own version. The object is touched last, once the failures an update
 * can return are behind it, so a failed update leaves it as it was.
 */
#include "internal/xpkg/workspace/meta.h"

#include "internal/xpkg/dep/dep.h"
#include "lib/yaml/marshal.h"

namespace qo::xpkg::workspace {

namespace {

bool IsProject(const GroupVersionKind& gvk) { return gvk == kProjectV1Alpha1 || gvk == kProjectV2Alpha1; }

// The dependency list of the newest version the object converts into.
Result<std::vector<pkgmeta::Dependency>> DependencyList(const xpkg::Object& obj) {
  // `converted` is dropped because the kind of `conv` decides: the check below rejects what is
  // neither package metadata nor a project, converted or not.
  auto [conv, converted] =
      TryConvert(obj, {kProviderV1, kConfigurationV1, kFunctionV1, kProjectV1Alpha1, kProjectV2Alpha1});
  (void)converted;
  if (!IsPackageMeta(conv.GVK()) && !IsProject(conv.GVK())) return Fail("unsupported package version supplied");
  std::vector<pkgmeta::Dependency> list;
  const json::Value& doc = conv.JSON();
  // A missing spec, or a missing or null dependsOn, means an empty list rather than an error,
  // which lets Upsert add the first entry.
  if (!doc.is_object()) return list;
  auto spec = doc.find("spec");
  if (spec == doc.end() || !spec->is_object()) return list;
  auto deps = spec->find("dependsOn");
  if (deps == spec->end() || deps->is_null()) return list;
  QO_TRY(json::DecodeInto(*deps, list));
  return list;
}

json::Value Unordered(const json::OrderedValue& v) { return json::Value::parse(v.dump()); }

// The entries as an older metadata version keeps them: the version, and a
// provider or configuration reference when exactly one of the two is set.
json::Value OlderEntries(const std::vector<pkgmeta::Dependency>& list) {
  json::Value out = json::Value::array();
  for (const pkgmeta::Dependency& d : list) {
    json::Value e = json::Value::object();
    if (d.provider && !d.configuration) e["provider"] = *d.provider;
    if (d.configuration && !d.provider) e["configuration"] = *d.configuration;
    e["version"] = d.version;
    out.push_back(std::move(e));
  }
  return out;
}

// The first reference set wins, in this order. The result refers into `e`, so it lasts no longer
// than `e`, and it is empty when the entry names no package.
const std::optional<std::string>& Reference(const pkgmeta::Dependency& e) {
  if (e.provider) return e.provider;
  if (e.configuration) return e.configuration;
  if (e.function) return e.function;
  return e.package;
}

}  // namespace

std::string Meta::TypeName() const {
  if (obj_.GVK().Empty()) return "<nil>";
  return "*" + obj_.GVK().version + "." + obj_.GVK().kind;
}

Result<std::string> Meta::Bytes() const {
  json::Value copy = obj_.JSON();
  return yaml::MarshalUnstructured(copy);
}

Result<std::vector<Dependency>> Meta::DependsOn() const {
  std::vector<pkgmeta::Dependency> list = QO_TRY(DependencyList(obj_));
  std::vector<Dependency> out;
  out.reserve(list.size());
  for (const pkgmeta::Dependency& entry : list) {
    std::optional<Dependency> d = dep::ConvertToV1beta1(entry);
    if (!d) return Fail("meta file contains invalid dependency");
    out.push_back(std::move(*d));
  }
  return out;
}

Status Meta::Upsert(const Dependency& d) {
  std::vector<pkgmeta::Dependency> list = QO_TRY(DependencyList(obj_));
  bool matched = false;
  for (pkgmeta::Dependency& e : list) {
    const std::optional<std::string>& ref = Reference(e);
    if (!ref || *ref != d.package) continue;
    // The first match changed only the local list, so failing at the second leaves the object
    // unchanged.
    if (matched) return Fail("meta file contains duplicate dependency");
    e.version = d.constraints;
    matched = true;
  }
  if (!matched) {
    pkgmeta::Dependency e;
    e.version = d.constraints;
    // Any type other than the three names below is handled like a missing one.
    std::string type = d.type.value_or("");
    if (type == "Provider") {
      e.provider = d.package;
    } else if (type == "Configuration") {
      e.configuration = d.package;
    } else if (type == "Function") {
      e.function = d.package;
    } else {
      // Without a type the entry names its package directly, so that it
      // reads back as this dependency.
      e.api_version = d.api_version;
      e.kind = d.kind;
      e.package = d.package;
    }
    list.push_back(std::move(e));
  }

  // The object's own kind, not the converted one, picks the form written.
  const GroupVersionKind& gvk = obj_.GVK();
  json::Value entries;
  if (IsPackageMeta(gvk) || IsProject(gvk)) {
    entries = Unordered(json::ToJSON(list));
  } else if (gvk == kConfigurationV1Alpha1 || gvk == kProviderV1Alpha1 || gvk == kFunctionV1Beta1) {
    entries = OlderEntries(list);
  } else {
    return Ok();
  }
  json::Value& doc = obj_.MutableJSON();
  if (!doc.is_object()) doc = json::Value::object();
  // Indexing adds a null spec when there is none, and the next line turns that into an object;
  // other keys of an existing spec stay.
  json::Value& spec = doc["spec"];
  if (!spec.is_object()) spec = json::Value::object();
  spec["dependsOn"] = std::move(entries);
  return Ok();
}

}  // namespace qo::xpkg::workspace
