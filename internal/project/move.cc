#include "internal/project/move.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/xpkg/names.h"
#include "internal/xpkg/object.h"
#include "internal/xpkg/workspace/edit.h"
#include "internal/xpkg/workspace/kinds.h"
#include "internal/xpkg/workspace/workspace.h"
#include "lib/gofmt/sprintf.h"
#include "lib/oci/name/name.h"
#include "lib/yaml/marshal.h"

namespace qo::internal_project {

namespace ws = xpkg::workspace;

namespace {

using FunctionMap = std::map<std::string, std::string>;

// The node at `keys` below the mapping `root`, following only keys written
// in the mappings themselves; null when a key is missing or a node on the
// way is not a mapping. `in_flow` tells whether a flow collection encloses
// the result.
const yaml::Node* Walk(const yaml::Node& root, const std::vector<std::string_view>& keys, bool& in_flow) {
  const yaml::Node* n = &root;
  in_flow = false;
  for (std::string_view k : keys) {
    if (n->kind != yaml::NodeKind::kMapping) return nullptr;
    in_flow = in_flow || n->flow;
    n = n->Get(k);
    if (n == nullptr) return nullptr;
  }
  return n;
}

// Replaces the scalar at `keys` below `root` by `value` when the scalar there
// is what the object says (`current`) and can be replaced alone.
// `outer_flow` tells whether a flow collection encloses `root`.
std::optional<ws::TextEdit> ScalarEdit(const yaml::Node& root, const std::vector<std::string_view>& keys,
                                       std::string_view current, std::string_view value, bool outer_flow) {
  bool in_flow = false;
  const yaml::Node* n = Walk(root, keys, in_flow);
  if (n == nullptr || n->kind != yaml::NodeKind::kScalar || n->value != current) return std::nullopt;
  std::optional<std::string> text = ws::ScalarReplacement(*n, value, in_flow || outer_flow);
  if (!text) return std::nullopt;
  return ws::TextEdit{n->start.offset, n->end.offset, std::move(*text)};
}

// The member `key` of an object as Go's decoder finds it: the exact key,
// else the first one equal ignoring ASCII case; null when none.
json::Value* Member(json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  if (auto it = v.find(key); it != v.end()) return &*it;
  for (auto& [k, item] : v.items()) {
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return &item;
    }
  }
  return nullptr;
}

// A step to rename: its index, its function's name and the new name.
struct Rename {
  size_t step;
  std::string from;
  std::string to;
};

// The steps of `obj`'s pipeline, read through the typed form of its kind,
// that call a function of the map. Kinds without a pipeline give none.
Result<std::vector<Rename>> UpdatePipeline(const json::Value& obj, const meta::GroupVersionKind& gvk,
                                           const FunctionMap& fn_map) {
  auto steps = QO_TRY(ws::DecodePipeline(obj, gvk));
  std::vector<Rename> renames;
  if (!steps) return renames;
  for (size_t i = 0; i < steps->size(); ++i) {
    const std::string& name = (*steps)[i].function_ref.name;
    auto it = fn_map.find(name);
    if (it != fn_map.end()) renames.push_back({i, name, it->second});
  }
  return renames;
}

// The edits that rename the steps of `node`: the functionRef names alone,
// or, when one cannot be replaced in place (an alias, an anchor, a block
// scalar, a key in another case), the whole document written anew from the
// object with the new names.
Result<std::vector<ws::TextEdit>> PipelineEdits(const ws::PackageNode& node, std::string_view body,
                                                const std::vector<Rename>& renames) {
  if (!ws::CanEditInPlace(body)) return Fail("cannot rewrite a UTF-16 file in place");
  std::vector<std::string_view> path = ws::PipelinePath(node.GetGVK());
  bool outer_flow = false;
  const yaml::Node* seq = Walk(node.GetAST(), path, outer_flow);
  std::vector<ws::TextEdit> edits;
  if (seq != nullptr && seq->kind == yaml::NodeKind::kSequence) {
    outer_flow = outer_flow || seq->flow;
    for (const Rename& r : renames) {
      if (r.step >= seq->children.size()) break;
      auto edit = ScalarEdit(seq->children[r.step], {"functionRef", "name"}, r.from, r.to, outer_flow);
      if (!edit) break;
      edits.push_back(std::move(*edit));
    }
    if (edits.size() == renames.size()) return edits;
  }

  json::Value updated = node.GetObject();
  json::Value* steps = &updated;
  for (std::string_view k : path) steps = steps ? Member(*steps, k) : nullptr;
  for (const Rename& r : renames) {
    json::Value* step = steps != nullptr && steps->is_array() && r.step < steps->size() ? &(*steps)[r.step] : nullptr;
    json::Value* ref = step ? Member(*step, "functionRef") : nullptr;
    json::Value* name = ref ? Member(*ref, "name") : nullptr;
    if (name == nullptr) return Fail(fmt::format("step {} has no function reference to rename", r.step));
    *name = r.to;
  }
  std::string text = QO_TRY(yaml::MarshalUnstructured(updated));
  return std::vector<ws::TextEdit>{ws::DocumentReplacement(body, node.GetAST(), std::move(text))};
}

// The edit that gives the project document of `node` the repository `repo`:
// the repository value alone, or the document written anew from `meta`.
Result<ws::TextEdit> RepositoryEdit(const ws::PackageNode& node, std::string_view body, const ws::Meta& meta,
                                    std::string_view repo) {
  if (!ws::CanEditInPlace(body)) return Fail("cannot rewrite a UTF-16 file in place");
  const json::Value& obj = node.GetObject();
  auto spec = obj.find("spec");
  if (spec != obj.end() && spec->is_object()) {
    auto current = spec->find("repository");
    if (current != spec->end() && current->is_string()) {
      if (auto edit = ScalarEdit(node.GetAST(), {"spec", "repository"}, current->get<std::string>(), repo, false)) {
        return *edit;
      }
    }
  }
  std::string text = QO_TRY(meta.Bytes());
  return ws::DocumentReplacement(body, node.GetAST(), std::move(text));
}

}  // namespace

