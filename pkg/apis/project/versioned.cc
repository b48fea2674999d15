/*
 * Turns the text of a project file into a validated v1alpha1 or v2alpha1 project, and converts
 * projects between the two versions. Reading runs in a fixed order: file text, generic object with
 * a kind, choice by apiVersion, typed decoding, then Validate. A Versioned that is returned
 * therefore has exactly one of V1 and V2 set, matching its version. Conversion works on typed
 * projects, and only ConvertToV2 adds defaults.
 */
#include "pkg/apis/project/versioned.h"

#include "lib/gofmt/quote.h"
#include "lib/json/json.h"
#include "lib/yaml/reader.h"

#include <algorithm>

namespace qo::project {

namespace {

// The document as a generic Kubernetes object: a mapping with a kind.
Result<json::Value> ParseUnstructured(std::string_view data) {
  json::Value doc = QO_TRY(yaml::YAMLToJSON(data));
  // A null document passes here and is reported by the next check as lacking a kind.
  if (!doc.is_object() && !doc.is_null()) {
    return Fail(Errorf("json: cannot decode {} as map[string]interface {{}}",
                       json::detail::KindName(doc)));
  }
  const json::Value* kind = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("kind");
    if (it != doc.end()) kind = &*it;
  }
  // Any non-empty string will do; the value of kind is not compared here.
  if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>().empty()) {
    std::string text = json::Marshal(doc).value_or("");
    return Fail(Errorf("Object 'Kind' is missing in '{}'", text));
  }
  return doc;
}

// Fills a typed project from the generic object field by field: keys are
// matched exactly, unknown keys are dropped, wrong types fail.
template <typename P>
Result<P> FromUnstructured(json::Value&& object, std::vector<std::string>* dropped) {
  P out;
  QO_TRY(json::DecodeInto(std::move(object), out,
                          json::DecodeOptions{.case_sensitive = true, .unknown_fields = dropped}));
  return out;
}

Result<std::string> ReadProjectFile(fs::Fs& fsys, std::string_view path) {
  auto data = fs::ReadUserFile(fsys, path, kProjectFileKind);
  if (!data) return Fail(Wrapf(data.error(), "failed to read project file {}", gofmt::Quote(path)));
  return data;
}

Result<Versioned> ParseData(const std::string& data, std::vector<std::string>* dropped) {
  auto object = ParseUnstructured(data);
  if (!object) return Fail(Wrap(object.error(), "failed to parse project file"));

  // Copied out before the object is moved into the decoder. A missing or non-string apiVersion
  // leaves this empty and ends in the unsupported version error.
  std::string api_version;
  if (auto it = object->find("apiVersion"); it != object->end() && it->is_string()) {
    api_version = it->get<std::string>();
  }
  Versioned out;
  out.version = api_version;
  if (api_version == kVersionV1Alpha1) {
    auto p = FromUnstructured<v1alpha1::Project>(std::move(*object), dropped);
    if (!p) return Fail(Wrap(p.error(), "failed to convert v1alpha1 project from unstructured"));
    if (auto err = p->Validate()) return Fail(Wrap(*err, "invalid v1alpha1 project file"));
    out.V1 = std::move(*p);
    return out;
  }
  if (api_version == kVersionV2Alpha1) {
    auto p = FromUnstructured<v2alpha1::Project>(std::move(*object), dropped);
    if (!p) return Fail(Wrap(p.error(), "failed to convert v2alpha1 project from unstructured"));
    // Runs before any default is filled in, so an empty architectures list in the file is still
    // reported.
    if (auto err = p->Validate()) return Fail(Wrap(*err, "invalid v2alpha1 project file"));
    out.V2 = std::move(*p);
    return out;
  }
  return Fail(Errorf("unsupported project API version: {}", api_version));
}

}  // namespace

Result<Versioned> ParseVersioned(fs::Fs& fsys, std::string_view path, std::vector<std::string>* unknown_fields) {
  std::string data = QO_TRY(ReadProjectFile(fsys, path));
  // The caller's list is passed straight on, so it may already have gained keys when validation
  // then fails.
  return ParseData(data, unknown_fields);
}

Result<Versioned> ParseVersionedForRewrite(fs::Fs& fsys, std::string_view path, std::vector<std::string>* dropped) {
  std::string data = QO_TRY(ReadProjectFile(fsys, path));
  // Collected apart from dropped, so a failure below leaves the caller's list untouched.
  std::vector<std::string> unknown;
  Versioned out = QO_TRY(ParseData(data, &unknown));
  // The first document was read; a rewrite would lose the others.
  auto docs = yaml::YAMLStreamToJSON(data);
  if (!docs) return Fail(Wrap(docs.error(), "failed to parse project file"));
  // Null documents hold nothing to lose: a project plus a null document counts as one, two
  // mappings count as two.
  size_t count = std::count_if(docs->begin(), docs->end(), [](const json::Value& d) { return !d.is_null(); });
  if (count > 1) {
    return Fail(Errorf("project file {} holds {} YAML documents; only a project file with one document can be "
                       "rewritten",
                       gofmt::Quote(path), count));
  }
  if (dropped != nullptr) {
    for (auto& key : unknown) {
      // Keys that were in the list beforehand are skipped too, so one list can serve several
      // reads.
      if (std::find(dropped->begin(), dropped->end(), key) == dropped->end()) dropped->push_back(std::move(key));
    }
  }
  return out;
}

Result<v1alpha1::Project> ConvertToV1(const v2alpha1::Project& project) {
  v1alpha1::Project out;
  if (auto st = out.ConvertFrom(project); !st) {
    return Fail(Wrap(st.error(), "failed to convert v2alpha1 project to v1alpha1"));
  }
  return out;
}

Result<v2alpha1::Project> ConvertToV2WithoutDefaults(const v1alpha1::Project& project) {
  v2alpha1::Project out;
  if (auto st = project.ConvertTo(out); !st) {
    return Fail(Wrap(st.error(), "failed to convert v1alpha1 project to v2alpha1"));
  }
  return out;
}

Result<v2alpha1::Project> ConvertToV2(v1alpha1::Project& project) {
  // A project without a spec is given one to hold the constraint.
  if (!project.spec) project.spec.emplace();
  // Must come before the conversion: Default would otherwise fill in >=v2.0.0-rc.0, which shuts
  // out the 1.x versions that a v1alpha1 project allows. The change to project stays even if the
  // conversion fails.
  if (!project.spec->crossplane) {
    project.spec->crossplane = v2alpha1::CrossplaneConstraints{std::string(kV1DefaultCrossplaneVersion)};
  }
  v2alpha1::Project out = QO_TRY(ConvertToV2WithoutDefaults(project));
  if (!out.spec) out.spec.emplace();
  // Keeps a crossplane record that is already present, so the constraint set above survives.
  out.spec->Default();
  return out;
}

}  // namespace qo::project
