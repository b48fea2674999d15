// The ingress-nginx controller as a prerequisite of local development
// control planes (a kind node exposing host ports) and of Spaces (a cloud
// load balancer): its chart values and an install that waits for the
// controller.
//
//   auto nginx = QO_TRY(ingressnginx::New(rest, "LoadBalancer"));
//   if (!QO_TRY(nginx->IsInstalled())) QO_TRY(nginx->Install());
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/install/install.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"
#include "lib/kube/kubeconfig/client_config.h"

namespace qo::ingressnginx {

inline constexpr std::string_view kName = "ingress-nginx";
inline constexpr std::string_view kVersion = "4.12.1";
// The public chart repository (an HTTPS chart repository with an index).
inline constexpr std::string_view kRepoURL = "https://kubernetes.github.io/ingress-nginx";

// The chart values for `service_type`, a new map on every call: host ports
// on a node labelled ingress-ready for anything but "LoadBalancer" (compared
// exactly), a published load balancer for "LoadBalancer".
install::Values GetValues(std::string_view service_type);

class IngressNginx {
 public:
  std::string GetName() const { return std::string(kName); }
  // Whether the cluster has any IngressClass (of any controller).
  Result<bool> IsInstalled();
  // Installs the chart unless installed, then waits until the controller
  // Deployment has all its replicas ready (every 2 s, at most wait_limit:
  // "timed out waiting for the ingress-nginx-controller Deployment in
  // namespace ingress-nginx to be ready").
  Status Install();

  std::unique_ptr<install::Manager> mgr;
  std::optional<kube::Client> kclient;
  install::Values values;
  std::chrono::milliseconds poll{2000};
  std::chrono::seconds wait_limit{600};
};

// Errors: "failed to create helm manager for ingress-nginx: ...", "failed to
// create kubernetes client for helm chart ingress-nginx: ...". `repo_url`
// defaults to kRepoURL.
Result<std::unique_ptr<IngressNginx>> New(const kubeconfig::RestConfig& config, std::string_view service_type,
                                          std::string_view repo_url = kRepoURL);

}  // namespace qo::ingressnginx
