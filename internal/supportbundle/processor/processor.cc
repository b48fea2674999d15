/*
 * Trims an unpacked bundle folder to its Crossplane part and blanks sensitive payloads, working
 * directly on the files under the given root. The filter reads the CRD list first, because the
 * names it keeps decide which custom resource files survive, and prunes the surrounding folders
 * afterwards. The redaction steps find their files below cluster-resources, parse them, change the
 * JSON tree in memory and write it back. The steps share no state except the folder tree. A
 * missing input folder counts as success, while the first real failure ends a step and leaves the
 * changes made before it on disk.
 */
#include "internal/supportbundle/processor/processor.h"

#include <fmt/format.h>

#include "lib/fs/fs.h"
#include "lib/gofmt/quote.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/yaml/reader.h"

namespace qo::supportbundle::processor {

namespace {

// Base names of files and folders in custom-resources, in the form plural.group, without an
// extension.
constexpr std::string_view kEnvironmentConfigs = "environmentconfigs.apiextensions.crossplane.io";
constexpr std::string_view kObjects = "objects.kubernetes.crossplane.io";

std::string Q(std::string_view s) { return gofmt::Quote(s); }

// Lstat does not follow links, so a dangling link exists too. Every path returns a value and never
// an error. An unclear failure counts as existing so that the caller goes on to the read, which
// then reports the cause, instead of passing over a file that may need redaction.
Result<bool> Exists(const std::string& path) {
  auto osfs = fs::NewOsFs();
  auto info = osfs->Lstat(path);
  if (info) return true;
  if (Is(info.error(), fs::kNotExist)) return false;
  return true;  // any other failure counts as existing
}

// An empty result tells the redaction steps that the bundle has nothing for them, and they turn it
// into Ok.
std::optional<std::string> ClusterResourcesDir(const std::string& root) {
  std::string c = fs::Join(root, kClusterResources);
  auto e = Exists(c);
  if (e && !*e) return std::nullopt;
  return c;
}

// The two phrases open the error text and the quoted path follows, so each caller keeps its own
// wording: "failed to write redacted file" plus the path plus the cause.
Status WriteJSON(const std::string& path, const json::Value& v, bool indent, std::string_view marshal_phrase,
                 std::string_view write_phrase) {
  auto text = indent ? json::MarshalIndent(v, "", "  ") : json::Marshal(v);
  if (!text) return Fail(Wrap(text.error(), fmt::format("{} {}", marshal_phrase, Q(path))));
  auto osfs = fs::NewOsFs();
  if (auto st = fs::WriteFileAtomic(*osfs, path, *text, 0600); !st)
    return Fail(Wrap(st.error(), fmt::format("{} {}", write_phrase, Q(path))));
  return Ok();
}

// kubectl apply stores a copy of the whole object in this annotation, so blanking data alone would
// leave the same values readable there. Other annotations stay, and an annotations object that
// becomes empty stays as {}.
void DropLastApplied(json::Value& obj) {
  // The checks come before the lookups because operator[] on a mutable object adds a missing key
  // as null, which would then show up in the rewritten file.
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].is_object()) return;
  json::Value& meta = obj["metadata"];
  if (!meta.contains("annotations") || !meta["annotations"].is_object()) return;
  meta["annotations"].erase(std::string(kLastApplied));
}

// Follows the keys down and returns a pointer into `obj`, so writes through it change the tree
// itself. The result is null when a key is absent, when a step on the way is not an object, or
// when the final value is not one. With {"spec": "x"} and the path spec, forProvider, the second
// step stops because "x" has no members.
json::Value* Mapping(json::Value& obj, std::initializer_list<const char*> path) {
  json::Value* v = &obj;
  for (const char* p : path) {
    if (!v->is_object() || !v->contains(p)) return nullptr;
    v = &(*v)[p];
  }
  return v->is_object() ? v : nullptr;
}

// The desired manifest alone decides: if it is absent or its kind is not exactly "Secret", the
// object stays untouched, annotations included. Otherwise data and stringData are set to {} even
// where they were absent.
void RedactObjectSecrets(json::Value& obj) {
  json::Value* manifest = Mapping(obj, {"spec", "forProvider", "manifest"});
  if (!manifest) return;
  if (!(*manifest).contains("kind") || (*manifest)["kind"] != "Secret") return;
  (*manifest)["data"] = json::Value::object();
  (*manifest)["stringData"] = json::Value::object();
  DropLastApplied(*manifest);
  // The observed manifest repeats what the cluster holds, so it carries the same values. An object
  // without status simply has nothing here to blank.
  if (json::Value* observed = Mapping(obj, {"status", "atProvider", "manifest"})) {
    (*observed)["data"] = json::Value::object();
    (*observed)["stringData"] = json::Value::object();
    DropLastApplied(*observed);
  }
  // The outer object's annotation can embed the whole spec, and with it the Secret manifest
  // blanked above.
  DropLastApplied(obj);
}

