// Which Kubernetes flavour a Space is installed on: given with --set
// clusterType=..., or read from the nodes' provider identifiers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/qoterm/printer.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"

namespace qo::cmd::space::defaults {

// "eks", "gke", "aks", "kind", "generic", or any lower-cased text given.
using CloudType = std::string;

struct CloudConfig {
  CloudType ClusterType;
  bool PublicIngress = false;
};

// The first node whose provider identifier names a known provider decides;
// "generic" otherwise, also when the nodes cannot be listed.
CloudType DetectKubernetes(const kube::Client& client);

// `cluster_type` lower-cased, or detected when empty; prints which defaults
// apply. Public ingress for every type but "generic" and "kind". Fails with
// "no kubernetes client" without a client.
Result<CloudConfig> GetConfig(const std::optional<kube::Client>& client, std::string_view cluster_type,
                              qoterm::Printer& printer);

}  // namespace qo::cmd::space::defaults
