// The package workspace: every YAML file of a package or project folder
// read into one picture, the View.
//
//   auto ws = QO_TRY(Workspace::New("/", {WithFS(projFS), WithPermissiveParser()}));
//   QO_TRY(ws->Parse(ctx));
//   View& v = ws->View();
//   for (const auto& [id, node] : v.Nodes()) ...   // one node per object
//   v.Meta();                                       // the package or project metadata
//
// The view holds one node per Kubernetes object document (keyed by name and
// group/version/kind, with the document's syntax tree and positions), the
// text of every file keyed by its file URI with the identities of the nodes
// parsed from it, the package or project metadata, the documents of example
// folders, and the claim kinds of composite resource definitions.
//
// Threads: Parse holds the workspace's lock for writing. ParseFile, Write and
// the accessors take no lock; their callers serialise them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/qoterm/printer.h"
#include "internal/span/span.h"
#include "internal/xpkg/parser.h"
#include "internal/xpkg/workspace/meta.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"
#include "lib/yaml/node.h"

namespace qo::xpkg::workspace {

// An object of the workspace: its metadata.name (possibly empty) and kind.
// Two documents with the same identity are one node; the later one wins.
struct NodeIdentifier {
  std::string name;
  GroupVersionKind gvk;
  auto operator<=>(const NodeIdentifier&) const = default;
};

// A parsed object document.
class Node {
 public:
  virtual ~Node() = default;
  // The document's body: the syntax tree with positions into the file's
  // text as it was parsed.
  virtual const yaml::Node& GetAST() const = 0;
  virtual std::vector<NodeIdentifier> GetDependants() const = 0;
  // The path of the file as walked.
  virtual const std::string& GetFileName() const = 0;
  virtual const GroupVersionKind& GetGVK() const = 0;
  // The document as a generic object.
  virtual const json::Value& GetObject() const = 0;
};

using NodePtr = std::shared_ptr<const Node>;

class PackageNode : public Node {
 public:
  // `ast` points into a tree that `tree` keeps alive.
  PackageNode(std::shared_ptr<const void> tree, const yaml::Node* ast, std::string file_name, GroupVersionKind gvk,
              json::Value obj, size_t doc)
      : tree_(std::move(tree)),
        ast_(ast),
        file_name_(std::move(file_name)),
        gvk_(std::move(gvk)),
        obj_(std::move(obj)),
        doc_(doc) {}

  const yaml::Node& GetAST() const override { return *ast_; }
  std::vector<NodeIdentifier> GetDependants() const override { return {}; }
  const std::string& GetFileName() const override { return file_name_; }
  const GroupVersionKind& GetGVK() const override { return gvk_; }
  const json::Value& GetObject() const override { return obj_; }
  // The document's 0-based position in its file.
  size_t GetDocument() const { return doc_; }

 private:
  std::shared_ptr<const void> tree_;
  const yaml::Node* ast_;
  std::string file_name_;
  GroupVersionKind gvk_;
  json::Value obj_;
  size_t doc_;
};

// One file: its text, and the identities of the nodes parsed from it with
// the nodes themselves (the file's own, also where another file defines an
// object of the same identity).
struct Details {
  std::string Body;
  std::set<NodeIdentifier> NodeIDs;
  std::map<NodeIdentifier, NodePtr> Nodes;
};

class Workspace;
using Option = std::function<void(Workspace&)>;

// How much of a folder Parse reads, in bytes: no file larger than
// `max_file`, no more than `max_total` in all, and no more files once the
// parsed ones hold `max_held` in memory (their text, node trees and
// objects).
struct Limits {
  int64_t max_file;
  int64_t max_total;
  int64_t max_held;
};

class View {
 public:
  // Parses the file at `path`, whose text FileDetails holds under the path's
  // URI (see Workspace::Parse); callers replace that text and parse again
  // after edits. Parsing again adds nodes or replaces nodes of the same
  // identity; nodes of documents no longer there stay. Errors: "invalid path
  // supplied" when no text is held; "failed to parse file %s: ..." (the path
  // relative to the root) for YAML syntax errors and documents that fail,
  // which permissive parsing skips with a warning instead.
  Status ParseFile(const ctx::Ctx& ctx, std::string_view path);

  // Documents of folders whose path contains "example", by kind, in parse
  // order.
  const std::map<GroupVersionKind, std::vector<NodePtr>>& Examples() const { return examples_; }
  std::map<span::URI, Details>& FileDetails() { return uri_to_details_; }
  const std::map<span::URI, Details>& FileDetails() const { return uri_to_details_; }
  // The metadata; absent until a metadata or project document was parsed.
  const std::optional<workspace::Meta>& Meta() const { return meta_; }
  std::optional<workspace::Meta>& MutableMeta() { return meta_; }
  // The folder of the package metadata file (the root until one is found).
  const std::string& MetaLocation() const { return meta_location_; }
  // The metadata file (root/crossplane.yaml until one is found).
  const std::string& MetaPath() const { return meta_path_; }
  // The node the metadata was read from; null when none.
  const std::shared_ptr<const PackageNode>& MetaNode() const { return meta_node_; }
  const std::map<NodeIdentifier, NodePtr>& Nodes() const { return nodes_; }
  // Composite kinds to their claim kinds (empty when there is no claim).
  const std::map<GroupVersionKind, GroupVersionKind>& XRClaimsRefs() const { return xr_claim_refs_; }

