// The language server's operations: the initialize handshake, validation
// of opened, changed and saved documents, rebuilds of the folder's
// snapshot when watched files or the package cache change, and publishing
// the results as diagnostics.
//
//   auto server = QO_TRY(Server::New({WithLogger(log)}));
//   server->Initialize(conn, id, params);   // on the connection's reader
//   server->DidChange(uri, changes);
//   server->Stop();                         // ends and joins the background tasks
//
// Handlers run on the connection's reader, one at a time. The current
// snapshot is a shared pointer swapped under a lock, so background rebuilds
// never race a handler; rebuilds themselves run one after another.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/lsp/protocol.h"
#include "internal/version/informer.h"
#include "internal/xpls/dispatcher/dispatcher.h"
#include "internal/xpkg/snapshot/snapshot.h"
#include "lib/ctx/ctx.h"
#include "lib/jsonrpc/jsonrpc.h"

namespace qo::xpls::server {

class Server final : public dispatcher::Server, public std::enable_shared_from_this<Server> {
 public:
  using Option = std::function<void(Server&)>;

  // A server with a dependency manager over the user's package cache,
  // watched every 100 ms, unless WithDepManager. Errors: the dependency
  // manager's creation.
  static Result<std::shared_ptr<Server>> New(const std::vector<Option>& opts = {});
  ~Server() override;

  // Answers the initialize request `id`: makes the first snapshot of the
  // folder "rootUri" names, starts the cache watch, replies with the
  // capabilities, then registers the file watchers, validates the metadata
  // file and looks for a newer release in the background. A folder that
  // cannot be read is answered with an error; the server stays usable for
  // another initialize. Once one has been answered, every later initialize
  // is refused with the error "the server is already initialized"
  // (invalid request) and changes nothing.
  void Initialize(const std::shared_ptr<jsonrpc::Conn>& conn, const json::Value& id, const json::Value& params) override;
  void DidOpen(const lsp::DocumentURI& uri) override;
  void DidChange(const lsp::DocumentURI& uri, const std::vector<lsp::ContentChange>& changes) override;
  void DidSave(const lsp::DocumentURI& uri) override;
  void DidChangeWatchedFiles(const std::vector<lsp::DocumentURI>& uris) override;

  // Ends the background tasks and waits for them.
  void Stop();

  friend Option WithLogger(logging::Logger log);
  friend Option WithDepManager(std::shared_ptr<xpkg::snapshot::DepManager> m);
  friend Option WithInformer(version::Informer informer);

 private:
  Server() = default;
  std::shared_ptr<xpkg::snapshot::Snapshot> Current() const;
  void SetCurrent(std::shared_ptr<xpkg::snapshot::Snapshot> s);
  void Publish(const std::string& uri, const std::vector<lsp::Diagnostic>& ds);
  void StartCacheWatch();
  void Refresh();
  void Spawn(std::function<void()> fn);

  std::shared_ptr<jsonrpc::Conn> conn_;
  std::optional<version::Informer> i_;
  logging::Logger log_;
  std::shared_ptr<xpkg::snapshot::DepManager> m_;
  // Held while a snapshot is rebuilt, installed, validated and published.
  std::mutex mu_;
  std::string root_;
  std::shared_ptr<xpkg::snapshot::Factory> snap_factory_;
  mutable std::mutex snap_mu_;
  std::shared_ptr<xpkg::snapshot::Snapshot> snap_;

  ctx::Ctx bg_;
  ctx::CancelFunc cancel_bg_;
  xpkg::dep::cache::EventChannelPtr events_;
  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
  bool stopped_ = false;
};

Server::Option WithLogger(logging::Logger log);
Server::Option WithDepManager(std::shared_ptr<xpkg::snapshot::DepManager> m);
Server::Option WithInformer(version::Informer informer);

}  // namespace qo::xpls::server
