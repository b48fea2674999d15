/*
 * Builds the snapshot of a folder and turns validation problems into editor diagnostics. The
 * factory prepares what its snapshots share, then each new snapshot parses the folder, loads the
 * dependency packages and fills a table of validators by kind, packages first and the folder's
 * files after them. Validating a file looks up each object's kind in that table, runs the
 * validator and maps the problem paths to text ranges through the YAML nodes. An edit takes two
 * calls in order: UpdateContent swaps the text, then ReParseFile rebuilds the nodes, whose offsets
 * belong to the old text until then.
 */
#include "internal/xpkg/snapshot/snapshot.h"

#include <charconv>

#include <fmt/format.h>

#include "internal/xpkg/snapshot/builders.h"
#include "internal/xpkg/snapshot/content.h"
#include "internal/xpkg/workspace/kinds.h"
#include "lib/yaml/reader.h"

namespace qo::xpkg::snapshot {
namespace {

using json::Value;

class ManagerDeps final : public DepManager {
 public:
  explicit ManagerDeps(std::shared_ptr<dep::manager::Manager> m) : m_(std::move(m)) {}
  Result<std::vector<std::string>> Versions(const ctx::Ctx& ctx, const Dependency& dep) const override {
    return m_->Versions(ctx, dep);
  }
  Result<std::map<std::string, ParsedPackage>> View(const ctx::Ctx& ctx,
                                                    const std::vector<Dependency>& deps) const override {
    dep::manager::View v = QO_TRY(m_->View(ctx, deps));
    return v.Packages();
  }
  dep::cache::EventChannelPtr Watch() const override { return m_->Watch(); }

