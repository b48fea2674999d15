// The local development control plane: a single-node kind cluster on the
// workstation's Docker engine with KVD installed from its chart, a read-only
// TLS package registry container beside it on the "kind" network, the
// profile's pull secret and image configuration, and on request an
// ingress-nginx controller with an Ingress for the KVD web UI.
//
//   auto cfg = ctp::DefaultEnsureConfig();
//   ctp::WithControlPlaneName("dev")(cfg);
//   auto cp = QO_TRY(ctp::EnsureLocalDevControlPlane(ctx, qctx, cfg));
//   ...
//   QO_TRY(cp->Teardown(ctx, false));
//
// The kind cluster is driven through the `kind` command (Settings::kind).
// Names reach a container name, a cluster name and a shell-free exec, so
// they are checked as DNS-1123 labels before anything is called.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctp/ctp.h"
#include "lib/kube/kubeconfig/model.h"

namespace qo::ctp {

inline constexpr size_t kMaxClusterNameLength = 49;
inline constexpr std::string_view kKindNodeDigest =
    "sha256:a1ed56cfb0e7b93589bdf97c8cd566405a265939e3620fc4f5de89adff580ae5";
inline constexpr std::string_view kCABundleNodePath = "/etc/ssl/certs/qo-custom-ca.pem";
inline constexpr std::string_view kRegistryDataPath = "/registry-data";
inline constexpr std::string_view kLocalRegistryTLSSecret = "local-registry-tls";
inline constexpr std::string_view kLocalRegistryCertConfigMap = "local-registry-cert";
inline constexpr std::string_view kLocalRegistryImageConfig = "local-registry";
inline constexpr std::string_view kCASecret = "qo-ca";
inline constexpr std::string_view kIngressNginxVersion = "4.12.1";

// Addresses and programs the local path uses; tests point them at their
// own peers.
struct Settings {
  // The maker's package registry host (images, and the KVD chart below).
  std::string registry_host = "xpkg.morvane.io";
  std::string kvd_chart_repo = "oci://xpkg.morvane.io/morvane";
  std::string ingress_chart_repo = "https://kubernetes.github.io/ingress-nginx";
  // A public wildcard name that resolves to 127.0.0.1.
  std::string webui_host = "127.0.0.1.nip.io";
  // The kind command (a path, or a name looked up in PATH).
  std::string kind = "kind";
  // The bound of every wait of the local path.
  std::chrono::seconds wait_limit{600};
};
Settings& LocalSettings();

// Checks a control-plane name (after cutting it to 49 bytes) as a DNS-1123
// label: "invalid control plane name %q: ...".
Status ValidateLocalName(std::string_view name);
// The name cut to its first 49 bytes.
std::string LocalName(std::string_view name);

// The three images a local control plane pulls, not rewritten: the kind node
// image, the registry image and the postgres image.
Result<std::vector<std::string>> LocalDevImages();

// One port mapping of the kind node ("host:container", TCP).
struct PortMapping {
  int host_port = 0;
  int container_port = 0;
};
// From WithIngress's text: empty and ingress gives 0:80, empty without
// ingress nothing, else "HOST:CONTAINER" ("invalid port mapping: %s").
Result<std::optional<PortMapping>> CreatePortMappings(std::string_view text, bool ingress);
// The kind cluster configuration as YAML.
Result<std::string> KindConfig(const std::optional<PortMapping>& mapping, bool ingress, std::string_view ca_bundle);

// The bundles one after another, each ending in exactly one newline.
std::string MergeCABundles(const std::vector<std::string>& bundles);

// A node of a kind cluster: a container of the engine.
struct KindNode {
  std::string name;
};

class LocalDevControlPlane : public DevControlPlaneBase, public SideloadingControlPlane {
 public:
  LocalDevControlPlane(std::string name, kubeconfig::Config kubeconfig, kube::Client client, std::string registry_dir,
                       std::string registry_container_id)
      : DevControlPlaneBase(std::move(kubeconfig), std::move(client)),
        name_(std::move(name)),
        registry_dir_(std::move(registry_dir)),
        registry_container_id_(std::move(registry_container_id)),
        registry_hostname_(name_ + "-registry:5000") {}

  std::string Info() const override;
  std::string ShortDescription() const override { return "kind cluster " + name_; }
  // Deletes the cluster, the registry container and the registry folder
  // (`force` is not needed here).
  Status Teardown(const ctx::Ctx& ctx, bool force) override;
  Status Sideload(const ctx::Ctx& ctx, const ImageTagMap& images, const name::Tag& tag) override;

  const std::string& name() const { return name_; }
  const std::string& registry_dir() const { return registry_dir_; }
  const std::string& registry_container_id() const { return registry_container_id_; }
  const std::string& registry_hostname() const { return registry_hostname_; }

 private:
  std::string name_;
  std::string registry_dir_;
  std::string registry_container_id_;
  std::string registry_hostname_;
};

class IngressLocalDevControlPlane : public LocalDevControlPlane, public IngressControlPlane {
 public:
  IngressLocalDevControlPlane(LocalDevControlPlane local, std::string port_mapping)
      : LocalDevControlPlane(std::move(local)), port_mapping_(std::move(port_mapping)) {}
  std::string Info() const override;
  // "http://HOST:PORT" of the wildcard host and the mapping's host port;
  // empty without a mapping.
  std::string WebUIAddress() const override;
  const std::string& port_mapping() const { return port_mapping_; }

 private:
  std::string port_mapping_;
};

// The local path of EnsureDevControlPlane.
Result<std::shared_ptr<LocalDevControlPlane>> EnsureLocalDevControlPlane(const ctx::Ctx& ctx,
                                                                          const morvane::Context& qctx,
                                                                          const EnsureDevControlPlaneConfig& cfg);
// The local path of FindDevControlPlane; nothing (and no error) when no kind
// cluster has the name.
Result<std::shared_ptr<LocalDevControlPlane>> FindLocalDevControlPlane(const ctx::Ctx& ctx,
                                                                        const morvane::Context& qctx,
                                                                        const FindDevControlPlaneConfig& cfg);

// The registry's TLS Secret and CA ConfigMap (the CA followed by `extra_ca`).
struct RegistryCertificate {
  kube::Object secret;
  kube::Object config_map;
};
Result<RegistryCertificate> EnsureLocalRegistryCertificate(const ctx::Ctx& ctx, const kube::Client& client,
                                                           std::string_view server_name, std::string_view extra_ca);
// Starts (or reuses) the registry container; gives its ID.
Result<std::string> EnsureLocalRegistry(const ctx::Ctx& ctx, const std::vector<KindNode>& nodes,
                                        std::string_view container_name, std::string_view dir,
                                        const kube::Object& tls_secret, std::string_view image);
Status TeardownLocalRegistry(const ctx::Ctx& ctx, std::string_view container_id);
// Writes ca.crt and hosts.toml below /etc/containerd/certs.d/NAME:5000 of
// every node (an archive copy, no shell).
Status ConfigureContainerdLocalRegistry(const ctx::Ctx& ctx, const std::vector<KindNode>& nodes,
                                        std::string_view container_name, std::string_view ca);

}  // namespace qo::ctp
