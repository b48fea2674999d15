// The front of a FakeKube serving port forwards: each connection's first
// request is read here; a pod's "portforward" upgrade to SPDY/3.1 is served
// here, every other request is relayed to the API server behind it.
#pragma once

namespace qo::fakekube {

class FakeKube;

// Serves the connection `fd` (closed on return) until either side ends it
// or `stop_fd` becomes readable; `api_port` is the API server's port.
void ServeFront(FakeKube& kube, int fd, int stop_fd, int api_port);

}  // namespace qo::fakekube