 private:
  std::shared_ptr<dep::manager::Manager> m_;
};

const GVK kCRDV1Beta1{"apiextensions.k8s.io", "v1beta1", "CustomResourceDefinition"};
const GVK kCRDV1{"apiextensions.k8s.io", "v1", "CustomResourceDefinition"};
const GVK kXRDV1{"apiextensions.crossplane.io", "v1", "CompositeResourceDefinition"};
const GVK kXRDV2{"apiextensions.crossplane.io", "v2", "CompositeResourceDefinition"};
const GVK kCompositionV1{"apiextensions.crossplane.io", "v1", "Composition"};

// Package and project metadata kinds, each checked by the metadata
// validator under its own kind.
bool IsMetaKind(const GVK& gvk) {
  // The accepted versions differ by kind: a Function is taken at v1beta1 or v1, the other two at
  // v1alpha1 or v1.
  if (gvk.group == "meta.pkg.crossplane.io") {
    if (gvk.kind == "Provider" || gvk.kind == "Configuration") return gvk.version == "v1alpha1" || gvk.version == "v1";
    if (gvk.kind == "Function") return gvk.version == "v1beta1" || gvk.version == "v1";
    return false;
  }
  return gvk.group == "meta.dev.morvane.io" && gvk.kind == "Project" &&
         (gvk.version == "v1alpha1" || gvk.version == "v2alpha1");
}

void Replace(validator::Map& into, validator::Map from) {
  // A kind's whole entry is replaced, not merged, so the map applied last decides how that kind is
  // checked.
  for (auto& [gvk, v] : from) into[gvk] = std::move(v);
}

// The number of UTF-16 units of `text`.
int64_t UTF16Length(std::string_view text) {
  int64_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Continuation bytes add nothing, as their character was counted at its lead byte. A lead byte
    // of 0xF0 or more starts a four-byte character, which takes two UTF-16 units. So "é" (two
    // bytes) counts 1 and an emoji of four bytes counts 2.
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// The protocol position of a byte offset of `content`.
lsp::Position PositionOf(std::string_view content, size_t offset) {
  offset = std::min(offset, content.size());
  size_t line_start = content.rfind('\n', offset == 0 ? std::string_view::npos : offset - 1);
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  if (offset == 0) line_start = 0;
  int64_t line = 0;
  for (size_t i = 0; i < line_start; ++i) line += content[i] == '\n';
  return lsp::Position{line, UTF16Length(content.substr(line_start, offset - line_start))};
}

// The node whose text marks a value: a scalar itself, a collection its
// first key or item.
const yaml::Node* Marked(const yaml::Node* n) {
  // Descends until the text is a short mark: for a value {b: {c: 1}} it stops at the key b. An
  // empty collection is returned itself, and null passes through for Diagnose to test.
  while (n && n->kind != yaml::NodeKind::kScalar && n->kind != yaml::NodeKind::kAlias && !n->children.empty()) {
    n = &n->children.front();
  }
  return n;
}

}  // namespace

std::shared_ptr<DepManager> FromManager(std::shared_ptr<dep::manager::Manager> m) {
  return std::make_shared<ManagerDeps>(std::move(m));
}

Factory::Option WithLogger(logging::Logger log) {
  return [log = std::move(log)](Factory& f) { f.log_ = log; };
}

Factory::Option WithDepManager(std::shared_ptr<DepManager> m) {
  return [m = std::move(m)](Factory& f) { f.m_ = m; };
}

Result<std::shared_ptr<Factory>> Factory::New(std::string workdir, const std::vector<Option>& opts) {
  std::shared_ptr<Factory> f(new Factory());
  f->log_ = logging::Discard();
  f->workdir_ = std::move(workdir);
  bool own_manager = true;
  for (const Option& o : opts) {
    if (o) o(*f);
  }
  // Decided after the options have run, so that a default manager, whose creation can fail, is
  // made just when none was given. A null manager passed as an option counts as none.
  own_manager = f->m_ == nullptr;
  if (own_manager) {
    auto m = QO_TRY(dep::manager::New({dep::manager::WithLogger(logging::Discard())}));
    f->m_ = FromManager(std::move(m));
  }
  f->obj_scheme_ = std::make_shared<const Scheme>(QO_TRY(BuildObjectScheme()));
  f->meta_scheme_ = std::make_shared<const Scheme>(QO_TRY(BuildMetaScheme()));
  return f;
}

Result<std::shared_ptr<Snapshot>> Factory::NewSnapshot(const ctx::Ctx& ctx) const {
  std::shared_ptr<Snapshot> s(new Snapshot());
  s->dm_ = m_;
  s->log_ = log_;
  s->obj_scheme_ = obj_scheme_;
  s->meta_scheme_ = meta_scheme_;
  // An editor may open any folder: what a snapshot holds is bounded.
  s->ws_ = QO_TRY(workspace::Workspace::New(
      workdir_, {workspace::WithLogger(log_), workspace::WithPermissiveParser(),
                 workspace::WithLimits({.max_file = kMaxWorkspaceFile, .max_total = kMaxWorkspace,
                                     .max_held = kMaxWorkspaceHeld})}));
  // Load comes last because it uses the fields set above. It takes no lock, since no one else has
  // the snapshot yet. The validators it makes keep this object's address, which stays fixed on the
  // heap.
  QO_TRY(s->Load(ctx));
  return s;
}

namespace {

// The metadata of an older package version (meta.pkg.crossplane.io
// v1alpha1), which the workspace keeps as a plain object: the first in the
// files' order.
const Value* OlderMetadata(const workspace::View& view) {
  for (const auto& [uri, details] : view.FileDetails()) {
    for (const auto& [id, node] : details.Nodes) {
      const GVK& gvk = node->GetGVK();
      if (gvk == kProviderV1Alpha1 || gvk == kConfigurationV1Alpha1) return &node->GetObject();
    }
  }
  return nullptr;
}

}  // namespace

// Parsed metadata is preferred to the older kinds; null means the folder has neither. The pointer
// is borrowed from the workspace and must not be kept past the lock, because ReParseFile clears
// nodes.
const Value* Snapshot::MetadataObject() const {
  const workspace::View& view = ws_->View();
  if (view.Meta()) return &view.Meta()->Object().JSON();
  return OlderMetadata(view);
}

Status Snapshot::Load(const ctx::Ctx& ctx) {
  QO_TRY(ws_->Parse(ctx));
  const workspace::View& view = ws_->View();
  if (const Value* meta = MetadataObject()) {
    // An entry naming no package leaves the others usable; the metadata
    // validator reports it.
    std::vector<Dependency> deps;
    auto declared = view.Meta() ? view.Meta()->DependsOn() : Result<std::vector<Dependency>>(std::vector<Dependency>{});
    if (view.Meta() && declared) {
      deps = std::move(*declared);
    } else {
      // Reached for older metadata and when DependsOn fails: the raw entries are converted one by
      // one and the unusable ones dropped.
      for (auto& d : DeclaredDependencies(*meta)) {
        if (d) deps.push_back(std::move(*d));
      }
    }
    packages_ = QO_TRY(dm_->View(ctx, deps));
    // Packages are visited in name order, so if two define the same kind the later name wins.
    // Objects that give no validators are passed over.
    for (const auto& [name, pkg] : *packages_) {
      for (const Object& obj : pkg.Objs) {
        auto m = ValidatorsForObj(ctx, obj, *this);
        if (m) Replace(validators_, std::move(*m));
      }
    }
  }
  // The files' objects as the workspace parsed them: each file's documents
  // in order, later ones replacing earlier ones of the same kind.
  for (const auto& [uri, details] : view.FileDetails()) {
    std::vector<const workspace::Node*> nodes;
    for (const auto& [id, node] : details.Nodes) nodes.push_back(node.get());
    // Nodes are keyed by id, which need not follow the text, so they are sorted by offset to let
    // the later document win.
    std::sort(nodes.begin(), nodes.end(), [](const workspace::Node* a, const workspace::Node* b) {
      return a->GetAST().start.offset < b->GetAST().start.offset;
    });
    validator::Map file;
    for (const workspace::Node* node : nodes) {
      const GVK& gvk = node->GetGVK();
      if (!obj_scheme_->Recognizes(gvk) && !meta_scheme_->Recognizes(gvk)) continue;
      auto m = ValidatorsForObj(ctx, Object(gvk, node->GetObject()), *this);
      // A definition that fails to convert replaces nothing: a validator already held for its
      // kind, from a package or an earlier file, stays in use.
      if (m) Replace(file, std::move(*m));
    }
    Replace(validators_, std::move(file));
  }
  return Ok();
}

Result<validator::Map> ValidatorsForObj(const ctx::Ctx& /*ctx*/, const Object& obj, const Snapshot& s) {
  validator::Map m;
  const GVK& gvk = obj.GVK();
  if (gvk == kCRDV1Beta1) {
    QO_TRY(ValidatorsFromV1Beta1CRD(obj.JSON(), m));
  } else if (gvk == kCRDV1) {
    QO_TRY(ValidatorsFromV1CRD(obj.JSON(), m));
  } else if (gvk == kXRDV1 || gvk == kXRDV2) {
    // Unlike a CRD's, an XRD's failure is logged and not returned, because the check of the XRD
    // itself, added next, must be in the table for its schema problems to be reported.
    if (Status st = ValidatorsFromXRD(obj.JSON(), m); !st) {
      s.Log().Debug("failed to get validators from XRD", {{"info", st.error().Message()}});
    }
    ValidatorsForXRD(obj.JSON(), m);
  } else if (gvk == kCompositionV1) {
    // Filed under the object's own kind, so it is the presence of a composition that brings in the
    // validator for compositions. It keeps a pointer to the snapshot, whose table in turn owns it.
    validator::Add(m, gvk, std::make_shared<CompositionValidator>(&s));
  } else if (IsMetaKind(gvk)) {
    validator::Add(m, gvk, std::make_shared<MetaValidator>(&s));
  } else {
    return Fail("object is not a known type");
  }
  return m;
}

const validator::ObjectValidator* Snapshot::Validator(const GVK& gvk) const {
  auto it = validators_.find(gvk);
  return it == validators_.end() ? nullptr : it->second.get();
}

const ParsedPackage* Snapshot::Package(const std::string& name) const {
  if (!packages_) return nullptr;
  auto it = packages_->find(name);
  return it == packages_->end() ? nullptr : &it->second;
}

const yaml::Node* FindPath(const yaml::Node& root, std::string_view path) {
  if (path.starts_with(".")) {
    if (root.kind == yaml::NodeKind::kMapping && !root.children.empty()) return &root.children.front();
    return nullptr;
  }
  // Walks one segment at a time: "a.b[2].c" goes to key a, key b, item 2, key c. Dots merely
  // separate, and a lookup that gives null ends the loop.
  const yaml::Node* n = &root;
  size_t i = 0;
  while (i < path.size() && n) {
    if (path[i] == '.') {
      ++i;
      continue;
    }
    if (path[i] == '[') {
      size_t close = path.find(']', i);
      if (close == std::string_view::npos) return nullptr;
      std::string_view num = path.substr(i + 1, close - i - 1);
      size_t idx = 0;
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), idx);
      // The whole text between the brackets must be a number within the sequence; "[]", "[1x]" and
      // an index past the end all give null.
      if (ec != std::errc() || end != num.data() + num.size() || n->kind != yaml::NodeKind::kSequence ||
          idx >= n->children.size()) {
        return nullptr;
      }
      n = &n->children[idx];
      i = close + 1;
      continue;
    }
    // A segment ends at the next dot or bracket, so a key that itself contains one cannot be
    // reached by a path.
    size_t stop = path.find_first_of(".[", i);
    if (stop == std::string_view::npos) stop = path.size();
    if (n->kind != yaml::NodeKind::kMapping) return nullptr;
    n = n->Get(path.substr(i, stop - i));
    i = stop;
  }
  return n;
}

