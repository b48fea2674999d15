/*
 * Loads REST configurations from kubeconfig files, reads the published ingress from its ConfigMap,
 * and supplies clients for resource builders. Both kubeconfig functions go through Load. In
 * RESTClientGetter the mapper is built on a discovery client, which is built on the shared
 * configuration; the raw loader uses only the namespace.
 */
#include "internal/kube/config.h"

#include "internal/kube/retry.h"

namespace qo::kube_helpers {

namespace {

Result<kubeconfig::RestConfig> Load(const std::string& path, const std::string& context) {
  kubeconfig::LoadingRules rules = kubeconfig::LoadingRules::FromEnvironment();
  // An empty path keeps the files chosen by the environment.
  if (!path.empty()) rules.explicit_path = path;
  kubeconfig::DeferredLoader loader(std::move(rules), {.current_context = context});
  return loader.ClientConfig();
}

}  // namespace

Result<kubeconfig::RestConfig> GetKubeConfig(const std::string& path) { return Load(path, ""); }

Result<kubeconfig::RestConfig> GetKubeConfigWithContext(const std::string& path, const std::string& context) {
  return Load(path, context);
}

Result<IngressHost> GetIngressHost(const ctx::Ctx& ctx, const kube::Client& client) {
  kube::Object cm = QO_TRY(client.Get(ctx, {"", "v1", "configmaps"}, kIngressNamespace, kIngressConfigMap));
  IngressHost out;
  // Calls the overload that takes the stored string, not this function again.
  out.host = GetIngressHost(kube::NestedString(cm, {"data", kIngressHostKey}));
  out.ca = kube::NestedString(cm, {"data", kIngressCAKey});
  return out;
}

Result<std::shared_ptr<kube::CachedDiscovery>> RESTClientGetter::ToDiscoveryClient() const {
  // Discovery asks for every group-version at once: raise the limits on the
  // shared settings, so clients made from them later get the same.
  config_->burst = kDiscoveryBurst;
  config_->qps = kDiscoveryQPS;
  // Made after the limits are set, because the client is built from this configuration.
  kube::Client client = QO_TRY(kube::Client::New(*config_));
  return std::make_shared<kube::CachedDiscovery>(std::move(client));
}

Result<std::shared_ptr<kube::RESTMapper>> RESTClientGetter::ToRESTMapper() const {
  // Makes a fresh discovery client, so the mapper shares no cache with earlier ones, and the call
  // raises the shared limits as well.
  auto discovery = QO_TRY(ToDiscoveryClient());
  return std::make_shared<kube::RESTMapper>(std::move(discovery));
}

std::unique_ptr<kubeconfig::DeferredLoader> RESTClientGetter::ToRawKubeConfigLoader() const {
  return std::make_unique<kubeconfig::DeferredLoader>(kubeconfig::LoadingRules::FromEnvironment(),
                                                      kubeconfig::Overrides{.namespace_ = namespace_});
}

}  // namespace qo::kube_helpers
