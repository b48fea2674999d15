/*
 * Turns manifest files into decoded objects, each paired with its YAML encoding. Placeholders are
 * filled in the raw text before decoding, so a data value becomes part of the YAML or JSON that is
 * then parsed. Every file is read and filled before the first one is decoded, and the caller's
 * vector is assigned only after the last object has passed. A failure on the way therefore yields
 * no partial list, though the case folder has been emptied by then.
 */
#include "internal/tavlin/preparer.h"

#include <filesystem>
#include <random>
#include <sstream>

#include "internal/tavlin/log.h"
#include "lib/fs/fs.h"
#include "lib/yaml/marshal.h"
#include "lib/yaml/reader.h"

namespace qo::tavlin {
namespace {

constexpr std::string_view kRandomNameKey = "RFC1123Subdomain";

std::string RandomName() {
  // Seeded once, on the first call; later calls go on drawing from the same sequence.
  static std::mt19937_64 rng{std::random_device{}()};
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  std::string out = "op-";
  for (int i = 0; i < 8; ++i) out.push_back(kChars[pick(rng)]);
  return out;
}

// Every "${PREFIX.NAME}" in `text`, left to right, with NAME as short as
// possible: (whole placeholder, NAME).
std::vector<std::pair<std::string, std::string>> Placeholders(std::string_view text, std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string open = "${" + std::string(prefix) + ".";
  size_t pos = 0;
  // For prefix "data" and text "${data.zone}", the opening is 7 characters long and the brace is
  // found at 11, so NAME is the 4 characters from 7, "zone". Repeated placeholders are listed once
  // per occurrence, which the random pass of FillPlaceholders relies on.
  while ((pos = text.find(open, pos)) != std::string_view::npos) {
    size_t close = text.find('}', pos + open.size());
    // With no closing brace from here on, later openings cannot be complete either.
    if (close == std::string_view::npos) break;
    // A placeholder may not span lines. Moving on by one character, not past the brace, still
    // finds a complete one on a later line: "${data.a", a line break and "${data.b}" give only
    // "b".
    if (text.substr(pos, close - pos).find('\n') != std::string_view::npos) {
      ++pos;
      continue;
    }
    out.emplace_back(std::string(text.substr(pos, close + 1 - pos)),
                     std::string(text.substr(pos + open.size(), close - pos - open.size())));
    pos = close + 1;
  }
  return out;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Stepping over the inserted text keeps a value that contains `from` from being replaced again
    // without end.
    pos += to.size();
  }
}

Result<std::map<std::string, std::string>> DataMap(const std::string& path) {
  std::map<std::string, std::string> data;
  // No path means no data: the map is empty and data placeholders stay as written.
  if (path.empty()) return data;
  auto text = fs::ReadFile(*fs::NewOsFs(), path);
  if (!text) return Fail(Wrap(text.error(), "cannot read data source file"));
  auto doc = yaml::YAMLToJSON(*text);
  if (!doc) return Fail(Wrap(doc.error(), "cannot prepare data source map"));
  // A file that decodes to null counts as an empty map, not as an error.
  if (doc->is_null()) return data;
  if (!doc->is_object()) return Fail(Wrap(New("the data source is not a map"), "cannot prepare data source map"));
  for (const auto& [k, v] : doc->items()) {
    // Numbers and booleans are refused, not converted: "count: 3" fails, while a quoted "3" is
    // accepted.
    if (!v.is_string()) {
      return Fail(Wrap(Errorf("the value of {} is not a text", k), "cannot prepare data source map"));
    }
    data[k] = v.get<std::string>();
  }
  return data;
}

// The documents of a YAML stream, or of a stream of JSON values when the
// text starts as JSON does.
Result<std::vector<json::Value>> DecodeStream(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  // Only a leading brace selects JSON; blank text and everything else goes to the YAML decoder.
  if (first == std::string::npos || text[first] != '{') return yaml::YAMLStreamToJSON(text);
  std::vector<json::Value> out;
  std::istringstream in(text);
  while (true) {
    in >> std::ws;
    // White space is skipped before this check, so a line break after the last value is not taken
    // for the start of another one.
    if (in.peek() == std::char_traits<char>::eof()) break;
    try {
      json::Value v;
      in >> v;
      out.push_back(std::move(v));
    } catch (const std::exception& e) {
      // A parse exception becomes an error value here, since the callers expect failures as
      // results.
      return Fail(New(e.what()));
    }
  }
  return out;
}

}  // namespace

std::string FillPlaceholders(std::string text, const std::map<std::string, std::string>& data) {
  // The list is made before the first replacement and owns its texts, so `text` can change inside
  // the loop. Names without a data entry are left verbatim.
  for (const auto& [whole, name] : Placeholders(text, "data")) {
    auto it = data.find(name);
    if (it != data.end()) ReplaceAll(text, whole, it->second);
  }
  // The text is scanned again here, so random placeholders that arrived inside data values are
  // found too.
  for (const auto& [whole, name] : Placeholders(text, "Rand")) {
    if (name != kRandomNameKey) continue;
    // Only the first one still present is replaced. Two occurrences give two list entries, and
    // each entry fills the next one with a new name; ReplaceAll would give both the same name.
    size_t pos = text.find(whole);
    if (pos != std::string::npos) text.replace(pos, whole.size(), RandomName());
  }
  return text;
}

