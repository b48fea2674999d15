// Port forwarding to a pod, as `kubectl port-forward` does it: a local
// listener whose connections are carried to a port of the pod through the
// API server's "portforward" subresource, over one SPDY/3.1 connection
// (protocol "portforward.k8s.io"; per local connection an error stream and a
// data stream sharing a request id).
//
//   auto st = kube::PortForward(ctx, client, {.ns = "crossplane-system", .pod = "webui-0",
//                                             .local_port = 8080, .remote_port = 80},
//                               [](int port) { ... listening ... });
//
// One thread serves the whole session without blocking on any peer: bytes
// for a local connection that does not read wait in that connection's own
// buffer, so a stalled client holds up only its own stream; past
// kMaxStreamBuffer (or kMaxBuffered for all of them) it is closed and its
// streams reset, since the servers' SPDY side sends without flow control.
// Local clients are read only while the frames waiting for the server stay
// small.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"

namespace qo::kube {

struct PortForwardOptions {
  std::string ns;
  std::string pod;
  // The local address to listen on ("localhost" is 127.0.0.1).
  std::string address = "localhost";
  // 0 lets the system choose.
  int local_port = 0;
  int remote_port = 0;
  // Where the errors the pod side reports for a connection are written.
  std::FILE* err = stderr;
};

// Bytes from the pod waiting for one local connection to read them.
inline constexpr size_t kMaxStreamBuffer = 4 << 20;
// Bytes waiting for all local connections together.
inline constexpr size_t kMaxBuffered = 32 << 20;
// The text the pod side may send on one connection's error stream.
inline constexpr size_t kMaxErrorStream = 64 << 10;
// Frames waiting to be sent to a server that does not read them.
inline constexpr size_t kMaxUnsent = 8 << 20;

// Connects to the server (with the client's credentials, an exec plugin's
// included: a 401 makes the plugin run once more and the upgrade be tried
// again), listens, calls `ready` with the local port, and forwards until
// `ctx` ends (then Ok: the listener and every connection are closed) or
// the session ends or breaks first, which fails with "lost connection to
// pod: CAUSE": the server closed the connection, sent GOAWAY, reset a
// stream that was in use, sent bytes that are not SPDY/3.1 frames (the
// codec's error), an error stream longer than kMaxErrorStream, or stopped
// reading while kMaxUnsent bytes waited for it. Errors before `ready`:
// "error upgrading connection: CAUSE", "unable to listen on HOST:PORT:
// CAUSE".
Status PortForward(const ctx::Ctx& ctx, const Client& client, const PortForwardOptions& opts,
                   const std::function<void(int port)>& ready);

}  // namespace qo::kube
