/*
 * Ties one connection to one server: New wires the logger, server and dispatcher together, Serve
 * runs the message loop and passes each message through Handle, and the server's tasks are stopped
 * before Serve returns.
 */
#include "internal/xpls/handler/handler.h"

namespace qo::xpls::handler {

Handler::Option WithLogger(logging::Logger log) {
  return [log = std::move(log)](Handler& h) { h.log_ = log; };
}

Result<std::unique_ptr<Handler>> Handler::New(const std::vector<Option>& opts,
                                              std::vector<server::Server::Option> server_opts) {
  std::unique_ptr<Handler> h(new Handler());
  h->log_ = logging::Discard();
  for (const Option& o : opts) o(*h);
  // Placed in front so that a logger among the caller's own server options is applied later and
  // wins.
  server_opts.insert(server_opts.begin(), server::WithLogger(h->log_));
  h->s_ = QO_TRY(server::Server::New(server_opts));
  h->d_ = std::make_unique<dispatcher::Dispatcher>(std::vector<dispatcher::Dispatcher::Option>{dispatcher::WithLogger(h->log_)});
  return h;
}

void Handler::Handle(const std::shared_ptr<jsonrpc::Conn>& conn, const jsonrpc::Message& m) {
  d_->Dispatch(conn, m, *s_);
}

Status Handler::Serve(const ctx::Ctx& ctx, std::unique_ptr<jsonrpc::Stream> stream) {
  auto conn = std::make_shared<jsonrpc::Conn>(std::move(stream));
  Status st = conn->Run(ctx, [&](jsonrpc::Conn&, const jsonrpc::Message& m) { Handle(conn, m); });
  // Runs before the result is looked at, so the tasks end on the error path too. A stopped server
  // starts no new tasks, so a Handler serves one session.
  s_->Stop();
  if (!st) return st;
  if (d_->Exited() && d_->ExitStatus() != 0) {
    return Fail(qo::New("exit notification received before shutdown").WithExitStatus(d_->ExitStatus()));
  }
  return Ok();
}

}  // namespace qo::xpls::handler
