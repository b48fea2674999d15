// Port forwarding to a pod, as `kubectl port-forward` does it: a local
// listener whose connections are carried to a port of the pod through the
// API server's "portforward" subresource, over one SPDY/3.1 connection
// (protocol "portforward.k8s.io"; per local connection an error stream and a
// data stream sharing a request id).
//
//   auto st = kube::PortForward(ctx, client, {.ns = "crossplane-system", .pod = "webui-0",
//                                             .local_port = 8080, .remote_port = 80},
//                               [](int port) { ... listening ... });
#pragma once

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

// Connects to the server, listens, calls `ready` with the local port, and
// forwards until `ctx` ends (then Ok: the listener and every connection are
// closed) or the server ends the connection ("lost connection to pod").
// Errors before `ready`: "error upgrading connection: CAUSE", "unable to
// listen on HOST:PORT: CAUSE". Credentials: bearer tokens, token files,
// basic authentication and client certificates (exec plugins are refused).
Status PortForward(const ctx::Ctx& ctx, const Client& client, const PortForwardOptions& opts,
                   const std::function<void(int port)>& ready);

}  // namespace qo::kube