// List items are handed over unchecked, so one that is not an object is left alone. data becomes
// {} even if it was absent.
void RedactEnvironmentConfig(json::Value& obj) {
  if (!obj.is_object()) return;
  obj["data"] = json::Value::object();
  DropLastApplied(obj);
}

// Runs `fn` on base.json and base.yaml in `dir` and on every file of the
// folder `dir/base` (the namespaced form).
Status RedactFilesInDir(const std::string& dir, std::string_view base,
                        const std::function<Status(const std::string&)>& fn) {
  auto e = Exists(dir);
  if (e && !*e) return Ok();
  for (const char* ext : {".json", ".yaml"}) {
    std::string p = fs::Join(dir, std::string(base) + ext);
    if (auto x = Exists(p); x && *x) QO_TRY(fn(p));
  }
  std::string sub = fs::Join(dir, base);
  auto osfs = fs::NewOsFs();
  auto isdir = fs::DirExists(*osfs, sub);
  if (!isdir || !*isdir) return Ok();
  auto entries = osfs->ReadDir(sub);
  if (!entries) return Fail(Wrap(entries.error(), fmt::format("failed to read directory {}", Q(sub))));
  // The listing was taken before the loop, so files that `fn` creates are not visited in the same
  // run. The first failure ends the loop, with earlier files already rewritten.
  for (const auto& entry : *entries) {
    if (!entry.IsRegular()) continue;
    if (entry.name.ends_with(".json") || entry.name.ends_with(".yaml")) QO_TRY(fn(fs::Join(sub, entry.name)));
  }
  return Ok();
}

// `dir` selects recursive removal and also the word used in the error text.
Status RemovePath(const std::string& path, bool dir) {
  auto osfs = fs::NewOsFs();
  auto st = dir ? osfs->RemoveAll(path) : osfs->Remove(path);
  if (!st) return Fail(Wrap(st.error(), fmt::format("failed to remove {} {}", dir ? "directory" : "file", Q(path))));
  return Ok();
}

// Rewrites the list with the kept CRDs in their old order and returns their names for
// FilterCustomResources. Without the list file the set is empty, so no custom resource file can
// match it.
Result<std::set<std::string>> FilterCRDList(const std::string& path) {
  std::set<std::string> kept;
  auto e = Exists(path);
  if (e && !*e) return kept;
  auto osfs = fs::NewOsFs();
  auto text = fs::ReadFile(*osfs, path);
  if (!text) return Fail(Wrap(text.error(), fmt::format("failed to read CRD file {}", Q(path))));
  auto list = json::Parse(*text);
  // An object without items passes and is written back with an empty array; items of another type
  // are an error.
  if (!list || !list->is_object() || (list->contains("items") && !(*list)["items"].is_array()))
    return Fail(Wrap(list ? New("not a CustomResourceDefinitionList") : list.error(),
                     fmt::format("failed to unmarshal CRD list from {}", Q(path))));
  json::Value items = json::Value::array();
  // value() yields a copy of items, or an empty array if there is none, so the loop does not
  // depend on `list`, whose items are replaced afterwards.
  for (auto& crd : list->value("items", json::Value::array())) {
    if (!IsCrossplaneCRD(crd)) continue;
    // Returns the string at the end of the path, or "" when a step is missing or the value is not
    // a string.
    auto str = [&](std::initializer_list<const char*> p) {
      const json::Value* v = &crd;
      for (const char* k : p) {
        if (!v->is_object() || !v->contains(k)) return std::string();
        v = &(*v)[k];
      }
      return v->is_string() ? v->get<std::string>() : std::string();
    };
    kept.insert(str({"metadata", "name"}));
    // The resource files are named plural.group: "providers" and "pkg.crossplane.io" give
    // "providers.pkg.crossplane.io". This normally equals metadata.name, and the set absorbs the
    // duplicate.
    if (!str({"spec", "names", "plural"}).empty() && !str({"spec", "group"}).empty())
      kept.insert(str({"spec", "names", "plural"}) + "." + str({"spec", "group"}));
    items.push_back(crd);
  }
  (*list)["items"] = items;
  QO_TRY(WriteJSON(path, *list, false, "failed to marshal filtered CRDs", "failed to write filtered CRD file"));
  return kept;
}

