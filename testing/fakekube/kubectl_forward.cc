/*
 * Runs kubectl as a child process and learns the local port from what it prints. The constructor
 * starts it without waiting for the forward, a callback gathers both output streams in out_ under
 * mu_, and Port waits on that text until the forwarding line appears.
 */
#include "testing/fakekube/kubectl_forward.h"

#include <chrono>
#include <regex>

#include <fmt/format.h>

namespace qo::fakekube {

KubectlPortForward::KubectlPortForward(const std::string& kubectl, const std::string& kubeconfig,
                                       const std::string& home, const std::string& target, int remote_port)
    : remote_port_(remote_port) {
  // With nothing before the colon, kubectl picks a free local port itself.
  proc::Command cmd{.args = {kubectl, "port-forward", target, fmt::format(":{}", remote_port), "--kubeconfig",
                             kubeconfig},
                    .extra_env = {"HOME=" + home, "KUBECTL_PORT_FORWARD_WEBSOCKETS=false"}};
  auto collect = [this](std::string_view s) {
    std::lock_guard lock(mu_);
    out_ += s;
    cv_.notify_all();
  };
  cmd.stdout_sink = proc::Sink::Callback(collect);
  cmd.stderr_sink = proc::Sink::Callback(collect);
  auto p = proc::Process::Start(cancellable_.first, cmd);
  if (p) {
    process_.emplace(std::move(*p));
  } else {
    out_ = "cannot start kubectl: " + p.error().Message();
  }
}

KubectlPortForward::~KubectlPortForward() {
  // A port-forward runs until stopped, so the cancel has to come before the Wait.
  cancellable_.second();
  if (process_) process_->Wait();
}

int KubectlPortForward::Port() {
  const std::regex forwarding(fmt::format(R"(Forwarding from 127\.0\.0\.1:(\d+) -> {})", remote_port_));
  std::smatch m;
  std::unique_lock lock(mu_);
  if (!process_) return 0;
  if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return std::regex_search(out_, m, forwarding); })) return 0;
  // The match points into out_, so it is read while the lock still keeps the callback from
  // appending.
  return std::stoi(m[1]);
}

std::string KubectlPortForward::Output() {
  std::lock_guard lock(mu_);
  return out_;
}

}  // namespace qo::fakekube
