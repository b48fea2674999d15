/*
 * Turns paths and standard input into a list of objects, finds the resource that serves each, and
 * applies them in the order read. One vector of `ChangeObject` runs through the three steps:
 * reading fills the object and its source, mapping adds the resource and namespace, and applying
 * relies on both, so the steps must run in that order. Each step ends at its first error.
 */
#include "internal/simulation/changeset.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/gofmt/quote.h"
#include "lib/json/write.h"
#include "lib/yaml/reader.h"

namespace qo::simulation {

namespace {

// Case-sensitive, and asked only for files found in a folder: a file named directly in `paths` is
// read whatever its extension.
bool Recognized(std::string_view name) {
  return name.ends_with(".json") || name.ends_with(".yaml") || name.ends_with(".yml");
}

// The files of a folder in name order, sub-folders' files too when
// recursive.
Status CollectFiles(fs::Fs& fsys, const std::string& dir, bool recursive, std::vector<std::string>& out) {
  std::vector<fs::FileInfo> entries = QO_TRY(fsys.ReadDir(dir));
  // Sorting fixes the order in which objects are later applied. A sub-folder's files come at the
  // place of its name: a.yaml, b/x.yaml, c.yaml.
  std::ranges::sort(entries, {}, &fs::FileInfo::name);
  for (const auto& e : entries) {
    std::string path = fs::Join(dir, e.name);
    if (e.IsDir()) {
      if (recursive) QO_TRY(CollectFiles(fsys, path, recursive, out));
      continue;
    }
    if (Recognized(e.name)) out.push_back(std::move(path));
  }
  return Ok();
}

// Appends the objects of one document, list kinds flattened.
Status AddDocument(json::Value doc, const std::string& source, std::vector<ChangeObject>& out) {
  // An empty document in a stream, such as one between two "---" lines, is skipped without an
  // error.
  if (doc.is_null()) return Ok();
  if (!doc.is_object()) return Fail(Errorf("error parsing {}: a document is no object", source));
  auto items = doc.find("items");
  std::string kind = kube::NestedString(doc, {"kind"});
  // Both signs are needed: a kind ending in "List" without an `items` array is kept as an ordinary
  // object. Items go through the same checks, so nested lists flatten too and an item without a
  // kind fails.
  if (kind.ends_with("List") && items != doc.end() && items->is_array()) {
    for (auto& item : *items) QO_TRY(AddDocument(std::move(item), source, out));
    return Ok();
  }
  if (kind.empty()) return Fail(Errorf("error parsing {}: Object 'Kind' is missing", source));
  if (kube::NestedString(doc, {"apiVersion"}).empty()) {
    return Fail(Errorf("error parsing {}: Object 'apiVersion' is missing", source));
  }
  out.push_back({std::move(doc), source, {}, {}});
  return Ok();
}

Status AddText(std::string_view text, const std::string& source, std::vector<ChangeObject>& out) {
  auto docs = yaml::YAMLStreamToJSON(text);
  if (!docs) return Fail(Wrapf(docs.error(), "error parsing {}", source));
  for (auto& d : *docs) QO_TRY(AddDocument(json::Value(std::move(d)), source, out));
  return Ok();
}

}  // namespace

Result<std::vector<ChangeObject>> ReadChangeset(fs::Fs& fsys, const std::vector<std::string>& paths, bool recursive,
                                                const std::function<Result<std::string>()>& read_stdin) {
  std::vector<ChangeObject> out;
  for (const auto& path : paths) {
    // Counted per path, so objects from one path do not hide another that yields none.
    size_t before = out.size();
    if (path == "-") {
      std::string text = QO_TRY(read_stdin());
      QO_TRY(AddText(text, "STDIN", out));
    } else {
      fs::FileInfo info = QO_TRY(fsys.Stat(path));
      if (info.IsDir()) {
        std::vector<std::string> files;
        QO_TRY(CollectFiles(fsys, path, recursive, files));
        // Differs from the check at the end of the loop: here no file has a known extension, there
        // files were read but held no object.
        if (files.empty()) {
          return Fail(Errorf("error reading [{}]: recognized file extensions are [.json .yaml .yml]", path));
        }
        for (const auto& f : files) {
          std::string text = QO_TRY(fs::ReadFile(fsys, f));
          QO_TRY(AddText(text, f, out));
        }
      } else {
        std::string text = QO_TRY(fs::ReadFile(fsys, path));
        QO_TRY(AddText(text, path, out));
      }
    }
    if (out.size() == before) return Fail(Errorf("no objects passed to apply from {}", path == "-" ? "STDIN" : path));
  }
  return out;
}

Result<std::vector<ChangeObject>> MapChangeset(const ctx::Ctx& ctx, kube::RESTMapper& mapper,
                                               std::vector<ChangeObject> objects) {
  for (auto& o : objects) {
    kube::GroupVersionKind gvk = kube::GVKOf(o.object);
    std::string name = kube::NestedString(o.object, {"metadata", "name"});
    std::string own_ns = kube::NestedString(o.object, {"metadata", "namespace"});
    auto mapping = mapper.MappingFor(ctx, {gvk.group, gvk.kind}, {gvk.version});
    if (!mapping) {
      return Fail(Wrapf(mapping.error(), "resource mapping not found for name: {} namespace: {} from {}",
                        gofmt::Quote(name), gofmt::Quote(own_ns), gofmt::Quote(o.source)));
    }
    o.mapping = *mapping;
    // A cluster-scoped object gets "" even when its metadata names a namespace; a namespaced one
    // without a name for it gets "default".
    o.ns = mapping->namespaced ? (own_ns.empty() ? "default" : own_ns) : "";
  }
  return objects;
}

Status ApplyChangeset(const ctx::Ctx& ctx, const kube::Client& client, std::vector<ChangeObject>& objects) {
  for (auto& o : objects) {
    std::string name = kube::NestedString(o.object, {"metadata", "name"});
    // Under server-side apply, `force` takes over fields that another manager owns instead of
    // failing with a conflict, and "Strict" makes the server reject unknown or duplicate fields.
    auto applied = client.Apply(ctx, o.mapping.gvr, o.ns, o.object,
                                {.field_manager = "qo-cli", .force = true, .field_validation = "Strict"});
    if (!applied) {
      const auto& gvr = o.mapping.gvr;
      std::string resource = fmt::format("{}, Resource={}", kube::GroupVersion{gvr.group, gvr.version}.String(),
                                         gvr.resource);
      if (gvr.group.empty()) resource = "/" + resource;
      std::string description =
          fmt::format("Resource: {}, GroupVersionKind: {}, Name: {}, Namespace: {}", gofmt::Quote(resource),
                      gofmt::Quote(o.mapping.gvk.String()), gofmt::Quote(name), gofmt::Quote(o.ns));
      return Fail(Wrapf(applied.error(), "unable to apply object [{}]", description));
    }
    // Replaces what was sent with the server's answer. After a failure, earlier entries hold
    // answers while the failed one and those behind it are unchanged.
    o.object = std::move(*applied);
  }
  return Ok();
}

}  // namespace qo::simulation