Status FilterCustomResources(const std::string& dir, const std::set<std::string>& kept) {
  auto e = Exists(dir);
  if (e && !*e) return Ok();
  auto osfs = fs::NewOsFs();
  auto entries = osfs->ReadDir(dir);
  if (!entries) return Fail(Wrap(entries.error(), fmt::format("failed to read custom-resources directory {}", Q(dir))));
  for (const auto& entry : *entries) {
    // Only files directly in the folder are compared with `kept`; subfolders are passed over.
    if (entry.IsDir()) continue;
    // Both words may stand anywhere in the name, as in "x-custom-resource-error.json".
    if (entry.name.find("custom-resource") != std::string::npos && entry.name.find("error") != std::string::npos)
      continue;
    // The last dot is the one to cut at, since the names contain dots themselves:
    // "providers.pkg.crossplane.io.json" must give "providers.pkg.crossplane.io" and not
    // "providers".
    auto dot = entry.name.rfind('.');
    std::string base = dot == std::string::npos ? entry.name : entry.name.substr(0, dot);
    if (kept.contains(base)) continue;
    std::string p = fs::Join(dir, entry.name);
    if (auto st = osfs->Remove(p); !st)
      return Fail(Wrap(st.error(), fmt::format("failed to remove non-Crossplane resource file {}", Q(p))));
  }
  return Ok();
}

// Compares exact entry names directly in `dir`. Names in `keep` need not exist. With
// `folders_only` an unlisted entry that is not a folder stays; without it, unlisted files and
// folders both go.
Status KeepOnly(const std::string& dir, const std::set<std::string>& keep, bool folders_only,
                std::string_view read_phrase) {
  auto osfs = fs::NewOsFs();
  auto entries = osfs->ReadDir(dir);
  if (!entries) return Fail(Wrap(entries.error(), fmt::format("{} {}", read_phrase, Q(dir))));
  for (const auto& entry : *entries) {
    if (keep.contains(entry.name)) continue;
    if (folders_only && !entry.IsDir()) continue;
    QO_TRY(RemovePath(fs::Join(dir, entry.name), entry.IsDir()));
  }
  return Ok();
}

}  // namespace

// One of two tests is enough: the group suffix or a category. The suffix includes its leading dot,
// so "pkg.crossplane.io" passes and a bare "crossplane.io" does not. Categories must match in
// full, so "composite" fails.
bool IsCrossplaneCRD(const json::Value& crd) {
  if (!crd.is_object() || !crd.contains("spec") || !crd["spec"].is_object()) return false;
  const json::Value& spec = crd["spec"];
  if (spec.contains("group") && spec["group"].is_string()) {
    const std::string& g = spec["group"].get_ref<const std::string&>();
    if (g.ends_with(".crossplane.io") || g.ends_with(".morvane.io")) return true;
  }
  if (spec.contains("names") && spec["names"].is_object() && spec["names"].contains("categories") &&
      spec["names"]["categories"].is_array())
    for (const auto& c : spec["names"]["categories"])
      if (c == "composites" || c == "crossplane" || c == "managed") return true;
  return false;
}

// The order matters: the CRD list yields the set that the second stage needs, and pruning follows
// once both have been handled. Each stage adds its own prefix to an error.
Status FilterCrossplaneResources(const ctx::Ctx&, const std::string& root) {
  std::string c = fs::Join(root, kClusterResources);
  auto e = Exists(c);
  if (e && !*e) return Ok();
  auto kept = FilterCRDList(fs::Join(c, kCRDsFile));
  if (!kept) return Fail(Wrap(kept.error(), "failed to filter CRDs"));
  if (auto st = FilterCustomResources(fs::Join(c, kCustomResources), *kept); !st)
    return Fail(Wrap(st.error(), "failed to filter custom resources"));
  if (auto st = KeepOnly(c, {std::string(kCRDsFile), std::string(kCustomResources), "namespaces.json", "resources.json"},
                         false, "failed to read cluster-resources directory");
      !st)
    return Fail(Wrap(st.error(), "failed to remove non-Crossplane cluster resources"));
  // With folders_only set, a loose file at the root stays, while a folder such as logs goes with
  // all its contents.
  if (auto st = KeepOnly(root, {std::string(kClusterResources), "execution-data", "cluster-info"}, true,
                         "failed to read bundle root");
      !st)
    return Fail(Wrap(st.error(), "failed to remove non-essential bundle directories"));
  return Ok();
}

