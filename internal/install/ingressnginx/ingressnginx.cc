/*
 * Builds the chart values for one of two exposures, and installs the controller in an order that
 * matters: look for an existing IngressClass, create the namespace, install the chart, then poll
 * the Deployment. New fills the manager, client and values that these steps share, so it has to
 * succeed before any of them runs. The chart manager is made without its wait option, and the
 * polling loop does the waiting instead.
 */
#include "internal/install/ingressnginx/ingressnginx.h"

#include <fmt/format.h>

#include "internal/install/helm/installer.h"
#include "lib/chart/ready.h"
#include "lib/kube/errors.h"

namespace qo::ingressnginx {

install::Values GetValues(std::string_view service_type) {
  bool lb = service_type == "LoadBalancer";
  install::Values tolerations = install::Values::array();
  for (const char* key : {"node-role.kubernetes.io/master", "node-role.kubernetes.io/control-plane"}) {
    tolerations.push_back({{"key", key}, {"operator", "Equal"}, {"effect", "NoSchedule"}});
  }
  install::Values extra_args{{"enable-ssl-passthrough", "true"}};
  // Without a published load balancer service there is no address to copy into the status of
  // Ingress objects, so a fixed one is given.
  if (!lb) extra_args["publish-status-address"] = "localhost";
  install::Values controller{
      {"updateStrategy", {{"type", "RollingUpdate"}, {"rollingUpdate", {{"maxUnavailable", 1}}}}},
      {"hostPort", {{"enabled", true}}},
      {"terminationGracePeriodSeconds", 0},
      {"watchIngressWithoutClass", true},
      {"tolerations", tolerations},
      {"extraArgs", extra_args},
      {"nodeSelector", lb ? install::Values(nullptr) : install::Values{{"ingress-ready", "true"}}},
      {"service", {{"type", std::string(service_type)}}},
      {"publishService", {{"enabled", lb}}},
  };
  return {{"controller", controller}};
}

Result<bool> IngressNginx::IsInstalled() {
  auto list = kclient->List(ctx::Background(), {"networking.k8s.io", "v1", "ingressclasses"}, "");
  if (list) {
    const json::Value* items = kube::NestedField(*list, {"items"});
    // An empty list counts as not installed; one class is enough.
    return items != nullptr && items->is_array() && !items->empty();
  }
  // Not found for the list itself means that the server does not serve this resource, so there can
  // be no class. Other errors say nothing either way and are passed on.
  if (kube::IsNotFound(list.error())) return false;
  return Fail(list.error());
}

Status IngressNginx::Install() {
  if (QO_TRY(IsInstalled())) return Ok();
  kube::Object ns{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kName}}}};
  auto created = kclient->Create(ctx::Background(), {"", "v1", "namespaces"}, "", ns);
  // The manager is not told to create the namespace, so it has to exist before the chart goes in.
  // One left by an earlier run is fine.
  if (!created && !kube::IsAlreadyExists(created.error())) {
    return Fail(Wrapf(created.error(), "failed to create namespace {}", kName));
  }
  QO_TRY(mgr->Install(kVersion, values, {}));
  // The clock starts after the chart install, so the limit covers only the wait. With the
  // defaults, 600 s at 2 s apart, that is about 300 checks.
  auto [ctx, cancel] = ctx::WithTimeout(ctx::Background(), wait_limit);
  // Ready as helm's --wait judges a Deployment: rolled out to its current
  // pod template, with enough of the new pods ready.
  chart::ReadyChecker checker(*kclient, {});
  while (true) {
    auto ready = checker.IsReady(ctx, {"apps", "v1", "Deployment"}, {"apps", "v1", "deployments"}, kName,
                                 "ingress-nginx-controller");
    if (!ready) {
      if (kube::IsNotFound(ready.error())) break;
      // A request cut off by the limit also returns an error. Leaving the loop here reports it as
      // the timeout, not as a failed request.
      if (ctx.Done()) break;
      return Fail(ready.error());
    }
    if (*ready) return Ok();
    // True when the context ended during the pause, so a long poll interval cannot overrun the
    // limit.
    if (ctx.WaitFor(poll)) break;
  }
  if (ctx.Done()) {
    return Fail(fmt::format("timed out waiting for the ingress-nginx-controller Deployment in namespace {} to be ready",
                            kName));
  }
  return Ok();
}

Result<std::unique_ptr<IngressNginx>> New(const kubeconfig::RestConfig& config, std::string_view service_type,
                                          std::string_view repo_url) {
  auto out = std::make_unique<IngressNginx>();
  // One name serves as both chart and namespace.
  auto mgr = install::helm::NewManager(config, std::string(kName), std::string(kName), repo_url, {});
  if (!mgr) return Fail(Wrapf(mgr.error(), "failed to create helm manager for {}", kName));
  out->mgr = std::move(*mgr);
  auto client = kube::Client::New(config);
  if (!client) return Fail(Wrapf(client.error(), "failed to create kubernetes client for helm chart {}", kName));
  out->kclient = std::move(*client);
  out->values = GetValues(service_type);
  return out;
}

}  // namespace qo::ingressnginx