Result<std::map<std::string, std::string>> BuildFunctionMap(const project::v2alpha1::Project& project, fs::Fs& fsys,
                                                            std::string_view old_repository,
                                                            std::string_view new_repository) {
  std::string dir = project.spec && project.spec->paths ? project.spec->paths->functions : "";
  FunctionMap out;
  auto entries = fsys.ReadDir(dir);
  // A project without a functions folder has no functions to rename.
  if (!entries && Is(entries.error(), fs::kNotExist)) return out;
  if (!entries) return Fail(Wrap(entries.error(), "failed to list functions"));
  const name::Options strict{.strict = true};
  for (const fs::FileInfo& e : *entries) {
    if (!e.IsDir()) continue;
    auto old_repo = name::Repository::New(fmt::format("{}_{}", old_repository, e.name), strict);
    if (!old_repo) return Fail(Wrap(old_repo.error(), "failed to parse old function repo"));
    auto new_repo = name::Repository::New(fmt::format("{}_{}", new_repository, e.name), strict);
    if (!new_repo) return Fail(Wrap(new_repo.error(), "failed to parse new function repo"));
    out[xpkg::ToDNSLabel(old_repo->RepositoryStr())] = xpkg::ToDNSLabel(new_repo->RepositoryStr());
  }
  return out;
}

