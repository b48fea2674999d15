// Tunnels through an HTTP proxy with CONNECT, for transports (SSH) that
// cannot speak to an HTTP proxy themselves.
//
//   auto conn = qo::git::DialThroughProxy(ctx, "http://user:pw@proxy:3128", "github.com:22");
//   if (!conn) ...;
//   (*conn)->Write("SSH-2.0-...\r\n");
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::git {

// The connection handed out after a successful CONNECT. Reads first return
// what the proxy sent right after its answer (already read with it), then
// read the socket. Close() may be called from several threads; only the
// first call has an effect.
class BufferedConn {
 public:
  BufferedConn(int fd, std::string pending, ctx::CallbackHandle watcher)
      : fd_(fd), pending_(std::move(pending)), watcher_(std::move(watcher)) {}
  ~BufferedConn() { Close(); }
  BufferedConn(const BufferedConn&) = delete;
  BufferedConn& operator=(const BufferedConn&) = delete;

  // Up to `n` bytes; 0 at end of stream.
  Result<size_t> Read(char* buf, size_t n);
  Status Write(std::string_view data);
  Status Close();
  int fd() const { return fd_; }
  // Bytes read with the proxy's answer that Read has not returned yet; a
  // caller polling fd() must take these first.
  size_t Pending() const { return pending_.size(); }

 private:
  int fd_;
  std::string pending_;
  ctx::CallbackHandle watcher_;
  std::once_flag close_once_;
};

// Connects to the proxy of `proxy_url` ("http://[user[:password]@]host[:port]")
// and asks it for a tunnel to `target` ("host:port"). Ending `ctx` before the
// answer closes the connection. Errors: "failed to connect to proxy HOST:PORT",
// "failed to send CONNECT request", "failed to read proxy response",
// "proxy CONNECT failed with status: CODE REASON".
Result<std::unique_ptr<BufferedConn>> DialThroughProxy(const ctx::Ctx& ctx,
                                                       std::string_view proxy_url,
                                                       std::string_view target);

}  // namespace qo::git
