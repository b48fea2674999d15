// Maps the protocol's methods to the language server's operations.
//
//   Dispatcher d({WithLogger(log)});
//   conn.Run(ctx, [&](jsonrpc::Conn& c, const jsonrpc::Message& m) { d.Dispatch(conn_ptr, m, server); });
//   int status = d.ExitStatus();   // after "exit": 0 when "shutdown" came first, else 1
//
// Handled: "initialize", "initialized", "shutdown" and "exit",
// "textDocument/didOpen", "didChange", "didSave" and "didClose", and
// "workspace/didChangeWatchedFiles". Other requests are answered with
// MethodNotFound; other notifications are ignored. Notifications whose
// parameters do not decode are dropped with a debug line.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/lsp/protocol.h"
#include "lib/jsonrpc/jsonrpc.h"

namespace qo::xpls::dispatcher {

// The operations the dispatcher calls.
class Server {
 public:
  virtual ~Server() = default;
  virtual void DidChange(const lsp::DocumentURI& uri, const std::vector<lsp::ContentChange>& changes) = 0;
  virtual void DidChangeWatchedFiles(const std::vector<lsp::DocumentURI>& uris) = 0;
  virtual void DidOpen(const lsp::DocumentURI& uri) = 0;
  virtual void DidSave(const lsp::DocumentURI& uri) = 0;
  virtual void Initialize(const std::shared_ptr<jsonrpc::Conn>& conn, const json::Value& id,
                          const json::Value& params) = 0;
};

class Dispatcher {
 public:
  using Option = std::function<void(Dispatcher&)>;
  explicit Dispatcher(const std::vector<Option>& opts = {});

  // Handles one message; "exit" stops the connection.
  void Dispatch(const std::shared_ptr<jsonrpc::Conn>& conn, const jsonrpc::Message& m, Server& s);
  // The process's status after "exit": 0 when "shutdown" was answered
  // before, 1 otherwise.
  int ExitStatus() const { return shutdown_ ? 0 : 1; }
  bool Exited() const { return exited_; }

  friend Option WithLogger(logging::Logger log);

 private:
  logging::Logger log_;
  bool shutdown_ = false;
  bool exited_ = false;
};

Dispatcher::Option WithLogger(logging::Logger log);

}  // namespace qo::xpls::dispatcher