std::map<std::string, std::string> AnnotationsOf(const json::Value& object) {
  std::map<std::string, std::string> out;
  if (!object.is_object()) return out;
  auto md = object.find("metadata");
  if (md == object.end() || !md->is_object()) return out;
  auto an = md->find("annotations");
  if (an == md->end() || !an->is_object()) return out;
  // One value of another type discards the texts already gathered: {a: "x", b: 1} gives an empty
  // map, and the manual-intervention check then finds nothing.
  for (const auto& [k, v] : an->items()) {
    if (v.is_null()) out[k] = "";
    else if (v.is_string()) out[k] = v.get<std::string>();
    else return {};
  }
  return out;
}

kube::GroupVersionKind GVKOf(const json::Value& object) {
  kube::GroupVersionKind gvk;
  if (!object.is_object()) return gvk;
  // A missing apiVersion or kind reads as empty text.
  auto gv = kube::GroupVersion::Parse(object.value("apiVersion", ""));
  gvk.group = gv.group;
  gvk.version = gv.version;
  gvk.kind = object.value("kind", "");
  return gvk;
}

Preparer NewPreparer(std::vector<std::string> paths, const std::vector<PreparerOption>& options) {
  Preparer p;
  p.test_file_paths = std::move(paths);
  std::error_code ec;
  p.test_directory = std::filesystem::temp_directory_path(ec).string();
  if (ec || p.test_directory.empty()) p.test_directory = "/tmp";
  // Options run after the defaults are set, so they can override them.
  for (const auto& o : options) o(p);
  return p;
}

PreparerOption WithDataSource(std::string path) {
  return [path = std::move(path)](Preparer& p) { p.data_source_path = path; };
}

PreparerOption WithTestDirectory(std::string dir) {
  return [dir = std::move(dir)](Preparer& p) { p.test_directory = dir; };
}

Result<std::vector<Manifest>> Preparer::PrepareManifests() {
  std::vector<Manifest> out;
  QO_TRY(PrepareManifestsInto(out));
  return out;
}

Status Preparer::PrepareManifestsInto(std::vector<Manifest>& out) {
  auto os = fs::NewOsFs();
  std::string case_dir = fs::Join(test_directory, "case");
  // The folder is emptied before any input is read, so step files of an earlier run are gone even
  // when preparing fails.
  if (Status s = os->RemoveAll(case_dir); !s) return Fail(Wrapf(s.error(), "cannot clean directory {}", case_dir));
  if (Status s = os->MkdirAll(case_dir, 0700); !s) return Fail(Wrapf(s.error(), "cannot create directory {}", case_dir));

  std::vector<std::pair<std::string, std::string>> injected;
  {
    auto data = DataMap(data_source_path);
    if (!data) return Fail(Wrap(data.error(), "cannot inject variables"));
    for (const auto& path : test_file_paths) {
      // The cleaned path is used only for reading; the Manifest keeps the caller's spelling.
      auto text = fs::ReadFile(*os, fs::Clean(path));
      if (!text) return Fail(Wrap(Wrapf(text.error(), "cannot read {}", path), "cannot inject variables"));
      injected.emplace_back(path, FillPlaceholders(std::move(*text), *data));
    }
  }

  std::vector<Manifest> manifests;
  for (const auto& [path, text] : injected) {
    auto docs = DecodeStream(text);
    if (!docs) return Fail(Wrap(docs.error(), "cannot decode manifest"));
    for (auto& doc : *docs) {
      // Consecutive "---" markers can yield null documents, which are skipped like empty objects.
      if (doc.is_null() || (doc.is_object() && doc.empty())) continue;
      if (!doc.is_object()) return Fail(Wrap(New("a document is not an object"), "cannot decode manifest"));
      if (!doc.contains("kind") || !doc["kind"].is_string() || doc["kind"].get<std::string>().empty()) {
        return Fail(Wrap(New("Object 'Kind' is missing in '" + doc.dump() + "'"), "cannot decode manifest"));
      }
      auto annotations = AnnotationsOf(doc);
      std::string name;
      if (doc.contains("metadata") && doc["metadata"].is_object()) name = doc["metadata"].value("name", "");
      // The presence of the annotation decides, so an empty value drops the object as well.
      if (auto it = annotations.find(std::string(kManualInterventionAnnotation)); it != annotations.end()) {
        Logf("Skipping {} with name {} since it requires the following manual intervention: {}",
             GVKOf(doc).String(), name, it->second);
        continue;
      }
      auto encoded = yaml::Marshal(doc);
      if (!encoded) return Fail(Wrap(encoded.error(), "cannot marshal manifest for \"" + GVKOf(doc).kind + "/" + name + "\""));
      // `doc` is moved from here, so this has to stay its last use.
      manifests.push_back({path, std::move(doc), std::move(*encoded)});
    }
  }
  out = std::move(manifests);
  return Ok();
}

}  // namespace qo::tavlin
