/*
 * Loads the YAML files under a root folder into an in-memory view and writes the package metadata
 * back to disk. Parsing walks the folder for paths, reads and parses the files, on several threads
 * when no limits are set, then hands them to the view in walk order, so the resulting view does
 * not depend on thread timing. The view splits a file into documents and sends each by its kind to
 * a handler that fills the metadata, the claim table or the examples, or just checks it. Writing
 * relies on the path and node that parsing stored.
 */
#include "internal/xpkg/workspace/workspace.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "internal/qoterm/writer.h"
#include "internal/xpkg/workspace/edit.h"
#include "internal/xpkg/workspace/kinds.h"
#include "lib/yaml/marshal.h"
#include "lib/yaml/reader.h"
#include "pkg/apis/project/v1alpha1/project.h"
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::xpkg::workspace {

namespace {

using Documents = std::vector<yaml::Document>;

// The kind a generic object declares: its kind (required) and apiVersion
// ("group/version", or a version alone).
std::optional<GroupVersionKind> GenericKind(const json::Value& obj) {
  // A kind is required, but a missing apiVersion just leaves group and version empty. "apps/v1"
  // gives group "apps" and version "v1"; "v1" gives an empty group.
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

// A missing or non-text name gives an empty name, so two nameless documents of the same kind share
// an identifier and the later one replaces the earlier in nodes_.
NodeIdentifier NodeID(const json::Value& obj, const GroupVersionKind& gvk) {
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
  // Coercion changes the value it is given, so it works on a copy and the caller's generic object
  // keeps its numbers and booleans.
  json::Value copy = obj;
  yaml::detail::CoerceToTarget<T>(copy);
  return json::FromJSON<T>(copy);
}

json::Value Unordered(const json::OrderedValue& v) { return json::Value::parse(v.dump()); }

// What a parsed node tree takes in memory, with the generic object made
// of it, roughly: the nodes, their texts, and an object entry per node.
int64_t HeldBytes(const yaml::Node& n) {
  constexpr int64_t kObjectEntry = 96;
  int64_t out = kObjectEntry;
  for (const std::string* s : {&n.tag, &n.anchor, &n.value, &n.head_comment, &n.line_comment}) {
    // Shorter texts are taken to lie inside the string object, which sizeof(yaml::Node) already
    // covers. A leaf whose one long text has a capacity of 30 counts 96 + 31 = 127.
    if (s->capacity() > 15) out += static_cast<int64_t>(s->capacity()) + 1;
  }
  out += static_cast<int64_t>(n.children.capacity() * sizeof(yaml::Node));
  for (const yaml::Node& c : n.children) out += HeldBytes(c);
  return out;
}

int64_t HeldBytes(const Documents& docs) {
  int64_t out = 0;
  for (const yaml::Document& d : docs) out += static_cast<int64_t>(sizeof(yaml::Document)) + HeldBytes(d.root);
  return out;
}

// A file's parsed form takes at least this many times its text.
constexpr int64_t kLeastGrowth = 8;

// A tag or an anchor makes even a null scalar a real document. Empty ones are skipped by the
// callers, so they raise no warning about a missing kind.
bool IsEmptyDocument(const yaml::Document& d) {
  return d.root.kind == yaml::NodeKind::kScalar && d.root.IsNull() && d.root.tag.empty() && d.root.anchor.empty();
}

}  // namespace

// ---------------------------------------------------------------------------
// Workspace.

Workspace::Workspace(std::string root, PackageParser parser)
    : fs_(fs::NewOsFs()), root_(root), view_(std::move(root), std::move(parser)) {}

// Members are initialized in the order they are declared, so the location and path must be
// declared before root_, which moves `root` away. Until metadata is parsed, the metadata path is
// crossplane.yaml in the root, and warnings are discarded unless a printer is set.
View::View(std::string root, PackageParser parser)
    : parser_(std::move(parser)),
      meta_location_(root),
      meta_path_(fs::Join(root, "crossplane.yaml")),
      root_(std::move(root)),
      printer_(qoterm::NewPrinter(qoterm::DiscardWriter(), qoterm::DiscardWriter(), "default", false)) {}

Result<std::unique_ptr<Workspace>> Workspace::New(std::string root, const std::vector<Option>& opts) {
  PackageParser parser = QO_TRY(NewPackageParser());
  std::unique_ptr<Workspace> ws(new Workspace(std::move(root), std::move(parser)));
  // Options run on the finished workspace in the given order, so they replace defaults such as the
  // OS file system, and a later option wins over an earlier one of the same kind.
  for (const Option& o : opts) o(*ws);
  return ws;
}

Option WithFS(fs::FsPtr fsys) {
  return [fsys = std::move(fsys)](Workspace& ws) { ws.fs_ = fsys; };
}

Option WithLogger(logging::Logger log) {
  return [log = std::move(log)](Workspace& ws) { ws.log_ = log; };
}

Option WithLimits(Limits limits) {
  return [limits](Workspace& ws) { ws.limits_ = limits; };
}

Option WithPermissiveParser() {
  // Makes ParseParsed turn syntax and document errors into warnings; a file that cannot be read
  // still fails Parse.
  return [](Workspace& ws) { ws.view_.permissive_parser_ = true; };
}

Option WithPrinter(std::shared_ptr<qoterm::Printer> printer) {
  return [printer = std::move(printer)](Workspace& ws) { ws.view_.printer_ = printer; };
}

Status Workspace::Parse(const ctx::Ctx& ctx) {
  std::unique_lock lock(mu_);
  // The files in walk order; then, on several cores, each file read, its
  // YAML parsed and its documents converted; then their documents taken in
  // walk order.
  std::vector<std::string> paths;
  // With limits, the sizes the walk saw count against the total; the walk
  // ends at the first file that would pass it.
  static constexpr ErrorKind kFull{"workspace.Full"};
  const bool bounded = limits_.has_value();
  int64_t planned = 0;
  Status walked = fs::Walk(*fs_, root_, [&](const std::string& path, const fs::FileInfo* info,
                                            const Error* err) -> Status {
    if (err != nullptr) return Fail(*err);
    QO_TRY(ctx.Check());
    if (info->IsDir()) {
      if (info->name == ".github") return Fail(fs::SkipDir());
      return Ok();
    }
    size_t dot = info->name.rfind('.');
    // The last extension must be exactly ".yaml": "a.yml" and "a.yaml.bak" are passed over.
    if (dot == std::string::npos || std::string_view(info->name).substr(dot) != ".yaml") return Ok();
    if (bounded && info->IsRegular()) {
      if (info->size > limits_->max_file) {
        log_.Debug("file left out of the workspace",
                   {{"file", path}, {"reason", "larger than " + fs::FormatSize(limits_->max_file)}});
        return Ok();
      }
      // With max_total at 100 and 60 planned, a file of 50 would make 110, so the walk stops
      // there; a smaller file later on is not considered.
      if (planned + info->size > limits_->max_total) {
        log_.Debug("files left out of the workspace",
                   {{"from", path}, {"reason", "past " + fs::FormatSize(limits_->max_total) + " in all"}});
        return Fail(qo::New("workspace full").WithKind(kFull));
      }
      planned += info->size;
    }
    paths.push_back(path);
    return Ok();
  });
  // A full workspace is not an error: the paths gathered so far are still parsed.
  if (!walked && !Is(walked.error(), kFull)) return walked;
  struct File {
    Result<std::string> body = std::string();
    Result<Documents> docs = Documents();
    std::vector<std::optional<Result<json::Value>>> objects;
    bool left_out = false;
  };
  // Sized up front, so that worker threads can write their own elements without the vector moving.
  std::vector<File> files(paths.size());
  {
    std::atomic<size_t> next{0};
    // What was read, against the total: a file may have grown since the
    // walk, or be a link.
    std::atomic<int64_t> read{0};
    const fs::UserFileKind kind{"workspace file", bounded ? limits_->max_file : 0};
    // With limits, files are parsed one at a time, in walk order, while
    // what the parsed files hold stays within `max_held`: parsed YAML
    // takes tens of times its text. A file that would pass it, and every
    // one after it, is left out.
    int64_t held = 0;
    bool held_full = false;
    auto LeaveOutPastHeld = [&](File& f, const std::string& path) {
      if (!held_full) {
        log_.Debug("files left out of the workspace",
                   {{"from", path}, {"reason", "past " + fs::FormatSize(limits_->max_held) + " held once parsed"}});
      }
      held_full = true;
      // The reset frees the text and the parsed tree at once. left_out is set after it, as the
      // reset would clear the flag.
      f = File{};
      f.left_out = true;
    };
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
        File& f = files[i];
        if (!bounded) {
          f.body = fs::ReadFile(*fs_, paths[i]);
          if (!f.body) continue;
        } else {
          f.body = fs::ReadUserFile(*fs_, paths[i], kind);
          if (!f.body && (Is(f.body.error(), fs::kTooLarge) || Is(f.body.error(), fs::kNotRegular))) {
            log_.Debug("file left out of the workspace", {{"file", paths[i]}, logging::ErrorField(f.body.error())});
            f.left_out = true;
            continue;
          }
          if (!f.body) continue;
          // fetch_add returns the sum before this file, so the file's size is added again for the
          // check. With max_total at 100, a file of 40 after 70 gives 110 and is left out; its 40
          // stays counted, so later files are left out too.
          if (read.fetch_add(static_cast<int64_t>(f.body->size())) + static_cast<int64_t>(f.body->size()) >
              limits_->max_total) {
            log_.Debug("file left out of the workspace",
                       {{"file", paths[i]}, {"reason", "past " + fs::FormatSize(limits_->max_total) + " in all"}});
            f.body = std::string();
            f.left_out = true;
            continue;
          }
        }
        // A cheap check before parsing: at 8 times its text, a 1 MiB file needs at least 8 MiB, so
        // with max_held at 4 MiB it is not parsed at all.
        if (bounded && (held_full || held + static_cast<int64_t>(f.body->size()) * kLeastGrowth > limits_->max_held)) {
          LeaveOutPastHeld(f, paths[i]);
          continue;
        }
        f.docs = yaml::ParseStream(*f.body);
        if (!f.docs) continue;
        // One slot per document, left unset for an empty one, so that indexes match those of the
        // documents.
        f.objects.resize(f.docs->size());
        for (size_t d = 0; d < f.docs->size(); ++d) {
          if (!IsEmptyDocument((*f.docs)[d])) f.objects[d] = yaml::NodeToJSON((*f.docs)[d].root);
        }
        if (bounded) {
          // The measured cost can pass the limit even though the estimate did not; the tree is
          // then dropped and not added to `held`.
          int64_t cost = static_cast<int64_t>(f.body->size()) + HeldBytes(*f.docs);
          if (held + cost > limits_->max_held) {
            LeaveOutPastHeld(f, paths[i]);
            continue;
          }
          held += cost;
        }
      }
    };
    // Every core for large folders, up to 16 threads: past that, the
    // threads' first allocations contend for the address space more than
    // the parsing gains.
    size_t workers = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 16, (paths.size() + 15) / 16});
    // `held` and `held_full` are plain variables whose values depend on walk order, so one thread
    // must do all the work.
    if (bounded) workers = 1;
    // Declared last, so destroyed first: the jthreads join at the closing brace, before the
    // counters and `work` they refer to go away and before the results are used below.
    std::vector<std::jthread> pool;
    for (size_t w = 1; w < workers; ++w) pool.emplace_back(work);
    work();
  }
  std::vector<Error> failures;
  // Taking the files in walk order settles clashes the same way on each run: for metadata or equal
  // identifiers, the later file wins.
  for (size_t i = 0; i < paths.size(); ++i) {
    QO_TRY(ctx.Check());
    File& f = files[i];
    if (f.left_out) continue;
    if (!f.body) return Fail(f.body.error());
    view_.uri_to_details_[span::URIFromPath(paths[i])] = Details{.Body = std::move(*f.body), .NodeIDs = {}, .Nodes = {}};
    if (Status st = view_.ParseParsed(ctx, paths[i], std::move(f.docs), std::move(f.objects)); !st) {
      failures.push_back(st.error());
    }
  }
  if (auto agg = Aggregate(std::move(failures))) return Fail(*agg);
  return Ok();
}

