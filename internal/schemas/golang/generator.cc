#include "internal/schemas/golang/generator.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "internal/schemas/golang/emitter.h"
#include "internal/schemas/golang/gofile.h"
#include "internal/schemas/golang/names.h"
#include "internal/schemas/openapi/collect.h"
#include "internal/schemas/worktree.h"
#include "lib/gofmt/quote.h"

namespace qo::schemas::golang {

using json::Value;

namespace {

constexpr std::string_view kGoMod =
    "module dev.morvane.io/models\n"
    "\n"
    "go 1.23\n"
    "\n"
    "require github.com/oapi-codegen/runtime v1.1.0\n"
    "\n"
    "require (\n"
    "\tgithub.com/apapsch/go-jsonmerge/v2 v2.0.0 // indirect\n"
    "\tgithub.com/google/uuid v1.4.0 // indirect\n"
    ")\n";

// The checksums of the module graph are left for the go command to record
// (`go mod tidy`) from the checksum database: a line that does not match
// the published sum makes every build of the module fail.
constexpr std::string_view kGoSum = "";

// Where each shared package is written: its name and the group given to
// the path rule, for OpenAPI sources and for CRD sources.
struct SharedFile {
  std::string_view name;
  std::string_view group;
  std::string_view crd_group;
};

const std::array<SharedFile, kPrefixCount>& SharedFiles() {
  static const std::array<SharedFile, kPrefixCount> files = {{
      {"meta", "meta.core.k8s.io", "meta.k8s.io"},
      {"core", "core.k8s.io", "core.k8s.io"},
      {"runtime", "runtime.k8s.io", "runtime.k8s.io"},
      {"intstr", "util.k8s.io", "util.k8s.io"},
      {"resource", "resource.apimachinery.k8s.io", "resource.apimachinery.k8s.io"},
      {"autoscaling", "autoscaling", "autoscaling"},
  }};
  return files;
}

Value NewDocument(std::map<std::string, Value> schemas) {
  Value doc{{"openapi", "3.0.0"}};
  Value& s = doc["components"]["schemas"];
  s = Value::object();
  for (auto& [name, schema] : schemas) s[name] = std::move(schema);
  return doc;
}

bool SafePathElement(std::string_view e) {
  return !e.empty() && e != "." && e != ".." && e.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Merges the shared schemas of `docs` by prefix (a name met again keeps
// the schema met last).
std::map<int, std::map<std::string, Value>> MergeSharedSchemas(const std::vector<const Value*>& docs) {
  // Latest first, so that each name is taken once, from the last document
  // holding it.
  std::map<int, std::map<std::string, Value>> merged;
  for (auto doc = docs.rbegin(); doc != docs.rend(); ++doc) {
    for (auto& [prefix, schemas] : ExtractK8sSchemas(**doc, [&](int p, const std::string& name) {
           auto it = merged.find(p);
           return it == merged.end() || !it->second.contains(name);
         })) {
      for (auto& [name, schema] : schemas) merged[prefix].emplace(name, std::move(schema));
    }
  }
  return merged;
}

}  // namespace

std::string_view GoMod() { return kGoMod; }
std::string_view GoSum() { return kGoSum; }

std::string GoSchemaPath(std::string_view group, std::string_view name, std::string_view version) {
  std::string folders;
  if (group == "meta.core.k8s.io") {
    folders = "io/k8s/core/meta";
  } else if (group == "apps" || group == "batch" || group == "policy" || group == "autoscaling") {
    folders = "io/k8s/" + std::string(group);
  } else if (group == "resource.k8s.io") {
    folders = "io/k8s/api/resource";
  } else if (group == "resource.apimachinery.k8s.io") {
    folders = "io/k8s/resource";
  } else {
    std::vector<std::string_view> labels;
    size_t start = 0;
    while (true) {
      size_t dot = group.find('.', start);
      labels.push_back(group.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
      if (!folders.empty()) folders += '/';
      folders += *it;
    }
  }
  return folders + "/" + std::string(version) + "/" + LowerASCII(name) + ".go";
}

Result<fs::FsPtr> InitializeSchemaFS() {
  fs::FsPtr out = fs::NewMemMapFs();
  if (auto st = out->Mkdir("models", 0755); !st) return Fail(Wrap(st.error(), "failed to create models directory"));
  for (auto [file, content] : {std::pair{"go.mod", kGoMod}, std::pair{"go.sum", kGoSum}}) {
    auto f = out->OpenFile(fmt::format("models/{}", file), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (!f) return Fail(Wrapf(f.error(), "failed to create {}", file));
    if (auto st = (*f)->Write(content); !st) return Fail(Wrapf(st.error(), "failed to write {}", file));
    (void)(*f)->Close();
  }
  return out;
}

Status WriteGoCode(fs::Fs& out, std::string_view group, std::string_view name, std::string_view version,
                   std::string_view source) {
  std::string rel = GoSchemaPath(group, name, version);
  for (const auto& e : schemas::SplitAll(rel, "/")) {
    if (!SafePathElement(e)) {
      return Fail(Wrap(New(fmt::format("invalid path element {}", gofmt::Quote(e))), "failed to create go schema file"));
    }
  }
  std::string path = "models/" + rel;
  if (auto st = out.MkdirAll(fs::Dir(path), 0755); !st) {
    return Fail(Wrap(st.error(), "failed to create directory for schemas"));
  }
  auto f = out.OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (!f) return Fail(Wrap(f.error(), "failed to create go schema file"));
  if (auto st = (*f)->Write(source); !st) return Fail(Wrap(st.error(), "failed to write go code to file"));
  (void)(*f)->Close();
  return Ok();
}

Result<std::string> GenerateGo(Value& doc, std::string_view package, std::span<const Pass> passes,
                               std::string_view shared_prefix) {
  for (Pass p : passes) p(doc);
  std::lock_guard lock(CodeGeneratorLock());
  File file = GenerateModels(doc, package);
  if (auto st = FixMissingImports(file); !st) return Fail(Wrap(st.error(), "failed to fix missing imports"));
  if (!shared_prefix.empty()) {
    FixK8sTypeNames(file);
    RemoveSelfImports(file, shared_prefix);
  }
  return Print(file);
}

Result<std::vector<Value>> CollectOpenAPISpecs(fs::Fs& input) {
  std::vector<std::string> files;
  QO_TRY(fs::Walk(input, ".", [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
    if (err != nullptr) return Fail(*err);
    if (!info->IsDir() && LowerASCII(path).ends_with(".json")) files.push_back(path);
    return Ok();
  }));
  std::vector<Value> docs;
  for (const auto& path : files) {
    auto text = fs::ReadFile(input, path);
    if (!text) return Fail(Wrapf(text.error(), "failed to read file {}", gofmt::Quote(path)));
    auto doc = json::Parse(*text);
    if (!doc || !doc->is_object()) continue;
    auto components = doc->find("components");
    if (components == doc->end() || !components->is_object()) continue;
    auto schemas = components->find("schemas");
    if (schemas == components->end() || !schemas->is_object() || schemas->empty()) continue;
    bool objects = std::all_of(schemas->begin(), schemas->end(), [](const Value& s) { return s.is_object(); });
    if (!objects) continue;
    docs.push_back(std::move(*doc));
  }
  return docs;
}

std::string ExtractGVKKey(const Value& schema) {
  if (!schema.is_object()) return "";
  auto gvks = schema.find(kGroupVersionKind);
  if (gvks == schema.end() || !gvks->is_array() || gvks->empty() || !(*gvks)[0].is_object()) return "";
  const Value& gvk = (*gvks)[0];
  auto group = gvk.find("group");
  auto version = gvk.find("version");
  if (group == gvk.end() || !group->is_string()) return "";
  if (version == gvk.end() || !version->is_string() || version->get_ref<const std::string&>().empty()) return "";
  const std::string& g = group->get_ref<const std::string&>();
  if (g.empty() || g == "core") return "";
  return g + "/" + version->get<std::string>();
}

Result<fs::FsPtr> GoGenerator::GenerateFromCRD(const ctx::Ctx&, const fs::FsPtr& input, const SchemaRunner&) const {
  auto collected = QO_TRY(openapi::CollectOpenAPIs(*input));
  if (collected.empty()) return fs::FsPtr();
  return GenerateFromCollected(collected);
}

Result<fs::FsPtr> GenerateFromCollected(std::vector<openapi::CollectedOpenAPI>& collected) {
  fs::FsPtr out = QO_TRY(InitializeSchemaFS());

  std::vector<const Value*> docs;
  for (const auto& c : collected) docs.push_back(&c.spec);
  for (auto& [prefix, schemas] : MergeSharedSchemas(docs)) {
    const Pass passes[] = {RemoveValidationOnlyCombinators, RenameTypes, RenameEnums, ReplaceNumberWithInt,
                           RemoveRequired, prefix == kMeta ? ReferenceK8sTypes : ReferenceK8sTypesForCRDs};
    Value doc = NewDocument(std::move(schemas));
    std::string source = QO_TRY(GenerateGo(doc, "v1", passes, SharedPrefixes()[prefix].prefix));
    const SharedFile& file = SharedFiles()[prefix];
    QO_TRY(WriteGoCode(*out, file.crd_group, file.name, "v1", source));
  }

  // The shared schemas of a CRD document are dropped first rather than
  // after the reference pass: no pass reads one schema from another
  // (references are rewritten by their text), so the models come out the
  // same, without naming and rewriting schemas that are thrown away.
  static constexpr Pass kCRDPasses[] = {RemoveK8s, RemoveValidationOnlyCombinators, RenameTypes, RenameEnums,
                                        ReplaceNumberWithInt, RemoveRequired, ReferenceK8sTypesForCRDs,
                                        KeepOnlyComponents};
  for (auto& c : collected) {
    std::string source = QO_TRY(GenerateGo(c.spec, c.version, kCRDPasses));
    QO_TRY(WriteGoCode(*out, c.Group(), c.Kind(), c.version, source));
  }
  return out;
}

Result<fs::FsPtr> GoGenerator::GenerateFromOpenAPI(const ctx::Ctx&, const fs::FsPtr& input,
                                                   const SchemaRunner&) const {
  std::vector<Value> docs = QO_TRY(CollectOpenAPISpecs(*input));
  if (docs.empty()) return fs::FsPtr();
  fs::FsPtr out = QO_TRY(InitializeSchemaFS());

  static constexpr Pass kSharedPasses[] = {RemoveValidationOnlyCombinators, RenameTypes, RenameEnums,
                                           ReplaceNumberWithInt, RemoveRequired, ReferenceK8sTypes, AddDefaults};
  std::vector<const Value*> ptrs;
  for (const auto& d : docs) ptrs.push_back(&d);
  for (auto& [prefix, schemas] : MergeSharedSchemas(ptrs)) {
    Value doc = NewDocument(std::move(schemas));
    std::string source = QO_TRY(GenerateGo(doc, "v1", kSharedPasses, SharedPrefixes()[prefix].prefix));
    const SharedFile& file = SharedFiles()[prefix];
    QO_TRY(WriteGoCode(*out, file.group, file.name, "v1", source));
  }

  static constexpr Pass kGroupPasses[] = {RemoveValidationOnlyCombinators, RenameTypes, RenameEnums,
                                          ReplaceNumberWithInt, RemoveRequired, ReferenceK8sTypes,
                                          RemoveK8s, KeepOnlyComponents, AddDefaults};
  for (const Value& doc : docs) {
    const Value& schemas = doc["components"]["schemas"];
    std::map<std::string, bool> keys;  // group/version -> has a schema of its own
    for (const auto& [name, schema] : schemas.items()) {
      std::string key = ExtractGVKKey(schema);
      if (!key.empty()) keys[key] = keys[key] || !IsSharedK8sSchema(name);
    }
    for (const auto& [key, own] : keys) {
      if (!own) continue;
      size_t slash = key.find('/');
      std::string group = key.substr(0, slash), version = key.substr(slash + 1);
      Value group_doc{{"openapi", "3.0.0"}, {"components", {{"schemas", schemas}}}};
      std::string source = QO_TRY(GenerateGo(group_doc, version, kGroupPasses));
      QO_TRY(WriteGoCode(*out, group, group.substr(0, group.find('.')), version, source));
    }
  }
  return out;
}

GeneratorPtr NewGoGenerator() { return std::make_shared<GoGenerator>(); }

}  // namespace qo::schemas::golang
