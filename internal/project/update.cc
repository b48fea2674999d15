#include "internal/project/update.h"

#include <algorithm>
#include <optional>

#include "lib/yaml/marshal.h"
#include "lib/yaml/reader.h"

namespace qo::internal_project {

namespace {

constexpr fs::FileMode kProjectFileMode = 0644;

// ---------------------------------------------------------------------------
// Changing the dependency lists of a project file in place.
//
// A change that touches nothing but `spec.dependsOn` and
// `spec.apiDependencies` is made as edits of the file's text: changed
// entries are written anew where they stand, new ones are appended in the
// list's own indentation, and every other byte (comments, key order,
// quoting, keys the model does not know) stays.

constexpr std::string_view kListKeys[] = {"dependsOn", "apiDependencies"};

struct Edit {
  size_t begin = 0;
  size_t end = 0;
  std::string text;
};

std::string ApplyTextEdits(std::string_view text, std::vector<Edit> edits) {
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::string out;
  size_t at = 0;
  for (const Edit& e : edits) {
    out.append(text.substr(at, e.begin - at));
    out.append(e.text);
    at = e.end;
  }
  out.append(text.substr(at));
  return out;
}

// Just after the last character of `n` itself: block collections end where
// their last value ends, not where the next token starts.
size_t ContentEnd(const yaml::Node& n) {
  if ((n.kind == yaml::NodeKind::kMapping || n.kind == yaml::NodeKind::kSequence) && !n.flow && !n.children.empty()) {
    return ContentEnd(n.children.back());
  }
  return n.end.offset;
}

// The start of the line after the one on which `end` lies (the end of the
// text when that line is the last); `end` itself when it starts a line.
size_t NextLine(std::string_view text, size_t end) {
  if (end > 0 && end <= text.size() && text[end - 1] == '\n') return end;
  size_t nl = text.find('\n', end);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

// `item` as the lines of a block sequence item whose content starts at
// column `content`. The first line has no indentation (it follows "- ");
// no line break at the end.
Result<std::string> ItemLines(const json::Value& item, size_t content) {
  std::string yaml = QO_TRY(yaml::Marshal(item));
  std::string out;
  size_t at = 0;
  bool first = true;
  while (at < yaml.size()) {
    size_t nl = yaml.find('\n', at);
    if (nl == std::string::npos) nl = yaml.size();
    std::string_view line = std::string_view(yaml).substr(at, nl - at);
    if (!first) out += '\n';
    if (!first && !line.empty()) out.append(content, ' ');
    out.append(line);
    first = false;
    at = nl + 1;
  }
  return out;
}

// The items as a block sequence with "-" at column `dash`, each line ended.
Result<std::string> BlockItems(const std::vector<const json::Value*>& items, size_t dash) {
  std::string out;
  for (const json::Value* item : items) {
    out.append(dash, ' ');
    out += "- ";
    out += QO_TRY(ItemLines(*item, dash + 2));
    out += '\n';
  }
  return out;
}

const json::Value* ListIn(const json::Value& doc, std::string_view key) {
  auto spec = doc.find("spec");
  if (spec == doc.end() || !spec->is_object()) return nullptr;
  auto list = spec->find(key);
  return list == spec->end() || list->is_null() ? nullptr : &*list;
}

// The edits that turn the list under `key` of the block mapping `spec` from
// `before` into `after` (JSON arrays or null); nothing when the text cannot
// be changed in place (an entry went, the list is written in a form this
// does not edit).
std::optional<std::vector<Edit>> ListEdits(std::string_view text, const yaml::Node& spec, std::string_view key,
                                           const json::Value* before, const json::Value* after) {
  static const json::Value kEmpty = json::Value::array();
  const json::Value& old_items = before && before->is_array() ? *before : kEmpty;
  const json::Value& new_items = after && after->is_array() ? *after : kEmpty;
  if ((before && !before->is_array()) || (after && !after->is_array())) return std::nullopt;
  if (new_items.size() < old_items.size()) return std::nullopt;
  std::vector<Edit> edits;
  if (old_items == new_items) return edits;
  std::vector<const json::Value*> added;
  for (size_t i = old_items.size(); i < new_items.size(); ++i) added.push_back(&new_items[i]);

  const yaml::Node* key_node = nullptr;
  const yaml::Node* value = nullptr;
  for (size_t i = 0; i + 1 < spec.children.size(); i += 2) {
    const yaml::Node& k = spec.children[i];
    if (k.kind == yaml::NodeKind::kScalar && k.value == key) {
      key_node = &k;
      value = &spec.children[i + 1];
    }
  }
  auto unusable = [](const yaml::Node& n) { return n.kind == yaml::NodeKind::kAlias || !n.anchor.empty() || !n.tag.empty(); };

  if (key_node == nullptr) {
    // A new key at the end of the spec, in the column of its other keys.
    if (spec.children.empty() || !old_items.empty()) return std::nullopt;
    size_t col = spec.children.front().start.column;
    size_t at = NextLine(text, ContentEnd(spec));
    auto items = BlockItems(added, col);
    if (!items) return std::nullopt;
    std::string insert = std::string(col, ' ') + std::string(key) + ":\n" + *items;
    if (at == text.size() && !text.empty() && text.back() != '\n') insert = "\n" + insert;
    edits.push_back({at, at, std::move(insert)});
    return edits;
  }
  if (unusable(*value)) return std::nullopt;

  if (value->kind == yaml::NodeKind::kSequence && !value->flow && !value->children.empty()) {
    if (value->children.size() != old_items.size()) return std::nullopt;
    // The items' columns: of the "-" and of the content after it.
    const yaml::Node& first = value->children.front();
    size_t content = first.start.column;
    size_t at = first.start.offset;
    size_t spaces = 0;
    while (at > 0 && text[at - 1] == ' ') --at, ++spaces;
    if (at == 0 || text[at - 1] != '-' || spaces == 0 || content < spaces + 1) return std::nullopt;
    size_t dash = content - spaces - 1;
    for (size_t i = 0; i < old_items.size(); ++i) {
      if (old_items[i] == new_items[i]) continue;
      const yaml::Node& item = value->children[i];
      if (unusable(item) || item.start.column != content) return std::nullopt;
      auto lines = ItemLines(new_items[i], content);
      if (!lines) return std::nullopt;
      edits.push_back({item.start.offset, ContentEnd(item), std::move(*lines)});
    }
    if (!added.empty()) {
      std::string insert;
      for (const json::Value* item : added) {
        auto lines = ItemLines(*item, content);
        if (!lines) return std::nullopt;
        insert += std::string(dash, ' ') + "-" + std::string(spaces, ' ') + *lines + "\n";
      }
      size_t end = NextLine(text, ContentEnd(value->children.back()));
      if (end == text.size() && !text.empty() && text.back() != '\n') insert = "\n" + insert;
      edits.push_back({end, end, std::move(insert)});
    }
    return edits;
  }

  // An empty or flow list, or no value at all: the whole list is written
  // as a block sequence under its key ("-" in the key's column).
  bool empty_value = value->kind == yaml::NodeKind::kScalar && value->IsNull();
  bool flow_list = value->kind == yaml::NodeKind::kSequence && (value->flow || value->children.empty());
  if (!empty_value && !flow_list) return std::nullopt;
  if (flow_list && value->children.size() != old_items.size()) return std::nullopt;
  std::vector<const json::Value*> all;
  for (const auto& item : new_items) all.push_back(&item);
  auto items = BlockItems(all, key_node->start.column);
  if (!items) return std::nullopt;
  std::string block = "\n" + *items;
  block.pop_back();  // the line break after the value stays where it is
  if (value->start.offset < value->end.offset) {
    // The spaces between the key and its old value go too.
    size_t begin = value->start.offset;
    while (begin > key_node->end.offset && text[begin - 1] == ' ') --begin;
    edits.push_back({begin, value->end.offset, std::move(block)});
  } else {
    // Nothing written after the key: the list goes after the key's line
    // (and its comment).
    size_t nl = text.find('\n', key_node->end.offset);
    if (nl == std::string_view::npos) nl = text.size();
    edits.push_back({nl, nl, std::move(block)});
  }
  return edits;
}

// `text` (a project file of one document) with its dependency lists
// changed from those of `before` to those of `after` (both the file's
// model as JSON); nothing when anything else differs or the text cannot be
// edited in place.
std::optional<std::string> EditLists(std::string_view text, const json::Value& before, const json::Value& after) {
  json::Value rest_before = before;
  json::Value rest_after = after;
  for (json::Value* doc : {&rest_before, &rest_after}) {
    auto spec = doc->find("spec");
    if (spec == doc->end() || !spec->is_object()) continue;
    for (std::string_view key : kListKeys) spec->erase(std::string(key));
    if (spec->empty()) doc->erase("spec");
  }
  if (rest_before != rest_after) return std::nullopt;
  if (text.starts_with("\xff\xfe") || text.starts_with("\xfe\xff")) return std::nullopt;  // offsets are not bytes
  auto docs = yaml::ParseStream(text);
  if (!docs) return std::nullopt;
  const yaml::Node* root = nullptr;
  for (const yaml::Document& d : *docs) {
    if (d.root.IsNull()) continue;
    if (root != nullptr) return std::nullopt;
    root = &d.root;
  }
  if (root == nullptr || root->kind != yaml::NodeKind::kMapping || root->flow) return std::nullopt;
  const yaml::Node* spec = root->Get("spec");
  if (spec == nullptr || spec->kind != yaml::NodeKind::kMapping || spec->flow || !spec->anchor.empty() ||
      !spec->tag.empty()) {
    return std::nullopt;
  }
  std::vector<Edit> edits;
  for (std::string_view key : kListKeys) {
    auto list = ListEdits(text, *spec, key, ListIn(before, key), ListIn(after, key));
    if (!list) return std::nullopt;
    edits.insert(edits.end(), std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
  }
  return ApplyTextEdits(text, std::move(edits));
}

// The project's model as it is written for its file's version (a v1alpha1
// file through the conversions every rewrite makes).
Result<std::string> Written(const project::Versioned& read) {
  if (read.IsV1()) {
    v2alpha1::Project v2 = QO_TRY(project::ConvertToV2WithoutDefaults(*read.V1));
    v1alpha1::Project v1 = QO_TRY(project::ConvertToV1(v2));
    return yaml::Marshal(v1);
  }
  return yaml::Marshal(*read.V2);
}

// `original` with the dependency lists of the model `after` in place of
// those of `before` (both as written by the model), when that is all that
// changed and the edited text reads back as exactly `after`; else nothing.
std::optional<std::string> EditInPlace(std::string_view original, const std::string& before,
                                       const std::string& after) {
  auto before_json = yaml::YAMLToJSON(before);
  auto after_json = yaml::YAMLToJSON(after);
  if (!before_json || !after_json) return std::nullopt;
  std::optional<std::string> edited = EditLists(original, *before_json, *after_json);
  if (!edited) return std::nullopt;
  // The edited text must read as the model the change made.
  auto check = fs::NewMemMapFs();
  if (!fs::WriteFile(*check, "morvane.yaml", *edited, 0644)) return std::nullopt;
  auto reread = project::ParseVersionedForRewrite(*check, "morvane.yaml", nullptr);
  if (!reread) return std::nullopt;
  auto written = Written(*reread);
  if (!written || *written != after) return std::nullopt;
  return edited;
}

// Writes the file in place of the old one: readers see the old or the new
// content, a link stays a link, and the file keeps its permissions.
Status WriteProjectFile(fs::Fs& fsys, std::string_view path, std::string_view data) {
  return fs::WriteUserFile(fsys, path, data, kProjectFileMode);
}

// Reads the file for a rewrite and tells `dropped` about the keys the
// rewrite will lose.
Result<project::Versioned> ReadForRewrite(fs::Fs& fsys, std::string_view path, const DroppedKeysFunc& dropped) {
  std::vector<std::string> keys;
  project::Versioned read = QO_TRY(project::ParseVersionedForRewrite(fsys, path, &keys));
  if (dropped && !keys.empty()) dropped(keys);
  return read;
}

}  // namespace

Status Update(fs::Fs& fsys, std::string_view path, const ChangeFunc& change, const DroppedKeysFunc& dropped) {
  return TryUpdate(
      fsys, path,
      [&](v2alpha1::Project& p) -> Status {
        change(p);
        return Ok();
      },
      dropped);
}

Status TryUpdate(fs::Fs& fsys, std::string_view path, const TryChangeFunc& change, const DroppedKeysFunc& dropped) {
  // Held until the file is written, so that no other writer's change is
  // lost in between.
  fs::FileLockPtr lock = QO_TRY(fs::LockFile(fsys, path));
  std::vector<std::string> unknown;
  project::Versioned read = QO_TRY(project::ParseVersionedForRewrite(fsys, path, &unknown));
  std::string original = QO_TRY(fs::ReadUserFile(fsys, path, project::kProjectFileKind));
  // The file's model before and after the change, each as it is written.
  std::string before;
  std::string data;
  if (read.IsV1()) {
    v2alpha1::Project v2 = QO_TRY(project::ConvertToV2WithoutDefaults(*read.V1));
    auto marshal = [](const v2alpha1::Project& p) -> Result<std::string> {
      v1alpha1::Project v1 = QO_TRY(project::ConvertToV1(p));
      auto text = yaml::Marshal(v1);
      if (!text) return Fail(Wrap(text.error(), "failed to marshal v1alpha1 project metadata"));
      return text;
    };
    before = QO_TRY(marshal(v2));
    QO_TRY(change(v2));
    data = QO_TRY(marshal(v2));
  } else {
    auto marshal = [](const v2alpha1::Project& p) -> Result<std::string> {
      auto text = yaml::Marshal(p);
      if (!text) return Fail(Wrap(text.error(), "failed to marshal v2alpha1 project metadata"));
      return text;
    };
    before = QO_TRY(marshal(*read.V2));
    QO_TRY(change(*read.V2));
    data = QO_TRY(marshal(*read.V2));
  }
  if (auto edited = EditInPlace(original, before, data)) {
    data = std::move(*edited);
  } else if (dropped && !unknown.empty()) {
    dropped(unknown);
  }
  if (auto st = WriteProjectFile(fsys, path, data); !st) {
    return Fail(Wrap(st.error(), "failed to write project metadata"));
  }
  return lock->Release();
}

Result<v2alpha1::Dependency> NormalizeDependency(const v2alpha1::Dependency& dep) {
  if (dep.api_version && dep.kind && dep.package) return dep;
  v2alpha1::Dependency out = dep;
  auto normal = [&](std::optional<std::string>& field, std::string_view kind) {
    out.api_version = std::string(kPackageAPIVersion);
    out.kind = std::string(kind);
    out.package = std::move(*field);
    field.reset();
  };
  if (out.provider) {
    normal(out.provider, kProviderKind);
  } else if (out.function) {
    normal(out.function, kFunctionKind);
  } else if (out.configuration) {
    normal(out.configuration, kConfigurationKind);
  } else {
    return Fail("unknown dependency type");
  }
  return out;
}

Status UpsertDependency(v2alpha1::Project& project, const v2alpha1::Dependency& dep) {
  v2alpha1::Dependency normal = QO_TRY(NormalizeDependency(dep));
  if (!project.spec) project.spec.emplace();
  auto& deps = project.spec->depends_on;
  bool matched = false;
  for (auto& entry : deps) {
    v2alpha1::Dependency existing = QO_TRY(NormalizeDependency(entry));
    if (existing.package != normal.package) continue;
    if (matched) return Fail("project contains duplicate dependencies");
    matched = true;
    existing.version = normal.version;
    entry = std::move(existing);
  }
  if (!matched) deps.push_back(std::move(normal));
  return Ok();
}

bool ApiDepsEqual(const v2alpha1::APIDependencies& a, const v2alpha1::APIDependencies& b) {
  if (a.type != b.type) return false;
  if (a.type == "crd") {
    if (a.http && b.http) return a.http->url == b.http->url;
    return a.git && b.git && a.git->repository == b.git->repository && a.git->ref == b.git->ref &&
           a.git->path == b.git->path;
  }
  if (a.type == "k8s") return a.k8s && b.k8s && a.k8s->version == b.k8s->version;
  if (a.type == "crossplane") return a.crossplane && b.crossplane && a.crossplane->version == b.crossplane->version;
  return false;
}

Status UpsertAPIDependency(v2alpha1::Project& project, const v2alpha1::APIDependencies& dep) {
  if (!project.spec) project.spec.emplace();
  auto& deps = project.spec->api_dependencies;
  v2alpha1::APIDependencies* found = nullptr;
  for (auto& entry : deps) {
    if (ApiDepsEqual(entry, dep)) return Ok();
    if (entry.type != dep.type) continue;
    bool same = (dep.type == "crd" && entry.git && dep.git && entry.git->repository == dep.git->repository) ||
                (dep.type == "k8s" && entry.k8s && dep.k8s) ||
                (dep.type == "crossplane" && entry.crossplane && dep.crossplane);
    if (same) {
      found = &entry;
      break;
    }
  }
  if (found != nullptr) {
    *found = dep;
  } else {
    deps.push_back(dep);
  }
  return Ok();
}

Status UpgradeToV2(fs::Fs& fsys, std::string_view path, const DroppedKeysFunc& dropped) {
  fs::FileLockPtr lock = QO_TRY(fs::LockFile(fsys, path));
  auto read = ReadForRewrite(fsys, path, dropped);
  if (!read) return Fail(Wrap(read.error(), "failed to parse project"));
  if (read->IsV2()) return Fail("project is already v2alpha1");
  auto v2 = project::ConvertToV2WithoutDefaults(*read->V1);
  if (!v2) return Fail(Wrap(v2.error(), "failed to convert v1alpha1 to v2alpha1"));
  v2->SetGroupVersionKind(v2alpha1::SchemeGroupVersion().WithKind(std::string(v2alpha1::kProjectKind)));
  auto text = yaml::Marshal(*v2);
  if (!text) return Fail(Wrap(text.error(), "failed to marshal upgraded project to YAML"));
  if (auto st = WriteProjectFile(fsys, path, *text); !st) {
    return Fail(Wrap(st.error(), "failed to write upgraded project file"));
  }
  return lock->Release();
}

}  // namespace qo::internal_project
