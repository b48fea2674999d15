// The connection's request handler: every message goes to the dispatcher
// with the server.
//
//   auto h = QO_TRY(Handler::New({WithLogger(log)}));
//   Status st = h->Serve(ctx, jsonrpc::NewFdStream(0, 1));   // until exit or end of input
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/xpls/dispatcher/dispatcher.h"
#include "internal/xpls/server/server.h"
#include "lib/jsonrpc/jsonrpc.h"

namespace qo::xpls::handler {

class Handler {
 public:
  using Option = std::function<void(Handler&)>;
  // The server first (with `server_opts` after the handler's logger), then
  // the dispatcher. Errors: the server's creation.
  static Result<std::unique_ptr<Handler>> New(const std::vector<Option>& opts,
                                              std::vector<server::Server::Option> server_opts = {});

  void Handle(const std::shared_ptr<jsonrpc::Conn>& conn, const jsonrpc::Message& m);
  // Runs a connection over `stream` until the client sends "exit", closes
  // its side, or `ctx` ends, then stops the server's background tasks.
  // Errors: a read or framing error of the stream; after "exit" without
  // "shutdown", an error with exit status 1.
  Status Serve(const ctx::Ctx& ctx, std::unique_ptr<jsonrpc::Stream> stream);

  friend Option WithLogger(logging::Logger log);

 private:
  Handler() = default;
  logging::Logger log_;
  std::unique_ptr<dispatcher::Dispatcher> d_;
  std::shared_ptr<server::Server> s_;
};

Handler::Option WithLogger(logging::Logger log);

}  // namespace qo::xpls::handler
