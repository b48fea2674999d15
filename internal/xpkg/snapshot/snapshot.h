// The language server's picture of one package or project folder: its YAML
// files parsed into nodes, the packages its metadata depends on (from the
// local package cache) and one validator chain per group, version and kind.
//
//   auto factory = QO_TRY(Factory::New("/work/pkg", {WithLogger(log), WithDepManager(deps)}));
//   std::shared_ptr<Snapshot> snap = QO_TRY(factory->NewSnapshot(ctx));
//   std::vector<lsp::Diagnostic> ds = QO_TRY(snap->Validate(ctx, uri));
//   QO_TRY(snap->UpdateContent(ctx, uri, changes));   // an editor's edit
//   QO_TRY(snap->ReParseFile(ctx, path));
//
// A definition in the folder (CRD, XRD) replaces a dependency's definition
// of the same kind. Validating a file runs, for each object in it, the
// chain of the object's kind and places each problem on the offending YAML
// value. Validation holds the snapshot's lock shared; edits and re-parsing
// hold it exclusively. The validator table and the package map do not
// change after the snapshot is made.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/lsp/protocol.h"
#include "internal/span/span.h"
#include "internal/xpkg/dep/cache/cache.h"
#include "internal/xpkg/dep/manager/manager.h"
#include "internal/xpkg/object.h"
#include "internal/xpkg/reader.h"
#include "internal/xpkg/snapshot/validator/validator.h"
#include "internal/xpkg/workspace/workspace.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::xpkg::snapshot {

using GVK = meta::GroupVersionKind;

// What snapshots use of the dependency manager.
class DepManager {
 public:
  virtual ~DepManager() = default;
  // The versions of the dependency's package that the cache holds.
  virtual Result<std::vector<std::string>> Versions(const ctx::Ctx& ctx, const Dependency& dep) const = 0;
  // The cached packages of the dependencies (and theirs) by package name;
  // dependencies not in the cache are left out.
  virtual Result<std::map<std::string, ParsedPackage>> View(const ctx::Ctx& ctx,
                                                            const std::vector<Dependency>& deps) const = 0;
  // A new subscription to changes of the cache.
  virtual dep::cache::EventChannelPtr Watch() const = 0;
};

// The package dependency manager as a DepManager.
std::shared_ptr<DepManager> FromManager(std::shared_ptr<dep::manager::Manager> m);

class Snapshot;

// What a snapshot reads of its folder: no file over 16 MiB, no more than
// 256 MiB in all, and no more files once the parsed ones hold 160 MiB; what
// is left out is named in the logger's debug lines.
inline constexpr int64_t kMaxWorkspaceFile = int64_t{16} << 20;
inline constexpr int64_t kMaxWorkspace = int64_t{256} << 20;
inline constexpr int64_t kMaxWorkspaceHeld = int64_t{160} << 20;

class Factory {
 public:
  using Option = std::function<void(Factory&)>;
  // A factory for the folder `workdir`. Without WithDepManager, a
  // dependency manager over the user's package cache. Errors: the
  // manager's creation, the schemes'.
  static Result<std::shared_ptr<Factory>> New(std::string workdir, const std::vector<Option>& opts = {});

  // A new snapshot: the folder parsed from disk (permissively: files and
  // documents that do not parse are left out, and so is what passes the
  // bounds above), the dependencies loaded,
  // the validator table filled. Errors: the workspace's, the metadata's
  // dependencies, the package view.
  Result<std::shared_ptr<Snapshot>> NewSnapshot(const ctx::Ctx& ctx) const;
  // The dependency manager's cache events.
  dep::cache::EventChannelPtr WatchExt() const { return m_->Watch(); }

  friend Option WithLogger(logging::Logger log);
  friend Option WithDepManager(std::shared_ptr<DepManager> m);

 private:
  Factory() = default;
  logging::Logger log_;
  std::shared_ptr<DepManager> m_;
  std::string workdir_;
  std::shared_ptr<const Scheme> obj_scheme_;
  std::shared_ptr<const Scheme> meta_scheme_;
};

Factory::Option WithLogger(logging::Logger log);
Factory::Option WithDepManager(std::shared_ptr<DepManager> m);

class Snapshot {
 public:
  // The chain of a kind, or null.
  const validator::ObjectValidator* Validator(const GVK& gvk) const;
  // The dependency package of that name, or null.
  const ParsedPackage* Package(const std::string& name) const;
  // The dependency packages; absent when the folder has no metadata.
  const std::optional<std::map<std::string, ParsedPackage>>& Packages() const { return packages_; }

  // The diagnostics of the file. Errors: "invalid path supplied" for a file
  // the snapshot does not hold.
  Result<std::vector<lsp::Diagnostic>> Validate(const ctx::Ctx& ctx, const span::URI& uri) const;
  // Every file's diagnostics (an empty list for a file that fails).
  std::map<span::URI, std::vector<lsp::Diagnostic>> ValidateAllFiles(const ctx::Ctx& ctx) const;
  // The metadata file's URI and diagnostics (an empty list when there is no
  // such file).
  Result<std::pair<span::URI, std::vector<lsp::Diagnostic>>> ValidateMeta(const ctx::Ctx& ctx) const;

  // Applies an editor's changes to the snapshot's copy of the file (see
  // lsp::ApplyChanges); nothing changes on an error. Errors also: "invalid
  // path supplied" for an empty URI, "could not find corresponding file
  // body for %s" (the file's path) for a file the snapshot does not hold.
  Status UpdateContent(const ctx::Ctx& ctx, const span::URI& uri, const std::vector<lsp::ContentChange>& changes);
  // Parses the file again from the snapshot's copy; its nodes become those
  // of the new text (objects removed or renamed are gone). The validator
  // table stays as it was.
  Status ReParseFile(const ctx::Ctx& ctx, const std::string& path);

  // For validators, which run under the lock Validate holds.
  const workspace::View& WorkspaceView() const { return ws_->View(); }
  const fs::FsPtr& Filesystem() const { return ws_->Filesystem(); }
  const DepManager& Deps() const { return *dm_; }
  const Scheme& ObjScheme() const { return *obj_scheme_; }
  const Scheme& MetaScheme() const { return *meta_scheme_; }
  const logging::Logger& Log() const { return log_; }

 private:
  friend class Factory;
  Snapshot() = default;
  Status Load(const ctx::Ctx& ctx);
  std::vector<lsp::Diagnostic> Diagnose(const workspace::Node& node, std::string_view content,
                                        const validator::Result& result) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<DepManager> dm_;
  std::unique_ptr<workspace::Workspace> ws_;
  logging::Logger log_;
  std::shared_ptr<const Scheme> obj_scheme_;
  std::shared_ptr<const Scheme> meta_scheme_;
  std::optional<std::map<std::string, ParsedPackage>> packages_;
  validator::Map validators_;
};

// The validators one decoded object defines or needs, by kind. Errors:
// "object is not a known type", and those of reading a definition.
Result<validator::Map> ValidatorsForObj(const ctx::Ctx& ctx, const Object& obj, const Snapshot& s);

// Where a problem's path points in a document: the node of "$." + path
// ("a.b[2].c"); a path starting with "." gives the document's first key.
// Null when nothing is there.
const yaml::Node* FindPath(const yaml::Node& root, std::string_view path);

}  // namespace qo::xpkg::snapshot
