/*
 * Generates Python models from Kubernetes schemas, given either as YAML files holding CRDs and
 * XRDs or as OpenAPI JSON documents. Both entry points gather documents under "workdir" in a fresh
 * in-memory file system, run the generator image over it, rearrange the result from
 * "models/workdir" into "sorted" and hand that to CopyIntoModels. Each step reads what the one
 * before left in the same file system, so their order is fixed. A null file system returned
 * without an error means there was nothing to generate, and the tool was not run.
 */
#include "internal/schemas/python/generator.h"

#include <algorithm>
#include <cctype>

#include "internal/filesystem/filesystem.h"
#include "internal/language/language.h"
#include "internal/schemas/openapi/openapi.h"
#include "internal/schemas/openapi/xrd.h"
#include "internal/schemas/python/postprocess.h"
#include "internal/schemas/worktree.h"
#include "lib/gofmt/quote.h"

namespace qo::schemas::python {

namespace {

constexpr std::string_view kGVK = "x-kubernetes-group-version-kind";

// The pointer refers into `v` and lasts only while `v` is unchanged. A missing member and one of
// another type both give null, so callers need a single check.
const json::Value* ObjectMember(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it != v.end() && it->is_object() ? &*it : nullptr;
}

std::string StringMember(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The group-version-kind entries of a schema, when they read as a list of
// objects.
const json::Value* GVKs(const json::Value& schema) {
  // One entry that is not an object rejects the whole list. An empty list is returned as it is,
  // not as null, so a caller that takes the first entry must check for emptiness.
  if (!schema.is_object()) return nullptr;
  auto it = schema.find(kGVK);
  if (it == schema.end() || !it->is_array()) return nullptr;
  for (const auto& e : *it) {
    if (!e.is_object()) return nullptr;
  }
  return &*it;
}

// A schema given in place, not as a bare reference.
bool Defined(const json::Value& s) { return s.is_object() && !s.contains("$ref"); }

// The callers look for the result in "models/workdir" of `work`, so that path and the "--output
// models" arguments of GeneratorCommand have to change together.
Status RunTool(const ctx::Ctx& ctx, const fs::FsPtr& work, std::string_view base_path, const SchemaRunner& runner) {
  auto image = language::Image(language::kPython, language::kSchemaImage);
  if (!image) return Fail(Wrap(image.error(), "unable to get python schema image"));
  return runner.Generate(ctx, work, base_path, "", *image, GeneratorCommand());
}

}  // namespace

// Flags and their values are separate neighbouring elements, such as "--enum-field-as-literal" and
// "all", so an insertion must not split a pair. The list is built once and the reference stays
// valid for the life of the program.
const std::vector<std::string>& GeneratorCommand() {
  static const std::vector<std::string> command = {
      "--input-file-type",        "openapi", "--disable-timestamp",       "--input",
      ".",                        "--output-model-type", "pydantic_v2.BaseModel", "--target-python-version",
      "3.12",                     "--use-field-description", "--enum-field-as-literal", "all",
      "--use-one-literal-as-default", "--output", "models"};
  return command;
}

// True as soon as one entry of one schema names the kind APIVersions or APIGroup, which are
// Kubernetes' discovery types. A document without components.schemas gives false and is therefore
// kept.
bool ShouldSkipOpenAPIFile(const json::Value& doc) {
  const json::Value* components = ObjectMember(doc, "components");
  const json::Value* schemas = components == nullptr ? nullptr : ObjectMember(*components, "schemas");
  if (schemas == nullptr) return false;
  for (const auto& [_, schema] : schemas->items()) {
    const json::Value* gvks = GVKs(schema);
    if (gvks == nullptr) continue;
    for (const auto& e : *gvks) {
      std::string kind = StringMember(e, "kind");
      if (kind == "APIVersions" || kind == "APIGroup") return true;
    }
  }
  return false;
}

// Edits `doc` in place so that a model knows its own apiVersion and kind without the user setting
// them. Schemas without a usable group-version-kind list or without properties stay as they are.
void ProcessOpenAPIContent(json::Value& doc) {
  if (!doc.is_object()) return;
  auto components = doc.find("components");
  if (components == doc.end() || !components->is_object()) return;
  auto schemas = components->find("schemas");
  if (schemas == components->end() || !schemas->is_object()) return;
  for (auto& [_, schema] : schemas->items()) {
    if (!Defined(schema)) continue;
    const json::Value* gvks = GVKs(schema);
    // The emptiness check guards front() below. Only the first entry supplies the defaults, even
    // when a schema lists several.
    if (gvks == nullptr || gvks->empty()) continue;
    std::string group = StringMember(gvks->front(), "group");
    std::string version = StringMember(gvks->front(), "version");
    std::string kind = StringMember(gvks->front(), "kind");
    // Group "apps" with version "v1" gives "apps/v1"; the core group is empty and gives plain
    // "v1", without a slash.
    std::string api_version = group.empty() ? version : group + "/" + version;
    auto props = schema.find("properties");
    if (props == schema.end() || !props->is_object()) continue;
    // A default already present is overwritten, a missing property is not added, and one that is a
    // bare $ref is left alone.
    if (auto p = props->find("apiVersion"); p != props->end() && Defined(*p)) (*p)["default"] = api_version;
    if (auto p = props->find("kind"); p != props->end() && Defined(*p)) (*p)["default"] = kind;
  }
}

// An XRD is first turned into its CRDs, which are written to `work` and read back, so that both
// kinds of input take the same way through FilesToOpenAPI. Documents of other kinds are passed
// over without an error.
Result<fs::FsPtr> PythonGenerator::GenerateFromCRD(const ctx::Ctx& ctx, const fs::FsPtr& input,
                                                   const SchemaRunner& runner) const {
  auto work = fs::NewMemMapFs();
  QO_TRY(work->MkdirAll("workdir", 0755));
  bool collected = false;
  QO_TRY(ForEachYAMLFile(*input, [&](const std::string& path, const std::string& data,
                                     const std::string& kind) -> Status {
    if (kind == "CompositeResourceDefinition") {
      auto written = QO_TRY(openapi::ProcessXRD(*work, data, path, "workdir"));
      for (const std::string& crd : {written.composite_path, written.claim_path}) {
        // The claim path is empty for an XRD that offers no claim.
        if (crd.empty()) continue;
        auto crd_data = fs::ReadFile(*work, crd);
        if (!crd_data) return Fail(Wrapf(crd_data.error(), "failed to read file {}", gofmt::Quote(path)));
        auto files = QO_TRY(openapi::FilesToOpenAPI(*work, *crd_data, crd));
        collected = collected || !files.empty();
      }
    } else if (kind == "CustomResourceDefinition") {
      auto files = QO_TRY(openapi::FilesToOpenAPI(*work, data, path));
      collected = collected || !files.empty();
    }
    return Ok();
  }));
  // Callers must test the pointer before using it: success with null is the answer when no CRD or
  // XRD yielded a file.
  if (!collected) return fs::FsPtr();

  QO_TRY(RunTool(ctx, work, "workdir", runner));
  QO_TRY(PostTransformCRD(*work, "models/workdir", "sorted"));
  return CopyIntoModels(work, "sorted");
}

Result<fs::FsPtr> PythonGenerator::GenerateFromOpenAPI(const ctx::Ctx& ctx, const fs::FsPtr& input,
                                                       const SchemaRunner& runner) const {
  auto work = fs::NewMemMapFs();
  QO_TRY(work->MkdirAll("workdir", 0755));
  bool counted = false;
  QO_TRY(filesystem::Walk(*input, ".", [&](const std::string& path, const fs::FileInfo* info,
                                           const Error* err) -> Status {
    // The error comes first because `info` is only worth reading when the walk reached the entry.
    if (err != nullptr) return Fail(*err);
    if (info->IsDir()) return Ok();
    // The lowered copy serves the suffix test alone; "API/Pods.JSON" is accepted and keeps its
    // case as "workdir/API/Pods.JSON". Taking unsigned char matters, as tolower is undefined for
    // negative values.
    std::string lower = path;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!lower.ends_with(".json")) return Ok();
    auto data = fs::ReadFile(*input, path);
    if (!data) return Fail(Wrapf(data.error(), "failed to read file {}", gofmt::Quote(path)));
    std::string dest = fs::Join("workdir", path);
    auto doc = json::Parse(*data);
    std::string text;
    if (!doc || !doc->is_object()) {
      // Not a document this generator reads: the tool gets it as it is.
      text = *data;
    } else if (ShouldSkipOpenAPIFile(*doc)) {
      // Nothing is written for a skipped document, so the tool never sees it.
      return Ok();
    } else {
      ProcessOpenAPIContent(*doc);
      auto encoded = json::Marshal(*doc);
      // If encoding fails, the original text is passed on without the added defaults, and the file
      // still counts.
      text = encoded ? *encoded : *data;
      counted = true;
    }
    if (auto st = work->MkdirAll(fs::Dir(dest), 0755); !st) {
      return Fail(Wrapf(st.error(), "failed to create directory for {}", gofmt::Quote(dest)));
    }
    if (auto st = fs::WriteFile(*work, dest, text, 0644); !st) {
      return Fail(Wrapf(st.error(), "failed to write file {}", gofmt::Quote(dest)));
    }
    return Ok();
  }));
  // Files copied unread do not count: an input holding nothing but those ends here, although they
  // were written to `work`.
  if (!counted) return fs::FsPtr();

  QO_TRY(RunTool(ctx, work, "workdir", runner));
  QO_TRY(PostTransformOpenAPI(*work, "models/workdir", "sorted"));
  return CopyIntoModels(work, "sorted");
}

}  // namespace qo::schemas::python