Status Workspace::Write(const Meta& meta) {
  std::string text = QO_TRY(meta.Bytes());
  const std::string& path = view_.meta_path_;
  // Another document of the metadata file stays as it is: only the
  // metadata's own document is replaced, when it is still where it was read.
  const std::shared_ptr<const PackageNode>& node = view_.meta_node_;
  // Editing in place needs a node parsed from the very file to be written. If this or a check
  // below does not hold, `text` stays the metadata alone and becomes the whole file.
  if (node && node->GetFileName() == path) {
    auto existing = fs::ReadFile(*fs_, path);
    if (existing && CanEditInPlace(*existing)) {
      auto docs = yaml::ParseStream(*existing);
      if (docs && node->GetDocument() < docs->size()) {
        const yaml::Document& d = (*docs)[node->GetDocument()];
        auto obj = yaml::NodeToJSON(d.root);
        auto gvk = obj ? GenericKind(*obj) : std::nullopt;
        // The index may by now point at another document, so its kind must match the one parsed
        // before that span is replaced.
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

std::string View::RelativePath(std::string_view path) const {
  if (!fs::IsAbs(path)) return std::string(path);
  auto rel = fs::Rel(root_, path);
  if (!rel) return std::string(path);
  return *rel;
}

void View::AppendID(std::string_view path, const NodeIdentifier& id, const NodePtr& node) {
  Details& d = uri_to_details_[span::URIFromPath(path)];
  d.NodeIDs.insert(id);
  d.Nodes[id] = node;
}

Status View::ParseFile(const ctx::Ctx& ctx, std::string_view path) {
  // Parses the text that Parse stored, not the file on disk. No converted objects are passed
  // along, so ParseDoc converts the nodes itself.
  auto it = uri_to_details_.find(span::URIFromPath(path));
  if (it == uri_to_details_.end()) return Fail("invalid path supplied");
  return ParseParsed(ctx, path, yaml::ParseStream(it->second.Body), {});
}

Status View::ParseParsed(const ctx::Ctx& ctx, std::string_view path, Result<Documents> parsed,
                         std::vector<std::optional<Result<json::Value>>> objects) {
  if (!parsed) {
    if (!permissive_parser_) return Fail(Wrapf(parsed.error(), "failed to parse file {}", RelativePath(path)));
    warn(gofmt::Sprintf("WARNING: ignoring file %s: %v", std::string(path), parsed.error().Message()));
    return Ok();
  }
  // Shared, because the nodes made below point into this tree and must keep it alive after the
  // call.
  auto docs = std::make_shared<const Documents>(std::move(*parsed));
  std::vector<Error> failures;
  for (size_t i = 0; i < docs->size(); ++i) {
    const yaml::Document& d = (*docs)[i];
    if (IsEmptyDocument(d)) continue;
    ParseContext p_ctx{.obj = {}, .tree = docs, .node = &d.root, .path = std::string(path), .doc = i, .root_node = true};
    if (i < objects.size() && objects[i]) p_ctx.converted = std::move(*objects[i]);
    auto id = ParseDoc(ctx, p_ctx);
    if (id) continue;
    if (!permissive_parser_) {
      // The loop goes on, so the error covers the other failing documents as well; those that
      // parsed stay in the view.
      failures.push_back(id.error());
    } else if (docs->size() <= 1) {
      warn(gofmt::Sprintf("WARNING: ignoring file %s: %v", std::string(path), id.error().Message()));
    } else {
      warn(gofmt::Sprintf("WARNING: ignoring document %d in file %s: %v", static_cast<int64_t>(i + 1),
                          std::string(path), id.error().Message()));
    }
  }
  if (auto agg = Aggregate(std::move(failures))) {
    return Fail(Wrapf(*agg, "failed to parse file {}", RelativePath(path)));
  }
  return Ok();
}

Result<NodeIdentifier> View::ParseDoc(const ctx::Ctx& /*ctx*/, ParseContext& p_ctx) {
  p_ctx.obj = p_ctx.converted ? QO_TRY(std::move(*p_ctx.converted)) : QO_TRY(yaml::NodeToJSON(*p_ctx.node));
  std::optional<GroupVersionKind> gvk = GenericKind(p_ctx.obj);
  if (!gvk) {
    warn(gofmt::Sprintf("WARNING: ignoring document %d in file %s: missing 'kind' field, not a Kubernetes object",
                        static_cast<int64_t>(p_ctx.doc + 1), RelativePath(p_ctx.path)));
    // Counts as success even without the permissive parser: nothing is stored, and the caller sees
    // no error.
    return NodeIdentifier{};
  }
  // Built before the handlers run, because ParseMeta and ParseProject keep it for Write. A handler
  // that fails returns before the node reaches nodes_.
  auto node = std::make_shared<const PackageNode>(p_ctx.tree, p_ctx.node, p_ctx.path, *gvk, p_ctx.obj, p_ctx.doc);
  if (*gvk == kXRDV1) {
    QO_TRY(ParseXRD(p_ctx));
  } else if (*gvk == kCompositionV1) {
    QO_TRY(ParseComposition(p_ctx));
  } else if (*gvk == kConfigurationV1 || *gvk == kProviderV1 || *gvk == kFunctionV1) {
    QO_TRY(ParseMeta(p_ctx, node));
  } else if (*gvk == kProjectV1Alpha1 || *gvk == kProjectV2Alpha1) {
    QO_TRY(ParseProject(p_ctx, node));
  } else {
    ParseExample(p_ctx, node);
  }
  NodeIdentifier id = NodeID(p_ctx.obj, *gvk);
  nodes_[id] = node;
  if (p_ctx.root_node) AppendID(p_ctx.path, id, node);
  return id;
}

Status View::ParseXRD(const ParseContext& p_ctx) {
  CompositeResourceDefinition xrd = QO_TRY(Typed<CompositeResourceDefinition>(p_ctx.obj));
  std::string version;
  // The last version marked referenceable wins: with v1alpha1 unmarked and v1 marked, `version` is
  // "v1". Without claim names, the composite maps to an empty kind.
  for (const CompositeResourceDefinitionVersion& v : xrd.spec.versions) {
    if (v.referenceable) version = v.name;
  }
  GroupVersionKind composite{xrd.spec.group, version, xrd.spec.names.kind};
  GroupVersionKind claim;
  if (xrd.spec.claim_names) claim = {xrd.spec.group, version, xrd.spec.claim_names->kind};
  xr_claim_refs_[composite] = claim;
  return Ok();
}

Status View::ParseComposition(const ParseContext& p_ctx) {
  auto comp = Typed<Composition>(p_ctx.obj);
  // A composition that is not one by its typed form is kept as a plain node.
  if (!comp) return Ok();
  std::string mode = comp->spec.mode.value_or("");
  if (!mode.empty() && mode != "Pipeline") return Fail("unknown Composition mode");
  // Taken from the generic object, so that a missing pipeline differs from an empty one: []
  // passes, a missing key fails.
  const json::Value* pipeline = nullptr;
  auto spec = p_ctx.obj.find("spec");
  if (spec != p_ctx.obj.end() && spec->is_object()) {
    auto p = spec->find("pipeline");
    if (p != spec->end()) pipeline = &*p;
  }
  if (pipeline == nullptr || !pipeline->is_array()) return Fail("pipeline in Composition is malformed");
  return Ok();
}

Status View::ParseMeta(const ParseContext& p_ctx, const std::shared_ptr<const PackageNode>& node) {
  meta_location_ = fs::Dir(p_ctx.path);
  auto obj = parser_.MetaScheme().Decode(p_ctx.obj);
  if (!obj) return Fail(obj.error());
  meta_ = Meta::New(std::move(*obj));
  meta_path_ = p_ctx.path;
  meta_node_ = node;
  warn(gofmt::Sprintf("xpkg loaded package meta information from %s", RelativePath(p_ctx.path)));
  return Ok();
}

Status View::ParseProject(const ParseContext& p_ctx, const std::shared_ptr<const PackageNode>& node) {
  const GroupVersionKind& gvk = node->GetGVK();
  json::Value typed;
  if (gvk == kProjectV1Alpha1) {
    typed = Unordered(json::ToJSON(QO_TRY(Typed<project::v1alpha1::Project>(p_ctx.obj))));
  } else {
    typed = Unordered(json::ToJSON(QO_TRY(Typed<project::v2alpha1::Project>(p_ctx.obj))));
  }
  // The metadata holds the JSON of the typed record, not the document as read, so coerced values
  // are stored in their coerced form.
  meta_ = Meta::New(xpkg::Object(gvk, std::move(typed)));
  meta_path_ = p_ctx.path;
  meta_node_ = node;
  return Ok();
}

void View::ParseExample(const ParseContext& p_ctx, const NodePtr& node) {
  // Looks for the substring in the folder, not in the file name: /w/examples/a.yaml is kept as an
  // example, /w/example.yaml is not.
  if (fs::Dir(p_ctx.path).find("example") == std::string::npos) return;
  examples_[node->GetGVK()].push_back(node);
}

}  // namespace qo::xpkg::workspace