Status RedactConfigMaps(const ctx::Ctx&, const std::string& root) {
  auto c = ClusterResourcesDir(root);
  if (!c) return Ok();
  std::string dir = fs::Join(*c, "configmaps");
  auto e = Exists(dir);
  if (e && !*e) return Ok();
  auto osfs = fs::NewOsFs();
  return fs::Walk(*osfs, dir, [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
    // The walk's own error is tested before `info` is dereferenced.
    if (err) return Fail(*err);
    if (info->IsDir() || !info->name.ends_with(".json")) return Ok();
    auto text = fs::ReadFile(*osfs, path);
    if (!text) return Fail(Wrap(text.error(), fmt::format("failed to read file {}", Q(path))));
    auto list = json::Parse(*text);
    if (!list || !list->is_object() || (list->contains("items") && !(*list)["items"].is_array()))
      return Fail(Wrap(list ? New("not a ConfigMapList") : list.error(),
                       fmt::format("failed to unmarshal ConfigMap list from {}", Q(path))));
    if (list->contains("items"))
      for (auto& item : (*list)["items"]) {
        // erase by key throws on a value that is not an object, so such items are skipped.
        if (!item.is_object()) continue;
        // The keys disappear altogether here, unlike the other redactions, which leave an empty
        // object.
        item.erase("data");
        item.erase("binaryData");
        DropLastApplied(item);
      }
    return WriteJSON(path, *list, true, "failed to marshal redacted data for", "failed to write redacted file");
  });
}

// One YAML reader serves both formats, as JSON text reads as YAML. Messages quote the cleaned
// path.
Status RedactYAMLOrJSONFile(const std::string& given, const std::function<void(json::Value&)>& transform) {
  std::string path = fs::Clean(given);
  auto osfs = fs::NewOsFs();
  auto text = fs::ReadFile(*osfs, path);
  if (!text) return Fail(Wrap(text.error(), fmt::format("failed to read file {}", Q(path))));
  auto parsed = yaml::YAMLToJSON(*text);
  // A bare list, or a List object whose items are the list.
  json::Value* items = nullptr;
  // A document that holds null becomes an empty list and is written as [].
  if (parsed && parsed->is_null()) parsed = json::Value::array();
  // `items` points into `parsed`, so what `transform` changes is part of the tree marshalled
  // below, and a wrapping List object keeps its other members.
  if (parsed && parsed->is_array()) items = &*parsed;
  if (parsed && parsed->is_object() && parsed->contains("items") && (*parsed)["items"].is_array())
    items = &(*parsed)["items"];
  if (!items)
    return Fail(Wrap(parsed ? New("not a list of objects") : parsed.error(),
                     fmt::format("failed to unmarshal supportbundle data from {}", Q(path))));
  for (auto& obj : *items) transform(obj);
  auto out = json::MarshalIndent(*parsed, "", "  ");
  if (!out) return Fail(Wrap(out.error(), fmt::format("failed to marshal redacted data for {}", Q(path))));
  std::string target = path;
  // Only a dot in the last path element starts an extension. "/a/x.yaml" gives "/a/x.json",
  // whereas in "/a.b/list" a slash follows the dot, so nothing is cut and the result is
  // "/a.b/list.json".
  auto dot = target.rfind('.');
  if (dot != std::string::npos && target.find('/', dot) == std::string::npos) target.resize(dot);
  target += ".json";
  // The redacted file is in place before the old one goes.
  if (auto st = fs::WriteFileAtomic(*osfs, target, *out, 0600); !st)
    return Fail(Wrap(st.error(), fmt::format("failed to write redacted file {}", Q(target))));
  // For a ".json" input both paths are equal and the write has already replaced the file; removing
  // it would delete the result.
  if (target != path) {
    if (auto st = osfs->Remove(path); !st)
      return Fail(Wrap(st.error(), fmt::format("failed to remove old file {}", Q(path))));
  }
  return Ok();
}

Status RedactEnvironmentConfigs(const ctx::Ctx&, const std::string& root) {
  auto c = ClusterResourcesDir(root);
  if (!c) return Ok();
  return RedactFilesInDir(fs::Join(*c, kCustomResources), kEnvironmentConfigs,
                          [](const std::string& p) { return RedactYAMLOrJSONFile(p, RedactEnvironmentConfig); });
}

Status RedactProviderKubernetesObjects(const ctx::Ctx&, const std::string& root) {
  auto c = ClusterResourcesDir(root);
  if (!c) return Ok();
  return RedactFilesInDir(fs::Join(*c, kCustomResources), kObjects,
                          [](const std::string& p) { return RedactYAMLOrJSONFile(p, RedactObjectSecrets); });
}

}  // namespace qo::supportbundle::processor
