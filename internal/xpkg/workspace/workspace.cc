#include "internal/xpkg/workspace/workspace.h"

#include <fmt/format.h>

#include "internal/qoterm/writer.h"
#include "internal/xpkg/workspace/edit.h"
#include "internal/xpkg/workspace/kinds.h"
#include "internal/yaml/yaml.h"
#include "lib/yaml/reader.h"
#include "pkg/apis/project/v1alpha1/project.h"
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::xpkg::workspace {

namespace {

using Documents = std::vector<yaml::Document>;

// The kind a generic object declares: its kind (required) and apiVersion
// ("group/version", or a version alone).
std::optional<GroupVersionKind> GenericKind(const json::Value& obj) {
  if (!obj.is_object()) return std::nullopt;
  auto kind = obj.find("kind");
  if (kind == obj.end() || !kind->is_string() || kind->get_ref<const std::string&>().empty()) return std::nullopt;
  GroupVersionKind gvk;
  gvk.kind = kind->get<std::string>();
  auto api = obj.find("apiVersion");
  if (api != obj.end() && api->is_string()) {
    const std::string& text = api->get_ref<const std::string&>();
    size_t slash = text.find('/');
    if (slash == std::string::npos) {
      gvk.version = text;
    } else {
      gvk.group = text.substr(0, slash);
      gvk.version = text.substr(slash + 1);
    }
  }
  return gvk;
}

NodeIdentifier nodeID(const json::Value& obj, const GroupVersionKind& gvk) {
  NodeIdentifier id{.name = "", .gvk = gvk};
  auto md = obj.find("metadata");
  if (md != obj.end() && md->is_object()) {
    auto name = md->find("name");
    if (name != md->end() && name->is_string()) id.name = name->get<std::string>();
  }
  return id;
}

// Decodes a generic object into a typed record the way the Kubernetes YAML
// reader fills its target (numbers and booleans become text where the
// record has strings).
template <typename T>
Result<T> Typed(const json::Value& obj) {
  json::Value copy = obj;
  internal_yaml::detail::CoerceToTarget<T>(copy);
  return json::FromJSON<T>(copy);
}

json::Value Unordered(const json::OrderedValue& v) { return json::Value::parse(v.dump()); }

bool IsEmptyDocument(const yaml::Document& d) {
  return d.root.kind == yaml::NodeKind::kScalar && d.root.IsNull() && d.root.tag.empty() && d.root.anchor.empty();
}

}  // namespace

// ---------------------------------------------------------------------------
// Workspace.

Workspace::Workspace(std::string root, PackageParser parser)
    : fs_(fs::NewOsFs()), root_(root), view_(std::move(root), std::move(parser)) {}

View::View(std::string root, PackageParser parser)
    : parser_(std::move(parser)),
      metaLocation_(root),
      metaPath_(fs::Join(root, "crossplane.yaml")),
      root_(std::move(root)),
      printer_(qoterm::NewPrinter(qoterm::DiscardWriter(), qoterm::DiscardWriter(), "default", false)) {}

Result<std::unique_ptr<Workspace>> Workspace::New(std::string root, const std::vector<Option>& opts) {
  PackageParser parser = QO_TRY(NewPackageParser());
  std::unique_ptr<Workspace> ws(new Workspace(std::move(root), std::move(parser)));
  for (const Option& o : opts) o(*ws);
  return ws;
}

Option WithFS(fs::FsPtr fsys) {
  return [fsys = std::move(fsys)](Workspace& ws) { ws.fs_ = fsys; };
}

Option WithLogger(logging::Logger log) {
  return [log = std::move(log)](Workspace& ws) { ws.log_ = log; };
}

Option WithPermissiveParser() {
  return [](Workspace& ws) { ws.view_.permissiveParser_ = true; };
}

Option WithPrinter(std::shared_ptr<qoterm::Printer> printer) {
  return [printer = std::move(printer)](Workspace& ws) { ws.view_.printer_ = printer; };
}

Status Workspace::Parse(const ctx::Ctx& ctx) {
  std::unique_lock lock(mu_);
  std::vector<Error> failures;
  Status walked = fs::Walk(*fs_, root_, [&](const std::string& path, const fs::FileInfo* info,
                                            const Error* err) -> Status {
    if (err != nullptr) return Fail(*err);
    QO_TRY(ctx.Check());
    if (info->IsDir()) {
      if (info->name == ".github") return Fail(fs::SkipDir());
      return Ok();
    }
    size_t dot = info->name.rfind('.');
    if (dot == std::string::npos || std::string_view(info->name).substr(dot) != ".yaml") return Ok();
    std::string body = QO_TRY(fs::ReadFile(*fs_, path));
    view_.uriToDetails_[span::URIFromPath(path)] = Details{.Body = std::move(body), .NodeIDs = {}, .Nodes = {}};
    if (Status st = view_.ParseFile(ctx, path); !st) failures.push_back(st.error());
    return Ok();
  });
  if (!walked) return walked;
  if (auto agg = Aggregate(std::move(failures))) return Fail(*agg);
  return Ok();
}

Status Workspace::Write(const Meta& meta) {
  std::string text = QO_TRY(meta.Bytes());
  const std::string& path = view_.metaPath_;
  // Another document of the metadata file stays as it is: only the
  // metadata's own document is replaced, when it is still where it was read.
  const std::shared_ptr<const PackageNode>& node = view_.metaNode_;
  if (node && node->GetFileName() == path) {
    auto existing = fs::ReadFile(*fs_, path);
    if (existing && CanEditInPlace(*existing)) {
      auto docs = yaml::ParseStream(*existing);
      if (docs && node->GetDocument() < docs->size()) {
        const yaml::Document& d = (*docs)[node->GetDocument()];
        auto obj = yaml::NodeToJSON(d.root);
        auto gvk = obj ? GenericKind(*obj) : std::nullopt;
        if (gvk && *gvk == node->GetGVK()) {
          text = QO_TRY(ApplyEdits(*existing, {DocumentReplacement(*existing, d.root, std::move(text))}));
        }
      }
    }
  }
  return fs::WriteUserFile(*fs_, path, text, 0644);
}

// ---------------------------------------------------------------------------
// View.

void View::warn(const std::string& text) const { printer_->Println(text); }

std::string View::relativePath(std::string_view path) const {
  if (!fs::IsAbs(path)) return std::string(path);
  auto rel = fs::Rel(root_, path);
  if (!rel) return std::string(path);
  return *rel;
}

void View::appendID(std::string_view path, const NodeIdentifier& id, const NodePtr& node) {
  Details& d = uriToDetails_[span::URIFromPath(path)];
  d.NodeIDs.insert(id);
  d.Nodes[id] = node;
}

Status View::ParseFile(const ctx::Ctx& ctx, std::string_view path) {
  auto it = uriToDetails_.find(span::URIFromPath(path));
  if (it == uriToDetails_.end()) return Fail("invalid path supplied");
  auto parsed = yaml::ParseStream(it->second.Body);
  if (!parsed) {
    if (!permissiveParser_) return Fail(Wrapf(parsed.error(), "failed to parse file {}", relativePath(path)));
    warn(gofmt::Sprintf("WARNING: ignoring file %s: %v", std::string(path), parsed.error().Message()));
    return Ok();
  }
  auto docs = std::make_shared<const Documents>(std::move(*parsed));
  std::vector<Error> failures;
  for (size_t i = 0; i < docs->size(); ++i) {
    const yaml::Document& d = (*docs)[i];
    if (IsEmptyDocument(d)) continue;
    parseContext pCtx{.obj = {}, .tree = docs, .node = &d.root, .path = std::string(path), .doc = i, .rootNode = true};
    auto id = parseDoc(ctx, pCtx);
    if (id) continue;
    if (!permissiveParser_) {
      failures.push_back(id.error());
    } else if (docs->size() <= 1) {
      warn(gofmt::Sprintf("WARNING: ignoring file %s: %v", std::string(path), id.error().Message()));
    } else {
      warn(gofmt::Sprintf("WARNING: ignoring document %d in file %s: %v", static_cast<int64_t>(i + 1),
                          std::string(path), id.error().Message()));
    }
  }
  if (auto agg = Aggregate(std::move(failures))) {
    return Fail(Wrapf(*agg, "failed to parse file {}", relativePath(path)));
  }
  return Ok();
}

Result<NodeIdentifier> View::parseDoc(const ctx::Ctx& /*ctx*/, parseContext& pCtx) {
  pCtx.obj = QO_TRY(yaml::NodeToJSON(*pCtx.node));
  std::optional<GroupVersionKind> gvk = GenericKind(pCtx.obj);
  if (!gvk) {
    warn(gofmt::Sprintf("WARNING: ignoring document %d in file %s: missing 'kind' field, not a Kubernetes object",
                        static_cast<int64_t>(pCtx.doc + 1), relativePath(pCtx.path)));
    return NodeIdentifier{};
  }
  auto node = std::make_shared<const PackageNode>(pCtx.tree, pCtx.node, pCtx.path, *gvk, pCtx.obj, pCtx.doc);
  if (*gvk == kXRDV1) {
    QO_TRY(parseXRD(pCtx));
  } else if (*gvk == kCompositionV1) {
    QO_TRY(parseComposition(pCtx));
  } else if (*gvk == kConfigurationV1 || *gvk == kProviderV1 || *gvk == kFunctionV1) {
    QO_TRY(parseMeta(pCtx, node));
  } else if (*gvk == kProjectV1Alpha1 || *gvk == kProjectV2Alpha1) {
    QO_TRY(parseProject(pCtx, node));
  } else {
    parseExample(pCtx, node);
  }
  NodeIdentifier id = nodeID(pCtx.obj, *gvk);
  nodes_[id] = node;
  if (pCtx.rootNode) appendID(pCtx.path, id, node);
  return id;
}

Status View::parseXRD(const parseContext& pCtx) {
  CompositeResourceDefinition xrd = QO_TRY(Typed<CompositeResourceDefinition>(pCtx.obj));
  std::string version;
  for (const CompositeResourceDefinitionVersion& v : xrd.spec.versions) {
    if (v.referenceable) version = v.name;
  }
  GroupVersionKind composite{xrd.spec.group, version, xrd.spec.names.kind};
  GroupVersionKind claim;
  if (xrd.spec.claim_names) claim = {xrd.spec.group, version, xrd.spec.claim_names->kind};
  xrClaimRefs_[composite] = claim;
  return Ok();
}

Status View::parseComposition(const parseContext& pCtx) {
  auto comp = Typed<Composition>(pCtx.obj);
  // A composition that is not one by its typed form is kept as a plain node.
  if (!comp) return Ok();
  std::string mode = comp->spec.mode.value_or("");
  if (!mode.empty() && mode != "Pipeline") return Fail("unknown Composition mode");
  const json::Value* pipeline = nullptr;
  auto spec = pCtx.obj.find("spec");
  if (spec != pCtx.obj.end() && spec->is_object()) {
    auto p = spec->find("pipeline");
    if (p != spec->end()) pipeline = &*p;
  }
  if (pipeline == nullptr || !pipeline->is_array()) return Fail("pipeline in Composition is malformed");
  return Ok();
}

Status View::parseMeta(const parseContext& pCtx, const std::shared_ptr<const PackageNode>& node) {
  metaLocation_ = fs::Dir(pCtx.path);
  auto obj = parser_.MetaScheme().Decode(pCtx.obj);
  if (!obj) return Fail(obj.error());
  meta_ = Meta::New(std::move(*obj));
  metaPath_ = pCtx.path;
  metaNode_ = node;
  warn(gofmt::Sprintf("xpkg loaded package meta information from %s", relativePath(pCtx.path)));
  return Ok();
}

Status View::parseProject(const parseContext& pCtx, const std::shared_ptr<const PackageNode>& node) {
  const GroupVersionKind& gvk = node->GetGVK();
  json::Value typed;
  if (gvk == kProjectV1Alpha1) {
    typed = Unordered(json::ToJSON(QO_TRY(Typed<project::v1alpha1::Project>(pCtx.obj))));
  } else {
    typed = Unordered(json::ToJSON(QO_TRY(Typed<project::v2alpha1::Project>(pCtx.obj))));
  }
  meta_ = Meta::New(xpkg::Object(gvk, std::move(typed)));
  metaPath_ = pCtx.path;
  metaNode_ = node;
  return Ok();
}

void View::parseExample(const parseContext& pCtx, const NodePtr& node) {
  if (fs::Dir(pCtx.path).find("example") == std::string::npos) return;
  examples_[node->GetGVK()].push_back(node);
}

}  // namespace qo::xpkg::workspace