 private:
  friend class Workspace;
  friend Option WithPermissiveParser();
  friend Option WithPrinter(std::shared_ptr<qoterm::Printer> printer);

  struct ParseContext {
    json::Value obj;
    std::shared_ptr<const void> tree;
    const yaml::Node* node = nullptr;
    std::string path;
    size_t doc = 0;
    bool root_node = false;
    std::optional<Result<json::Value>> converted;  // the node's JSON form, when already made
  };

  View(std::string root, PackageParser parser);

  // ParseFile on the file's documents as yaml::ParseStream gave them, with
  // the JSON form of those already converted (by index; none: convert here).
  Status ParseParsed(const ctx::Ctx& ctx, std::string_view path, Result<std::vector<yaml::Document>> parsed,
                     std::vector<std::optional<Result<json::Value>>> objects);
  Result<NodeIdentifier> ParseDoc(const ctx::Ctx& ctx, ParseContext& p_ctx);
  Status ParseXRD(const ParseContext& p_ctx);
  Status ParseComposition(const ParseContext& p_ctx);
  Status ParseMeta(const ParseContext& p_ctx, const std::shared_ptr<const PackageNode>& node);
  Status ParseProject(const ParseContext& p_ctx, const std::shared_ptr<const PackageNode>& node);
  void ParseExample(const ParseContext& p_ctx, const NodePtr& node);
  void AppendID(std::string_view path, const NodeIdentifier& id, const NodePtr& node);
  std::string RelativePath(std::string_view path) const;
  void warn(const std::string& text) const;

  std::map<GroupVersionKind, std::vector<NodePtr>> examples_;
  PackageParser parser_;
  std::string meta_location_;
  std::optional<workspace::Meta> meta_;
  std::string meta_path_;
  std::shared_ptr<const PackageNode> meta_node_;
  std::map<span::URI, Details> uri_to_details_;
  std::map<NodeIdentifier, NodePtr> nodes_;
  std::map<GroupVersionKind, GroupVersionKind> xr_claim_refs_;
  std::string root_;
  std::shared_ptr<qoterm::Printer> printer_;
  bool permissive_parser_ = false;
};

class Workspace {
 public:
  // A workspace over the folder `root` of the operating system's file
  // system (unless WithFS), with a discarding logger and printer. Fails as
  // the package parser's construction does.
  static Result<std::unique_ptr<Workspace>> New(std::string root, const std::vector<Option>& opts = {});

  // Reads every ".yaml" file below the root (names in lexical order; a
  // ".github" folder is left out) into FileDetails and parses it. A walk or
  // read failure ends the parse with that error. Failures of single files
  // are collected: the result is their aggregate ("[a, b]" for several).
  // With WithLimits, files are parsed one at a time; a file larger than
  // `max_file` or one that is not a regular file (after links) is left out,
  // and so is every file from the first one that would take what is read
  // past `max_total` or what is held past `max_held`; each is named in a
  // debug line ("file left out of the workspace", "files left out of the
  // workspace" for the rest of the walk).
  Status Parse(const ctx::Ctx& ctx);

  // Writes `meta` as YAML to the metadata file, replacing only the metadata
  // document when the file holds others, in one step; the file keeps its
  // mode (0644 when new).
  Status Write(const Meta& meta);

  const fs::FsPtr& Filesystem() const { return fs_; }
  workspace::View& View() { return view_; }
  const workspace::View& View() const { return view_; }

 private:
  friend Option WithFS(fs::FsPtr fsys);
  friend Option WithLogger(logging::Logger log);
  friend Option WithPermissiveParser();
  friend Option WithPrinter(std::shared_ptr<qoterm::Printer> printer);
  friend Option WithLimits(Limits limits);

  Workspace(std::string root, PackageParser parser);

  fs::FsPtr fs_;
  logging::Logger log_;
  std::shared_mutex mu_;
  std::string root_;
  std::optional<Limits> limits_;
  workspace::View view_;
};

// Reads through `fsys`.
Option WithFS(fs::FsPtr fsys);
Option WithLogger(logging::Logger log);
// Skips documents and files that do not parse, with a warning.
Option WithPermissiveParser();
// Where warnings go (by default nowhere).
Option WithPrinter(std::shared_ptr<qoterm::Printer> printer);
// Bounds what Parse reads (by default everything).
Option WithLimits(Limits limits);

}  // namespace qo::xpkg::workspace
