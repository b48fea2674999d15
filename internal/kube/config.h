// Cluster access from a kubeconfig: REST configurations for a kubeconfig
// file and context, the public ingress a Space publishes, and a REST client
// getter for resource builders.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"
#include "lib/kube/discovery.h"
#include "lib/kube/kubeconfig/client_config.h"
#include "lib/kube/rest_mapper.h"

namespace qo::kube_helpers {

// The REST configuration of the current context of the user's kubeconfig
// (KUBECONFIG, else ~/.kube/config), or of the file `path` alone when it is
// not empty. Never prompts.
Result<kubeconfig::RestConfig> GetKubeConfig(const std::string& path);
// The same with `context` as the current context.
Result<kubeconfig::RestConfig> GetKubeConfigWithContext(const std::string& path, const std::string& context);

// The ConfigMap in which a Space publishes its public ingress.
inline constexpr std::string_view kIngressConfigMap = "ingress-public";
inline constexpr std::string_view kIngressNamespace = "morvane-system";
inline constexpr std::string_view kIngressHostKey = "ingress-host";
inline constexpr std::string_view kIngressCAKey = "ingress-ca";

struct IngressHost {
  // "ingress-host" without one leading "https://".
  std::string host;
  // "ingress-ca" as it is stored (PEM bytes).
  std::string ca;
};

// Reads the public ingress ConfigMap. A missing key gives an empty value; a
// failure to read the ConfigMap is returned unchanged.
Result<IngressHost> GetIngressHost(const ctx::Ctx& ctx, const kube::Client& client);

// What kubectl-style resource builders ask for: the REST configuration, a
// discovery client, a REST mapper and the raw kubeconfig loader.
class RESTClientGetter {
 public:
  static constexpr int kDiscoveryBurst = 300;
  static constexpr float kDiscoveryQPS = 50;

  RESTClientGetter(kubeconfig::RestConfig config, std::string ns)
      : config_(std::make_shared<kubeconfig::RestConfig>(std::move(config))), namespace_(std::move(ns)) {}

  // The configuration the getter was made with (shared: later clients see
  // what callers change on it).
  std::shared_ptr<kubeconfig::RestConfig> ToRESTConfig() const { return config_; }

  // A discovery client for the configuration whose answers are kept in
  // memory; each call makes a new cache. It first sets the shared
  // configuration's request limits to bursts of 300 at 50 a second.
  Result<std::shared_ptr<kube::CachedDiscovery>> ToDiscoveryClient() const;

  // A REST mapper that discovers lazily through a ToDiscoveryClient client
  // and expands short names through the same client.
  Result<std::shared_ptr<kube::RESTMapper>> ToRESTMapper() const;

  // The standard deferred loader of the user's kubeconfig (KUBECONFIG, else
  // ~/.kube/config) with the getter's namespace as the namespace override.
  std::unique_ptr<kubeconfig::DeferredLoader> ToRawKubeConfigLoader() const;

 private:
  std::shared_ptr<kubeconfig::RestConfig> config_;
  std::string namespace_;
};

inline RESTClientGetter NewRESTClientGetter(kubeconfig::RestConfig config, std::string ns) {
  return RESTClientGetter(std::move(config), std::move(ns));
}

}  // namespace qo::kube_helpers
