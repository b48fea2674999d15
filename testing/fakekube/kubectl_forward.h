// `kubectl port-forward` against a FakeKube, as the oracle for our own
// port forwarding: started with a kubeconfig and a private HOME, over its
// SPDY transport (FakeKube serves no WebSocket one), stopped with the
// object.
//
//   fakekube::KubectlPortForward kubectl(kubectl_path, kubeconfig_path, home, "pod/web", 8080);
//   ASSERT_NE(kubectl.Port(), 0) << kubectl.Output();
//   ... curl http://127.0.0.1:<Port()> ...
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "lib/ctx/ctx.h"
#include "lib/proc/proc.h"

namespace qo::fakekube {

class KubectlPortForward {
 public:
  KubectlPortForward(const std::string& kubectl, const std::string& kubeconfig, const std::string& home,
                     const std::string& target, int remote_port);
  ~KubectlPortForward();
  KubectlPortForward(const KubectlPortForward&) = delete;
  KubectlPortForward& operator=(const KubectlPortForward&) = delete;

  // The local port once kubectl says it forwards (30 seconds at most); 0
  // when it did not.
  int Port();
  // What kubectl printed (both streams).
  std::string Output();

 private:
  int remote_port_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::pair<ctx::Ctx, ctx::CancelFunc> cancellable_ = ctx::WithCancel(ctx::Background());
  std::optional<proc::Process> process_;
};

}  // namespace qo::fakekube