Status Move(const ctx::Ctx& ctx, project::v2alpha1::Project& project, fs::FsPtr proj_fs,
            std::string_view new_repository) {
  std::string old_repository = project.spec ? project.spec->repository : "";
  FunctionMap fn_map = QO_TRY(BuildFunctionMap(project, *proj_fs, old_repository, new_repository));
  if (!project.spec) project.spec.emplace();
  project.spec->repository = std::string(new_repository);

  auto parse = [&]() -> Result<std::unique_ptr<ws::Workspace>> {
    auto workspace = ws::Workspace::New("/", {ws::WithFS(proj_fs), ws::WithPermissiveParser()});
    if (!workspace) return Fail(Wrap(workspace.error(), "failed to construct project workspace"));
    if (Status st = (*workspace)->Parse(ctx); !st) return Fail(Wrap(st.error(), "failed to parse project workspace"));
    return std::move(*workspace);
  };
  std::unique_ptr<ws::Workspace> workspace = QO_TRY(parse());
  // The project file is changed under its lock; when another command
  // changed it after it was read, it is read again under the lock.
  fs::FileLockPtr lock;
  if (const auto& node = workspace->View().MetaNode()) {
    const std::string path = node->GetFileName();
    lock = QO_TRY(fs::LockFile(*proj_fs, path));
    auto now = fs::ReadFile(*proj_fs, path);
    if (!now || *now != workspace->View().FileDetails().at(span::URIFromPath(path)).Body) {
      workspace = QO_TRY(parse());
    }
  }
  ws::View& view = workspace->View();

  // Every change is an edit of the text the workspace read, so that one file
  // holding several changed documents is written once.
  std::map<std::string, std::vector<ws::TextEdit>> edits;
  auto body_of = [&view](const std::string& path) -> const std::string& {
    return view.FileDetails().at(span::URIFromPath(path)).Body;
  };

  std::optional<ws::Meta>& meta = view.MutableMeta();
  const std::shared_ptr<const ws::PackageNode>& meta_node = view.MetaNode();
  if (!meta || !meta_node) return Fail(gofmt::Sprintf("project has unexpected metadata type: %s", "<nil>"));
  const meta::GroupVersionKind& meta_gvk = meta->Object().GVK();
  if (meta_gvk != xpkg::kProjectV1Alpha1 && meta_gvk != xpkg::kProjectV2Alpha1) {
    return Fail(gofmt::Sprintf("project has unexpected metadata type: %s", meta->TypeName()));
  }
  json::Value& meta_obj = meta->MutableObject().MutableJSON();
  meta_obj["spec"]["repository"] = std::string(new_repository);
  const std::string meta_path = meta_node->GetFileName();
  auto repo_edit = RepositoryEdit(*meta_node, body_of(meta_path), *meta, new_repository);
  if (!repo_edit) return Fail(Wrap(repo_edit.error(), "failed to write project metadata"));
  edits[meta_path].push_back(std::move(*repo_edit));

  for (const auto& [id, node] : view.Nodes()) {
    const auto* pnode = dynamic_cast<const ws::PackageNode*>(node.get());
    if (pnode == nullptr) continue;
    const std::string& file = pnode->GetFileName();
    auto renames = UpdatePipeline(pnode->GetObject(), pnode->GetGVK(), fn_map);
    if (!renames) return Fail(Wrap(renames.error(), gofmt::Sprintf("failed to convert pipeline %q", file)));
    if (renames->empty()) continue;
    auto node_edits = PipelineEdits(*pnode, body_of(file), *renames);
    if (!node_edits) {
      return Fail(Wrap(node_edits.error(), gofmt::Sprintf("failed to marshal updated pipeline %q", file)));
    }
    auto& list = edits[file];
    list.insert(list.end(), node_edits->begin(), node_edits->end());
  }

  // The project file first, then the pipeline files.
  auto write = [&](const std::string& path, const std::vector<ws::TextEdit>& file_edits) -> Status {
    std::string text = QO_TRY(ws::ApplyEdits(body_of(path), file_edits));
    return fs::WriteUserFile(*proj_fs, path, text, 0644);
  };
  if (Status st = write(meta_path, edits[meta_path]); !st) {
    return Fail(Wrap(st.error(), "failed to write project metadata"));
  }
  if (lock) QO_TRY(lock->Release());
  for (const auto& [path, file_edits] : edits) {
    if (path == meta_path) continue;
    QO_TRY(ctx.Check());
    if (Status st = write(path, file_edits); !st) {
      return Fail(Wrap(st.error(), gofmt::Sprintf("failed to write updated pipeline %q", path)));
    }
  }
  return Ok();
}

}  // namespace qo::internal_project
