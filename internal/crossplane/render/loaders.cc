/*
 * Reads the input files of a render and turns them into generic JSON objects or typed records.
 * Single objects are read whole and decoded directly; lists go through LoadList, which takes the
 * raw documents from LoadYAMLStream and hands them one by one to a decoder. LoadYAMLStream tells a
 * file from a folder, LoadYAMLStreamFromFile reads one file, and SplitYAMLDocuments cuts its text.
 * The first failure ends a load, and callers put their own phrase in front of the error they pass
 * on.
 */
#include "internal/crossplane/render/loaders.h"

#include "lib/yaml/reader.h"

namespace qo::crossplane::render {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

template <typename T>
Result<T> DecodeTyped(std::string_view yaml) {
  auto v = QO_TRY(yaml::YAMLToJSON(yaml));
  // A document that decodes to null, such as one of blank lines, is read as an object without
  // fields, so that FromJSON is given an object to fill the record from.
  if (v.is_null()) v = json::Value::object();
  return json::FromJSON<T>(v);
}

// `phrase` labels decoding errors, while reading errors get a fixed text. One bad document fails
// the whole list, so a caller does not get part of it.
template <typename T>
Result<std::vector<T>> LoadList(fs::Fs& fsys, std::string_view path, std::string_view phrase,
                                Result<T> (*decode)(std::string_view)) {
  auto docs = LoadYAMLStream(fsys, path);
  if (!docs) return Fail(Wrap(docs.error(), "cannot load YAML stream from file"));
  std::vector<T> out;
  for (const std::string& d : *docs) {
    auto obj = decode(d);
    if (!obj) return Fail(Wrap(obj.error(), phrase));
    out.push_back(std::move(*obj));
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> SplitYAMLDocuments(std::string_view text) {
  std::vector<std::string> docs;
  std::string cur;
  bool has_lines = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("---")) {
      std::string_view rest = line.substr(3);
      std::string_view trimmed = Trim(rest);
      // For "--- a: 1" `trimmed` is "a: 1" and the line is refused; for "----" it is "-", refused
      // too; for "--- # first" it starts with "#" and passes.
      if (!trimmed.empty() && trimmed.front() != '#') {
        return Fail(Errorf("invalid Yaml document separator: {}", trimmed));
      }
      // `has_lines` decides, not the separator, so two separators in a row give no empty document.
      // The text may just have been moved out of `cur`, so clear() returns it to a known state
      // before reuse.
      if (has_lines) docs.push_back(std::move(cur));
      cur.clear();
      has_lines = false;
      continue;
    }
    cur.append(line);
    cur.push_back('\n');
    has_lines = true;
  }
  if (has_lines) docs.push_back(std::move(cur));
  return docs;
}

Result<json::Value> DecodeObject(std::string_view yaml) {
  auto v = QO_TRY(yaml::YAMLToJSON(yaml));
  const json::Value* kind = v.is_object() && v.contains("kind") ? &v["kind"] : nullptr;
  if (kind == nullptr || !kind->is_string() || kind->get<std::string>().empty()) {
    std::string text = json::Marshal(v).value_or("null");
    return Fail(Errorf("Object 'Kind' is missing in '{}'", text));
  }
  return v;
}

Result<json::Value> LoadCompositeResource(fs::Fs& fsys, std::string_view path) {
  auto data = fs::ReadFile(fsys, path);
  if (!data) return Fail(Wrap(data.error(), "cannot read composite resource file"));
  auto obj = DecodeObject(*data);
  if (!obj) return Fail(Wrap(obj.error(), "cannot unmarshal composite resource YAML"));
  return obj;
}

Result<Composition> LoadComposition(fs::Fs& fsys, std::string_view path) {
  auto data = fs::ReadFile(fsys, path);
  if (!data) return Fail(Wrap(data.error(), "cannot read composition file"));
  auto comp = DecodeTyped<Composition>(*data);
  if (!comp) return Fail(Wrap(comp.error(), "cannot unmarshal composition resource YAML"));
  // Both fields must match exactly. The message leaves out the version: a v2 Composition named c2
  // gives "not a composition: Composition/c2".
  if (comp->api_version != "apiextensions.crossplane.io/v1" || comp->kind != "Composition") {
    return Fail(Errorf("not a composition: {}/{}", comp->kind, comp->metadata.name));
  }
  return comp;
}

Result<std::vector<std::string>> LoadYAMLStream(fs::Fs& fsys, std::string_view path) {
  auto file = fsys.Open(path);
  if (!file) return Fail(Wrap(file.error(), "cannot open file"));
  auto info = (*file)->Stat();
  (void)(*file)->Close();
  if (!info) return Fail(Wrap(info.error(), "cannot stat file"));
  std::vector<std::string> files;
  if (!info->IsDir()) {
    // A path given directly is read whatever its extension; the filter below applies to folder
    // entries.
    files.emplace_back(path);
  } else {
    auto entries = fsys.ReadDir(path);
    if (!entries) return Fail(Wrap(Wrap(entries.error(), "cannot read directory"), "cannot get YAML files"));
    for (const fs::FileInfo& e : *entries) {
      if (e.IsDir()) continue;
      const std::string& n = e.name;
      size_t dot = n.rfind('.');
      // The extension keeps its dot. For a file named just ".yml" the dot is at 0, so the whole
      // name is the extension and the file is taken; "c.YAML" is not, as case counts.
      std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(n).substr(dot);
      if (ext == ".yaml" || ext == ".yml") files.push_back(fs::Join(path, n));
    }
    if (files.empty()) return Fail(Errorf("no YAML files found in \"{}\" (.yaml or .yml)", path));
  }
  std::vector<std::string> docs;
  for (const std::string& f : files) {
    auto d = LoadYAMLStreamFromFile(fsys, f);
    if (!d) return Fail(Wrap(d.error(), "cannot load YAML stream from file"));
    // Files are split one at a time, so a document ends with its file even without a separator.
    for (std::string& doc : *d) docs.push_back(std::move(doc));
  }
  return docs;
}

Result<std::vector<std::string>> LoadYAMLStreamFromFile(fs::Fs& fsys, std::string_view path) {
  auto file = fsys.Open(path);
  if (!file) return Fail(Wrap(file.error(), "cannot open file"));
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    auto n = (*file)->Read(std::span<char>(buf, sizeof buf));
    if (!n) {
      (void)(*file)->Close();
      return Fail(Wrap(n.error(), "cannot parse YAML stream"));
    }
    if (*n == 0) break;
    // The whole text is gathered before splitting, because a separator line may straddle two reads
    // of 64 KiB.
    text.append(buf, *n);
  }
  (void)(*file)->Close();
  auto docs = SplitYAMLDocuments(text);
  if (!docs) return Fail(Wrap(docs.error(), "cannot parse YAML stream"));
  return docs;
}

Result<std::vector<Secret>> LoadCredentials(fs::Fs& fsys, std::string_view path) {
  return LoadList<Secret>(fsys, path, "cannot parse YAML secret manifest", &DecodeTyped<Secret>);
}

Result<std::vector<json::Value>> LoadObservedResources(fs::Fs& fsys, std::string_view path) {
  return LoadList<json::Value>(fsys, path, "cannot parse YAML composed resource manifest", &DecodeObject);
}

Result<std::vector<json::Value>> LoadRequiredResources(fs::Fs& fsys, std::string_view path) {
  return LoadList<json::Value>(fsys, path, "cannot parse YAML resource manifest", &DecodeObject);
}

}  // namespace qo::crossplane::render
