/*
 * Settles the cluster type and derives the public ingress setting from it. GetConfig takes the
 * caller's type if one is given and otherwise asks DetectKubernetes, which reads the node list and
 * turns a failed lookup into a fallback type instead of an error.
 */
#include "cmd/qo/space/defaults/defaults.h"

#include <algorithm>
#include <cctype>

#include "lib/kube/errors.h"

namespace qo::cmd::space::defaults {

CloudType DetectKubernetes(const kube::Client& client) {
  auto list = client.List(ctx::Background(), {"", "v1", "nodes"}, "");
  if (!list) return "generic";
  const json::Value* items = kube::NestedField(*list, {"items"});
  if (items == nullptr || !items->is_array()) return "generic";
  for (const auto& node : *items) {
    const json::Value* id = kube::NestedField(node, {"spec", "providerID"});
    // A node without a provider identifier doesn't end the search; a later node may still decide.
    if (id == nullptr || !id->is_string()) continue;
    std::string text = id->get<std::string>();
    std::string provider = text.substr(0, text.find("://"));
    if (provider == "aws") return "eks";
    if (provider == "gce") return "gke";
    if (provider == "kind") return "kind";
    if (provider == "azure") return "aks";
  }
  return "generic";
}

Result<CloudConfig> GetConfig(const std::optional<kube::Client>& client, std::string_view cluster_type,
                              qoterm::Printer& printer) {
  if (!client) return Fail("no kubernetes client");
  CloudConfig cfg;
  if (cluster_type.empty()) {
    cfg.ClusterType = DetectKubernetes(*client);
  } else {
    cfg.ClusterType = std::string(cluster_type);
    // Lower-casing lets "Kind" match the comparison below. The unsigned char parameter matters
    // because tolower is undefined for negative values.
    std::transform(cfg.ClusterType.begin(), cfg.ClusterType.end(), cfg.ClusterType.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  if (cfg.ClusterType == "generic" || cfg.ClusterType == "kind") {
    printer.PrintInfo("Setting defaults for vanilla Kubernetes (type " + cfg.ClusterType + ")");
    cfg.PublicIngress = false;
  } else {
    // Upper-cases a copy for the message, so ClusterType stays lower-case for callers.
    std::string upper = cfg.ClusterType;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    printer.PrintInfo("Applying settings for Managed Kubernetes on " + upper);
    cfg.PublicIngress = true;
  }
  return cfg;
}

}  // namespace qo::cmd::space::defaults
