#include "internal/schemas/golang/generator.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/schemas/golang/emitter.h"
#include "internal/schemas/golang/gofile.h"
#include "internal/schemas/golang/names.h"
#include "internal/schemas/openapi/collect.h"
#include "internal/schemas/worktree.h"
#include "lib/ctx/task_group.h"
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

// One file of the tree: the document it is generated from (or the
// component schemas to copy into one), how, and where it is written.
struct GoFile {
  Value doc;
  const Value* source_schemas = nullptr;
  std::shared_ptr<const Value> crd;  // the CRD the document was made from, released with it
  std::string package;
  std::span<const Pass> passes;
  std::string_view shared_prefix;
  std::string group, name, version;
  Result<std::string> source = std::string();
};

// Calls fn(i) for every i in [0, n) on `workers` threads (0: one per
// core).
void ForEachIndex(size_t n, const std::function<void(size_t)>& fn, int workers = 0) {
  if (workers <= 0) workers = ctx::Workers();
  (void)ctx::ParallelFor(ctx::Background(), n, workers, [&](const ctx::Ctx&, size_t i) -> Status {
    fn(i);
    return Ok();
  });
}

// Generates the files on `workers` threads (0: one per core; each
// document is its own: no two files share a schema object) and writes them
// in list order on one more thread as soon as each one and those before it
// are done, so that the tree, a later file replacing an earlier one at the
// same path, and the error returned (the first in list order) are those of
// generating and writing the files one after the other.
Status GenerateFiles(fs::Fs& out, std::vector<GoFile>& files, int workers = 0) {
  std::mutex mu;
  std::condition_variable generated;
  std::vector<bool> done(files.size(), false);  // guarded by mu
  Status written = Ok();
  std::jthread writer([&] {
    for (size_t i = 0; i < files.size(); i++) {
      {
        std::unique_lock lock(mu);
        generated.wait(lock, [&] { return done[i]; });
      }
      GoFile& f = files[i];
      if (!f.source) {
        written = Fail(std::move(f.source.error()));
        return;
      }
      if (auto st = WriteGoCode(out, f.group, f.name, f.version, *f.source); !st) {
        written = std::move(st);
        return;
      }
      f.source = std::string();
    }
  });
  ForEachIndex(
      files.size(),
      [&](size_t i) {
        GoFile& f = files[i];
        if (f.source_schemas != nullptr) {
          f.doc = Value{{"openapi", "3.0.0"}, {"components", {{"schemas", *f.source_schemas}}}};
        }
        f.source = GenerateGo(f.doc, f.package, f.passes, f.shared_prefix);
        // The document is released here, on the thread that generated it.
        f.doc = Value();
        f.crd.reset();
        {
          std::lock_guard lock(mu);
          done[i] = true;
        }
        generated.notify_one();
      },
      workers);
  writer.join();
  return written;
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
  // The code generator works on this document and the File it returns
  // only: it keeps no state between documents, and its naming reads
  // constant tables. Documents are therefore generated on several threads
  // at once, without the code-generator lock; the naming passes above
  // still take it while they work out type names.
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
  // Read in walk order on this thread (a file system need not be safe for
  // concurrent use), parsed on all cores.
  std::vector<std::string> texts;
  texts.reserve(files.size());
  for (const auto& path : files) {
    auto text = fs::ReadFile(input, path);
    if (!text) return Fail(Wrapf(text.error(), "failed to read file {}", gofmt::Quote(path)));
    texts.push_back(std::move(*text));
  }
  std::vector<std::optional<Value>> parsed(texts.size());
  ForEachIndex(texts.size(), [&](size_t i) {
    auto doc = json::Parse(texts[i]);
    texts[i] = std::string();
    if (!doc || !doc->is_object()) return;
    auto components = doc->find("components");
    if (components == doc->end() || !components->is_object()) return;
    auto schemas = components->find("schemas");
    if (schemas == components->end() || !schemas->is_object() || schemas->empty()) return;
    bool objects = std::all_of(schemas->begin(), schemas->end(), [](const Value& s) { return s.is_object(); });
    if (objects) parsed[i] = std::move(*doc);
  });
  std::vector<Value> docs;
  for (auto& doc : parsed) {
    if (doc) docs.push_back(std::move(*doc));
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
  return GenerateFromCollected(std::move(collected));
}

Result<fs::FsPtr> GenerateFromCollected(std::vector<openapi::CollectedOpenAPI> collected, int workers) {
  fs::FsPtr out = QO_TRY(InitializeSchemaFS());
  std::vector<GoFile> files;

  std::vector<const Value*> docs;
  for (const auto& c : collected) docs.push_back(&c.spec);
  static constexpr Pass kMetaPasses[] = {RemoveValidationOnlyCombinators, RenameTypes, RenameEnums,
                                         ReplaceNumberWithInt, RemoveRequired, ReferenceK8sTypes};
  static constexpr Pass kSharedPasses[] = {RemoveValidationOnlyCombinators, RenameTypes, RenameEnums,
                                           ReplaceNumberWithInt, RemoveRequired, ReferenceK8sTypesForCRDs};
  for (auto& [prefix, schemas] : MergeSharedSchemas(docs)) {
    const SharedFile& file = SharedFiles()[prefix];
    files.push_back(GoFile{.doc = NewDocument(std::move(schemas)),
                           .package = "v1",
                           .passes = prefix == kMeta ? std::span<const Pass>(kMetaPasses) : kSharedPasses,
                           .shared_prefix = SharedPrefixes()[prefix].prefix,
                           .group = std::string(file.crd_group),
                           .name = std::string(file.name),
                           .version = "v1"});
  }

  // The shared schemas of a CRD document are dropped first rather than
  // after the reference pass: no pass reads one schema from another
  // (references are rewritten by their text), so the models come out the
  // same, without naming and rewriting schemas that are thrown away.
  static constexpr Pass kCRDPasses[] = {RemoveK8s, RemoveValidationOnlyCombinators, RenameTypes, RenameEnums,
                                        ReplaceNumberWithInt, RemoveRequired, ReferenceK8sTypesForCRDs,
                                        KeepOnlyComponents};
  for (auto& c : collected) {
    std::string group = c.Group(), kind = c.Kind();
    files.push_back(GoFile{.doc = std::move(c.spec),
                           .crd = std::move(c.crd),
                           .package = c.version,
                           .passes = kCRDPasses,
                           .group = std::move(group),
                           .name = std::move(kind),
                           .version = c.version});
  }
  collected.clear();
  QO_TRY(GenerateFiles(*out, files, workers));
  return out;
}

Result<fs::FsPtr> GoGenerator::GenerateFromOpenAPI(const ctx::Ctx&, const fs::FsPtr& input,
                                                   const SchemaRunner&) const {
  std::vector<Value> docs = QO_TRY(CollectOpenAPISpecs(*input));
  if (docs.empty()) return fs::FsPtr();
  fs::FsPtr out = QO_TRY(InitializeSchemaFS());
  std::vector<GoFile> files;

  static constexpr Pass kSharedPasses[] = {RemoveValidationOnlyCombinators, RenameTypes, RenameEnums,
                                           ReplaceNumberWithInt, RemoveRequired, ReferenceK8sTypes, AddDefaults};
  std::vector<const Value*> ptrs;
  for (const auto& d : docs) ptrs.push_back(&d);
  for (auto& [prefix, schemas] : MergeSharedSchemas(ptrs)) {
    const SharedFile& file = SharedFiles()[prefix];
    files.push_back(GoFile{.doc = NewDocument(std::move(schemas)),
                           .package = "v1",
                           .passes = kSharedPasses,
                           .shared_prefix = SharedPrefixes()[prefix].prefix,
                           .group = std::string(file.group),
                           .name = std::string(file.name),
                           .version = "v1"});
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
      std::string name = group.substr(0, group.find('.'));
      // Every group of the document gets a copy of all its schemas; the
      // copy is made by the thread that generates the group.
      files.push_back(GoFile{.source_schemas = &schemas,
                             .package = version,
                             .passes = kGroupPasses,
                             .group = std::move(group),
                             .name = std::move(name),
                             .version = version});
    }
  }
  QO_TRY(GenerateFiles(*out, files));
  return out;
}

GeneratorPtr NewGoGenerator() { return std::make_shared<GoGenerator>(); }

}  // namespace qo::schemas::golang