std::vector<lsp::Diagnostic> Snapshot::Diagnose(const workspace::Node& node, std::string_view content,
                                                const validator::Result& result) const {
  std::vector<lsp::Diagnostic> out;
  for (const validator::Problem& p : result.errors) {
    int32_t code = 0;
    std::string message;
    std::string path;
    if (const auto* se = std::get_if<schemas::openapi::SchemaError>(&p)) {
      code = se->code;
      message = fmt::format("{} ({})", se->message, node.GetGVK().String());
      path = se->field;
    } else if (const auto* ve = std::get_if<validator::ValidationError>(&p)) {
      code = ve->TypeCode;
      message = ve->Message;
      path = ve->Name;
    } else {
      // A plain error carries no field to place it on, so it gives no diagnostic.
      continue;
    }
    if (path.empty() || path == ".") continue;
    // These paths name something that has no node of its own, so the last segment is cut and the
    // parent marked: "spec.group" becomes "spec", which Marked narrows to the first key under
    // spec. A path whose one dot leads it is left whole, and FindPath answers it with the
    // document's first key.
    if (code == schemas::openapi::kRequiredFailCode || code == validator::kCodeDefinition) {
      size_t dot = path.rfind('.');
      if (dot != std::string::npos && dot != 0) path.resize(dot);
    }
    const yaml::Node* found = Marked(FindPath(node.GetAST(), path));
    if (!found) continue;
    lsp::Diagnostic d;
    d.range.start = PositionOf(content, found->start.offset);
    d.range.end = PositionOf(content, found->end.offset);
    // Codes that are neither the warning code nor 422 and above leave the severity at the
    // diagnostic's default.
    if (code == validator::kCodeWarning) {
      d.severity = lsp::kSeverityWarning;
    } else if (code >= 422) {
      d.severity = lsp::kSeverityError;
    }
    d.source = "xpls";
    d.message = std::move(message);
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<lsp::Diagnostic>> Snapshot::Validate(const ctx::Ctx& ctx, const span::URI& uri) const {
  // Held until the diagnostics are built, as nodes and body are used by reference. Validators call
  // back into the snapshot's accessors, which take no lock: a thread may not lock a
  // std::shared_mutex it already holds.
  std::shared_lock lock(mu_);
  const auto& files = ws_->View().FileDetails();
  auto it = files.find(uri);
  if (it == files.end()) return Fail("invalid path supplied");
  std::vector<lsp::Diagnostic> out;
  // Objects in document order, so that a file's diagnostics come out as
  // its text reads.
  std::vector<const workspace::NodePtr*> nodes;
  for (const auto& [id, node] : it->second.Nodes) nodes.push_back(&node);
  std::sort(nodes.begin(), nodes.end(), [](const workspace::NodePtr* a, const workspace::NodePtr* b) {
    return (*a)->GetAST().start.offset < (*b)->GetAST().start.offset;
  });
  for (const workspace::NodePtr* np : nodes) {
    const workspace::Node& node = **np;
    validator::Result r;
    if (const validator::ObjectValidator* v = Validator(node.GetGVK())) {
      r = v->Validate(ctx, node.GetObject());
    } else if (node.GetGVK() == kCRDV1 || node.GetGVK() == kCRDV1Beta1) {
      // A CRD is itself a definition: the table holds what it defines.
      continue;
    } else {
      r.errors.emplace_back(validator::ValidationError{
          validator::kCodeWarning, fmt::format("no definition found for resource ({})", node.GetGVK().String()),
          "apiVersion"});
    }
    std::vector<lsp::Diagnostic> ds = Diagnose(node, it->second.Body, r);
    out.insert(out.end(), std::make_move_iterator(ds.begin()), std::make_move_iterator(ds.end()));
  }
  return out;
}

std::map<span::URI, std::vector<lsp::Diagnostic>> Snapshot::ValidateAllFiles(const ctx::Ctx& ctx) const {
  std::vector<span::URI> uris;
  {
    // The URIs are copied and the lock let go before the loop, because Validate takes the lock
    // itself. A file that fails by then gets an empty list.
    std::shared_lock lock(mu_);
    for (const auto& [uri, details] : ws_->View().FileDetails()) uris.push_back(uri);
  }
  std::map<span::URI, std::vector<lsp::Diagnostic>> out;
  for (const span::URI& uri : uris) {
    auto ds = Validate(ctx, uri);
    out[uri] = ds ? std::move(*ds) : std::vector<lsp::Diagnostic>{};
  }
  return out;
}

Result<std::pair<span::URI, std::vector<lsp::Diagnostic>>> Snapshot::ValidateMeta(const ctx::Ctx& ctx) const {
  std::string path;
  {
    std::shared_lock lock(mu_);
    // The error carries the not-exist kind, so a caller can tell a folder without metadata from
    // other failures.
    if (ws_->View().MetaLocation().empty()) return Fail(New("metadata location not set").WithKind(fs::kNotExist));
    path = ws_->View().MetaPath();
  }
  span::URI uri = span::URIFromPath(path);
  auto ds = Validate(ctx, uri);
  return std::make_pair(uri, ds ? std::move(*ds) : std::vector<lsp::Diagnostic>{});
}

Status Snapshot::UpdateContent(const ctx::Ctx& /*ctx*/, const span::URI& uri,
                               const std::vector<lsp::ContentChange>& changes) {
  if (changes.empty()) return Fail("no content changes provided");
  if (uri.empty()) return Fail("invalid path supplied");
  std::string body;
  {
    std::shared_lock lock(mu_);
    auto& files = ws_->View().FileDetails();
    auto it = files.find(uri);
    if (it == files.end()) {
      auto path = uri.Filename();
      return Fail(fmt::format("could not find corresponding file body for {}", path ? *path : uri.str()));
    }
    body = it->second.Body;
  }
  // The changes are applied to a copy with no lock held, so validation can go on meanwhile; the
  // exclusive lock covers just the swap of the text.
  std::string updated = QO_TRY(lsp::ApplyChanges(uri, std::move(body), changes));
  std::unique_lock lock(mu_);
  ws_->View().FileDetails()[uri].Body = std::move(updated);
  return Ok();
}

Status Snapshot::ReParseFile(const ctx::Ctx& ctx, const std::string& path) {
  std::unique_lock lock(mu_);
  auto& files = ws_->View().FileDetails();
  if (auto it = files.find(span::URIFromPath(path)); it != files.end()) {
    // Cleared before parsing so that objects no longer in the text do not linger. If the parse
    // then fails, the old nodes are already gone. The exclusive lock keeps a running validation
    // from losing nodes it is reading.
    it->second.NodeIDs.clear();
    it->second.Nodes.clear();
  }
  return ws_->View().ParseFile(ctx, path);
}

}  // namespace qo::xpkg::snapshot
