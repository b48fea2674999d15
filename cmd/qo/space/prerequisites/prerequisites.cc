/*
 * Decides which cluster components a Spaces version needs, tells which are missing and installs
 * them. New builds an ordered list from the version, the cloud settings and the feature flags;
 * Manager::Check walks that list and returns the entries that are not installed, and the caller
 * runs Install on each in the same order. Charts and providers count as installed once their
 * marker CRD exists. Chart installs go through Helm, while providers are created as Crossplane
 * objects and therefore need the Crossplane chart to be there first.
 */
#include "cmd/qo/space/prerequisites/prerequisites.h"

#include <cstdlib>

#include <fmt/format.h>

#include "internal/install/helm/installer.h"
#include "internal/install/ingressnginx/ingressnginx.h"
#include "internal/kvd/versions.h"
#include "internal/resources/resources.h"
#include "lib/ctx/ctx.h"
#include "lib/kube/errors.h"
#include "lib/semver/semver.h"

namespace qo::cmd::space::prerequisites {
namespace {

const kube::GroupVersionResource kCRDs{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
const kube::GroupVersionResource kNamespaces{"", "v1", "namespaces"};
const kube::GroupVersionResource kPods{"", "v1", "pods"};
const kube::GroupVersionResource kProviders{"pkg.crossplane.io", "v1", "providers"};
// Serves twice: as the marker that the Crossplane chart is installed and as the condition
// ProviderPrerequisite::Install checks before it starts.
constexpr std::string_view kKVDCRD = "compositeresourcedefinitions.apiextensions.crossplane.io";
// Has the same value as kSpacesNamespace in init.h but is a separate constant, so the two must
// change together.
constexpr std::string_view kSpaceNamespace = "morvane-system";

// The mirror that replaces every public chart repository, when set.
std::string RepositoryOverride() {
  // getenv gives null for an unset variable, which must not reach std::string. A variable set to
  // nothing counts as unset.
  const char* v = std::getenv("QO_PREREQUISITE_CHART_REPOSITORY");
  return v != nullptr ? v : "";
}

Result<bool> CRDExists(const kube::Client& client, std::string_view name) {
  auto got = client.Get(ctx::Background(), kCRDs, "", name);
  if (got) return true;
  // Only a clear "not found" means absent. Other errors are passed on, so an unreachable cluster
  // is not taken for one that lacks the component.
  if (kube::IsNotFound(got.error())) return false;
  return Fail(got.error());
}

qo::Status CreateNamespace(const kube::Client& client, std::string_view name) {
  kube::Object ns{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", std::string(name)}}}};
  auto created = client.Create(ctx::Background(), kNamespaces, "", ns);
  // A namespace that already exists is fine, which lets an install be repeated.
  if (!created && !kube::IsAlreadyExists(created.error())) {
    return Fail(Wrapf(created.error(), "failed to create namespace {}", name));
  }
  return Ok();
}

qo::Status CreateUnlessExists(const kube::Client& client, const kube::GroupVersionResource& gvr, std::string_view ns,
                              const kube::Object& obj) {
  // An object already there is kept as it is, neither compared nor updated.
  auto created = client.Create(ctx::Background(), gvr, ns, obj);
  if (!created && !kube::IsAlreadyExists(created.error())) return Fail(created.error());
  return Ok();
}

bool PodReady(const kube::Object& pod) {
  const json::Value* conds = kube::NestedField(pod, {"status", "conditions"});
  if (conds == nullptr || !conds->is_array()) return false;
  for (const auto& c : *conds) {
    // The first "Ready" condition decides; a pod that has none yet counts as not ready.
    if (c.is_object() && c.value("type", "") == "Ready") return c.value("status", "") == "True";
  }
  return false;
}

// Polls `ready` at once and then every interval until it reports true, it
// fails, or the bound passes ("timed out waiting for WHAT").
qo::Status Poll(const WaitBounds& bounds, std::string_view what, const std::function<Result<bool>()>& ready) {
  // The bound is looked at between tries only: the callbacks make their requests with a background
  // context, so a request under way is not cut short by it.
  auto [wctx, cancel] = ctx::WithTimeout(ctx::Background(), bounds.limit);
  while (true) {
    auto done = ready();
    if (!done) {
      cancel();
      return Fail(done.error());
    }
    if (*done) {
      cancel();
      return Ok();
    }
    // Ends the loop when the bound passes during the pause; otherwise the next try follows.
    if (wctx.WaitFor(bounds.interval)) break;
  }
  cancel();
  return Fail(fmt::format("timed out waiting for {}", what));
}

// ingress-nginx behind the shared interface.
class IngressPrerequisite : public Prerequisite {
 public:
  explicit IngressPrerequisite(std::unique_ptr<ingressnginx::IngressNginx> nginx) : nginx_(std::move(nginx)) {}
  std::string GetName() const override { return nginx_->GetName(); }
  qo::Status Install() override { return nginx_->Install(); }
  Result<bool> IsInstalled() override { return nginx_->IsInstalled(); }

 private:
  std::unique_ptr<ingressnginx::IngressNginx> nginx_;
};

Result<std::unique_ptr<Prerequisite>> NewChart(const kubeconfig::RestConfig& config, ChartSpec spec,
                                               qoterm::Printer& printer) {
  std::vector<install::helm::InstallerOption> opts;
  if (spec.wait) opts.push_back(install::helm::Wait());
  // `spec` is still read here and in the error texts, so it is moved only in the last statement.
  auto mgr = install::helm::NewManager(config, spec.name, spec.namespace_, spec.repo_url, opts);
  if (!mgr) return Fail(Wrapf(mgr.error(), "failed to create helm manager for {}", spec.name));
  auto client = kube::Client::New(config);
  if (!client) return Fail(Wrapf(client.error(), "failed to create kubernetes client for helm chart {}", spec.name));
  // The prerequisite keeps the printer's address, so the printer must outlive it.
  return std::unique_ptr<Prerequisite>(
      std::make_unique<ChartPrerequisite>(std::move(spec), std::move(*mgr), std::move(*client), &printer));
}

Result<std::unique_ptr<Prerequisite>> NewProvider(const kubeconfig::RestConfig& config, ProviderSpec spec) {
  auto client = kube::Client::New(config);
  if (!client) return Fail(Wrapf(client.error(), "failed to create kubernetes client for requirement {}", spec.name));
  return std::unique_ptr<Prerequisite>(std::make_unique<ProviderPrerequisite>(std::move(spec), std::move(*client)));
}

}  // namespace

Result<InstallStatus> Manager::Check() const {
  InstallStatus out;
  // Keeps the list's order, which is also the install order. The pointers stay owned by the
  // Manager, and the first failing check ends the walk with its error.
  for (const auto& p : prereqs_) {
    bool installed = QO_TRY(p->IsInstalled());
    if (!installed) out.NotInstalled.push_back(p.get());
  }
  return out;
}

// A name that matches no branch gives a spec with just the name and, if set, the mirror.
ChartSpec ChartSpecFor(std::string_view name) {
  ChartSpec s;
  s.name = std::string(name);
  if (name == "kevard-crossplane") {
    s.version = "1.15.2-qo.1";
    s.namespace_ = std::string(kSpaceNamespace);
    s.repo_url = kvd::ChartRepoURL().String();
    s.values = {{"args", {"--enable-usages", "--max-reconcile-rate=1000"}},
                {"resourcesCrossplane",
                 {{"requests", {{"cpu", "500m"}, {"memory", "1Gi"}}}, {"limits", {{"cpu", "1000m"}, {"memory", "2Gi"}}}}}};
    s.crd = std::string(kKVDCRD);
    // The providers that follow in New's list need this chart's CRDs and controller, so its
    // install has to wait.
    s.wait = true;
  } else if (name == "cert-manager") {
    s.version = "v1.11.0";
    s.namespace_ = "cert-manager";
    s.repo_url = "https://charts.jetstack.io";
    // The chart leaves its CRDs out unless asked, and without them IsInstalled would not find the
    // marker below.
    s.values = {{"installCRDs", "true"}};
    s.crd = "certificates.cert-manager.io";
  } else if (name == "opentelemetry-operator") {
    s.version = "0.99.0";
    s.namespace_ = "opentelemetry-operator";
    s.repo_url = "https://open-telemetry.github.io/opentelemetry-helm-charts";
    s.values = {{"manager", {{"collectorImage", {{"repository", "otel/opentelemetry-collector-contrib"}}}}}};
    s.crd = "opentelemetrycollectors.opentelemetry.io";
    // A pod name makes Install wait for that pod after the Helm install.
    s.pod_name = "opentelemetry-operator";
  } else if (name == "cloudnative-pg") {
    s.version = "0.26.0";
    s.namespace_ = "cnpg-system";
    s.repo_url = "https://cloudnative-pg.github.io/charts";
    // An explicit empty object, since a default JSON value would be null.
    s.values = install::Values::object();
    s.crd = "clusters.postgresql.cnpg.io";
    s.pod_name = "cloudnative-pg";
  }
  // Comes after the branches so that the mirror replaces whichever repository was chosen.
  if (std::string mirror = RepositoryOverride(); !mirror.empty()) s.repo_url = mirror;
  return s;
}

ProviderSpec ProviderSpecFor(std::string_view name) {
  // Any name other than "provider-helm" gets the Kubernetes provider.
  if (name == "provider-helm") {
    return {"provider-helm", "index.docker.io/crossplane-contrib/provider-helm:v0.19.0", "releases.helm.crossplane.io",
            "crossplane-contrib-provider-helm", "helm.crossplane.io", "v1beta1"};
  }
  return {"provider-kubernetes", "index.docker.io/crossplane-contrib/provider-kubernetes:v0.14.0",
          "objects.kubernetes.crossplane.io", "crossplane-contrib-provider-kubernetes", "kubernetes.crossplane.io",
          "v1alpha1"};
}

// The CRD alone decides: a copy installed by other means or in another version counts too and is
// left alone.
Result<bool> ChartPrerequisite::IsInstalled() { return CRDExists(client_, spec_.crd); }

qo::Status ChartPrerequisite::Install() {
  // Checks again because the cluster may have changed since Manager::Check, for instance while the
  // user was being asked.
  if (QO_TRY(IsInstalled())) return Ok();
  QO_TRY(CreateNamespace(client_, spec_.namespace_));
  QO_TRY(mgr_->Install(spec_.version, spec_.values, {}));
  if (spec_.pod_name.empty()) return Ok();
  auto st = WaitForPod();
  if (!st) return Fail(Wrapf(st.error(), "failed to wait for {} pod to be ready", spec_.pod_name));
  return Ok();
}

qo::Status ChartPrerequisite::WaitForPod() {
  kube::ListOptions opts;
  opts.label_selector = "app.kubernetes.io/name=" + spec_.pod_name;
  // The wait starts only after Helm has returned. A failed listing ends it at once, while a
  // missing or unready pod leads to another try.
  return Poll(wait, fmt::format("the {} pod", spec_.pod_name), [&]() -> Result<bool> {
    auto list = client_.List(ctx::Background(), kPods, spec_.namespace_, opts);
    if (!list) {
      if (spec_.pod_name == "opentelemetry-operator") {
        printer_->PrintInfo(fmt::format("Cannot list pods in namespace \"{}\": {} \n", spec_.namespace_,
                                        list.error().Message()));
      } else {
        printer_->PrintInfo(
            fmt::format("Cannot list pods in namespace \"{}\": {}", spec_.namespace_, list.error().Message()));
      }
      return Fail(list.error());
    }
    const json::Value* items = kube::NestedField(*list, {"items"});
    // Exactly one pod is expected: none means it has not been created yet, and two, as during a
    // rollout, also means trying again.
    if (items == nullptr || !items->is_array() || items->size() != 1) {
      printer_->PrintInfo(fmt::format("Cannot find the {} pod...", spec_.pod_name));
      return false;
    }
    return PodReady((*items)[0]);
  });
}

Result<bool> ProviderPrerequisite::IsInstalled() { return CRDExists(client_, spec_.crd); }

qo::Status ProviderPrerequisite::Install() {
  // The steps below build on each other: account and binding, the provider, its CRDs, and last the
  // ProviderConfig that is an instance of one of them.
  if (QO_TRY(IsInstalled())) return Ok();
  // Anything but a clear "not found" counts as KVD being there.
  auto kvd = client_.Get(ctx::Background(), kCRDs, "", kKVDCRD);
  if (!kvd && kube::IsNotFound(kvd.error())) return Fail(fmt::format("KVD is required to install {}", spec_.name));

  // "provider-helm" gives "provider-helm-hub", used for both the service account and its binding.
  // The binding's subject must repeat this name and the namespace, or the role would go to no
  // existing account.
  std::string account = spec_.name + "-hub";
  QO_TRY(CreateUnlessExists(client_, {"", "v1", "serviceaccounts"}, kSpaceNamespace,
                            {{"apiVersion", "v1"},
                             {"kind", "ServiceAccount"},
                             {"metadata", {{"name", account}, {"namespace", std::string(kSpaceNamespace)}}}}));
  QO_TRY(CreateUnlessExists(
      client_, {"rbac.authorization.k8s.io", "v1", "clusterrolebindings"}, "",
      {{"apiVersion", "rbac.authorization.k8s.io/v1"},
       {"kind", "ClusterRoleBinding"},
       {"metadata", {{"name", account}}},
       {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", "cluster-admin"}}},
       {"subjects", json::Value::array({{{"kind", "ServiceAccount"},
                                         {"name", account},
                                         {"namespace", std::string(kSpaceNamespace)}}})}}));
  resources::Package provider{
      {{"apiVersion", "pkg.crossplane.io/v1"}, {"kind", "Provider"}, {"metadata", {{"name", spec_.provider}}}}};
  provider.SetPackage(spec_.package);
  auto created = client_.Create(ctx::Background(), kProviders, "", provider.object);
  if (!created) return Fail(created.error());

  // Both conditions are needed: a package can be installed while its controller is not yet
  // healthy. "Not found" means trying again, other errors end the wait.
  QO_TRY(Poll(wait, fmt::format("Provider \"{}\" to be installed and healthy", spec_.provider), [&]() -> Result<bool> {
    auto got = client_.Get(ctx::Background(), kProviders, "", spec_.provider);
    if (!got) {
      if (kube::IsNotFound(got.error())) return false;
      return Fail(got.error());
    }
    resources::Package pkg{*got};
    return pkg.GetInstalled() && pkg.GetHealthy();
  }));
  // For the group "helm.crossplane.io" this is "providerconfigs.helm.crossplane.io".
  std::string config_crd = "providerconfigs." + spec_.config_group;
  // The API server rejects a ProviderConfig until this CRD exists. Here every error counts as "not
  // yet", so only the time bound ends an unsuccessful wait.
  QO_TRY(Poll(wait, fmt::format("CustomResourceDefinition \"{}\"", config_crd), [&]() -> Result<bool> {
    auto got = client_.Get(ctx::Background(), kCRDs, "", config_crd);
    return static_cast<bool>(got);
  }));
  resources::ProviderConfig config{{{"apiVersion", spec_.config_group + "/" + spec_.config_version},
                                     {"kind", "ProviderConfig"},
                                     {"metadata", {{"name", "morvane-cluster"}}}}};
  // Tells the provider to use the identity of its own pod in the cluster instead of a stored
  // credential.
  QO_TRY(config.SetCredentialsSource("InjectedIdentity"));
  auto made = client_.Create(ctx::Background(), {spec_.config_group, spec_.config_version, "providerconfigs"}, "",
                             config.object);
  if (!made) return Fail(made.error());
  return Ok();
}

Result<std::unique_ptr<Manager>> New(const kubeconfig::RestConfig& config,
                                     const std::optional<defaults::CloudConfig>& cloud, const features::Flags& flags,
                                     std::string_view version, qoterm::Printer& printer) {
  std::string_view text = version;
  // Semantic versions have no "v", so "v1.6.0" is parsed as "1.6.0".
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  auto v = semver::Version::Parse(text);
  if (!v) return Fail("invalid version format: " + v.error().Message());
  // The "-0" in the bounds below is the lowest prerelease: 1.7.0-rc.1 is not below "1.7.0-0" and
  // counts as 1.7.0, while 1.6.9 is below it.
  auto before = [&](std::string_view bound) -> Result<bool> {
    auto c = semver::Constraints::Parse(bound);
    if (!c) return Fail("invalid version constraint: " + c.error().Message());
    return c->Check(*v);
  };
  std::vector<std::unique_ptr<Prerequisite>> list;
  // Versions below 1.7.0 need Crossplane and two providers. The chart must go in first, because a
  // provider's Install fails while the Crossplane CRD is missing.
  if (QO_TRY(before("< 1.7.0-0"))) {
    auto kvd = NewChart(config, ChartSpecFor("kevard-crossplane"), printer);
    if (!kvd) return Fail(Wrap(kvd.error(), "failed to create KVD prerequisite"));
    list.push_back(std::move(*kvd));
    auto k8s = NewProvider(config, ProviderSpecFor("provider-kubernetes"));
    if (!k8s) return Fail(Wrap(k8s.error(), "failed to create Kubernetes prerequisite"));
    list.push_back(std::move(*k8s));
    auto helm = NewProvider(config, ProviderSpecFor("provider-helm"));
    if (!helm) return Fail(Wrap(helm.error(), "failed to create Helm prerequisite"));
    list.push_back(std::move(*helm));
  }
  auto add_chart = [&](std::string_view name) -> qo::Status {
    auto p = NewChart(config, ChartSpecFor(name), printer);
    if (!p) return Fail(Wrap(p.error(), "failed to instantiate prerequisite manager"));
    list.push_back(std::move(*p));
    return Ok();
  };
  // Needed for every version and feature set.
  QO_TRY(add_chart("cert-manager"));
  if (QO_TRY(before("< 1.16.0-0"))) {
    // Without a cloud configuration the choice is "NodePort", as it is when public ingress is off.
    std::string service = cloud && cloud->PublicIngress ? "LoadBalancer" : "NodePort";
    // Kept in a named variable because the string_view passed on the next line points into it.
    std::string mirror = RepositoryOverride();
    auto nginx = ingressnginx::New(config, service, mirror.empty() ? ingressnginx::kRepoURL : std::string_view(mirror));
    if (!nginx) return Fail(Wrap(nginx.error(), "failed to instantiate prerequisite manager"));
    list.push_back(std::make_unique<IngressPrerequisite>(std::move(*nginx)));
  }
  // The flags come from EnableFeatures, so these charts depend on the final chart values and not
  // on the version.
  if (flags.contains(features::kEnableSharedTelemetry)) QO_TRY(add_chart("opentelemetry-operator"));
  if (flags.contains(features::kEnableQueryAPI)) QO_TRY(add_chart("cloudnative-pg"));
  return std::make_unique<Manager>(std::move(list));
}

}  // namespace qo::cmd::space::prerequisites
