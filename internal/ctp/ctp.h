// Development control planes: a Kubernetes API server running Crossplane
// (KVD) into which project runs and end-to-end tests install a project's
// packages and resources. Three variants: a local kind cluster, a control
// plane in the current Space group, and simply the current kubeconfig
// context.
//
//   auto cp = QO_TRY(ctp::NewKubeconfigDevControlPlane(ctx, qctx));
//   printer.Println(cp->Info());
//   auto report = QO_TRY(cp->Cleanup(ctx, {ctp::WithCleanupTimeout(600s)}));
//   QO_TRY(cp->Teardown(ctx, /*force=*/false));
//
// Callers test for the optional extensions by type:
//   if (auto* s = dynamic_cast<ctp::SideloadingControlPlane*>(cp.get())) QO_TRY(s->Sideload(ctx, images, tag));
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/async/async.h"
#include "internal/ctp/cleanup.h"
#include "internal/morvane/context.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/write.h"
#include "lib/kube/client.h"
#include "lib/kube/kubeconfig/model.h"
#include "lib/oci/name/name.h"
#include "lib/oci/v1/image.h"
#include "pkg/apis/project/v2alpha1/project.h"
#include "sdk/apis/spaces/v1beta1/types.h"

namespace qo::ctp {

inline constexpr std::string_view kDevControlPlaneAnnotation = "morvane.io/development-control-plane";
inline constexpr std::string_view kCrossplaneSystem = "crossplane-system";
inline constexpr std::string_view kPullSecretName = "morvane-pull-secret";
inline constexpr std::string_view kImageConfigName = "morvane";
inline constexpr std::string_view kFieldOwner = "qo-cli";
inline constexpr std::string_view kLocalTitle = "Creating local development control plane";
inline constexpr std::string_view kSpacesTitle = "Creating development control plane in Spaces";

const kube::GroupVersionResource& ImageConfigsResource();

// The build's images keyed by image tag (repository and tag).
using ImageTagMap = std::map<std::string, oci::v1::ImagePtr>;

class DevControlPlane {
 public:
  virtual ~DevControlPlane() = default;
  // Removes the test resources (see cleanup.h).
  virtual Result<std::shared_ptr<CleanupResult>> Cleanup(const ctx::Ctx& ctx,
                                                         const std::vector<CleanupOption>& options) = 0;
  virtual const kube::Client& Client() const = 0;
  // A sentence or two: where the control plane runs and how to reach it.
  virtual std::string Info() const = 0;
  // A kubeconfig whose current context is the control plane.
  virtual const kubeconfig::Config& Kubeconfig() const = 0;
  // A noun phrase for questions ("Are you sure you want to destroy %s?").
  virtual std::string ShortDescription() const = 0;
  virtual Status Teardown(const ctx::Ctx& ctx, bool force) = 0;
};
using DevControlPlanePtr = std::shared_ptr<DevControlPlane>;

// A control plane that pulls built images without a push.
class SideloadingControlPlane {
 public:
  virtual ~SideloadingControlPlane() = default;
  virtual Status Sideload(const ctx::Ctx& ctx, const ImageTagMap& images, const name::Tag& tag) = 0;
};

// A control plane that serves the KVD web UI through an ingress.
class IngressControlPlane {
 public:
  virtual ~IngressControlPlane() = default;
  virtual std::string WebUIAddress() const = 0;
};

struct SpacesConfig {
  std::string group;
  bool allow_prod = false;
  std::string class_;
  std::optional<std::map<std::string, std::string>> labels;
  std::map<std::string, std::string> annotations;
  std::optional<spaces::v1beta1::CrossplaneSpec> crossplane;
  std::string crossplane_version_constraint;
  json::Value spec_overrides = json::Value::object();
};

struct LocalConfig {
  std::string crossplane_version;
  std::string registry_dir;
  bool ingress = false;
  std::string port_mapping;
  bool cluster_admin = false;
  bool skip_prometheus = false;
  json::Value helm_values = json::Value::object();
  std::vector<project::v2alpha1::ImageConfig> image_configs;
  std::string ca_bundle_path;
};

struct EnsureDevControlPlaneConfig {
  std::string name;
  bool force_local = false;
  SpacesConfig spaces_config;
  LocalConfig local_config;
  async::EventChannel* event_chan = nullptr;
};

struct FindDevControlPlaneConfig {
  std::string name;
  bool force_local = false;
  SpacesConfig spaces_config;  // only group and allowProd are read
};

using EnsureDevControlPlaneOption = std::function<void(EnsureDevControlPlaneConfig&)>;
using FindDevControlPlaneOption = std::function<void(FindDevControlPlaneConfig&)>;

// The defaults of an ensure: class "small" and the development annotation.
EnsureDevControlPlaneConfig DefaultEnsureConfig();

EnsureDevControlPlaneOption WithControlPlaneName(std::string name);
EnsureDevControlPlaneOption ForceLocal(bool force);
EnsureDevControlPlaneOption WithEventChannel(async::EventChannel* channel);
EnsureDevControlPlaneOption WithSpacesGroup(std::string group);
EnsureDevControlPlaneOption SkipExistingControlPlaneChecks(bool skip);
// Labels replace the configured ones; each annotation is copied in, except
// the development annotation, which keeps "true".
EnsureDevControlPlaneOption WithSpacesObjectMeta(std::map<std::string, std::string> labels,
                                                 std::map<std::string, std::string> annotations);
EnsureDevControlPlaneOption WithSpacesCrossplaneSpec(spaces::v1beta1::CrossplaneSpec spec);
EnsureDevControlPlaneOption WithSpacesCrossplaneVersionConstraint(std::string constraint);
EnsureDevControlPlaneOption WithSpacesControlPlaneSpecOverrides(json::Value overrides);
EnsureDevControlPlaneOption WithLocalCrossplaneVersion(std::string version);
EnsureDevControlPlaneOption WithLocalRegistryDirectory(std::string dir);
EnsureDevControlPlaneOption WithIngress(bool enabled, std::string port_mapping);
EnsureDevControlPlaneOption WithClusterAdmin(bool cluster_admin);
EnsureDevControlPlaneOption SkipPrometheus(bool skip);
EnsureDevControlPlaneOption WithLocalHelmValues(json::Value values);
EnsureDevControlPlaneOption WithImageConfigs(std::vector<project::v2alpha1::ImageConfig> configs);
EnsureDevControlPlaneOption WithCustomCABundle(std::string path);

FindDevControlPlaneOption FindWithControlPlaneName(std::string name);
FindDevControlPlaneOption FindWithSpacesGroup(std::string group);
FindDevControlPlaneOption FindSkipDevCheck(bool skip);
FindDevControlPlaneOption FindForceLocal(bool force);

// What every variant shares: its kubeconfig, its client, and the cleanup
// through that client.
class DevControlPlaneBase : public DevControlPlane {
 public:
  DevControlPlaneBase(kubeconfig::Config kubeconfig, kube::Client client)
      : kubeconfig_(std::move(kubeconfig)), client_(std::move(client)) {}
  Result<std::shared_ptr<CleanupResult>> Cleanup(const ctx::Ctx& ctx,
                                                 const std::vector<CleanupOption>& options) override {
    return CleanupHelper(ctx, client_, options);
  }
  const kube::Client& Client() const override { return client_; }
  const kubeconfig::Config& Kubeconfig() const override { return kubeconfig_; }

 protected:
  kubeconfig::Config kubeconfig_;
  kube::Client client_;
};

// The current kubeconfig context as a development control plane. Teardown
// does nothing, whatever `force` says.
class KubeconfigDevControlPlane : public DevControlPlaneBase {
 public:
  KubeconfigDevControlPlane(std::string context, kubeconfig::Config kubeconfig, kube::Client client)
      : DevControlPlaneBase(std::move(kubeconfig), std::move(client)), context_(std::move(context)) {}
  std::string Info() const override;
  std::string ShortDescription() const override { return "existing kubeconfig context " + context_; }
  Status Teardown(const ctx::Ctx&, bool) override { return Ok(); }

 private:
  std::string context_;
};

// Uses the current kubeconfig context and writes the profile's pull secret
// and image configuration into it; nothing else is installed or checked.
// Errors: "cannot get current kubeconfig context name: ...", "cannot get
// kubeconfig: ...", "cannot construct control plane client: ...", and those
// of the pull secret and image configuration.
Result<std::shared_ptr<KubeconfigDevControlPlane>> NewKubeconfigDevControlPlane(const ctx::Ctx& ctx,
                                                                                 const morvane::Context& qctx);

// The host (with its port, when given) of the Context's registry endpoint.
std::string RegistryHost(const morvane::Context& qctx);

// The Secret "morvane-pull-secret" in crossplane-system with the profile's
// registry credentials, server-side applied. Nothing without an
// organization or for a profile of token type "token". Errors: "failed to
// marshal docker auth config: ...", "failed to create xpkg pull secret: ...".
Status EnsureMorvanePullSecret(const ctx::Ctx& ctx, const morvane::Context& qctx, const kube::Client& client);

// The ImageConfig "morvane" that pulls the registry's images with the pull
// secret; created only when absent. Nothing without an organization.
// Errors: "failed to create image config: ...".
Status EnsureMorvaneImageConfig(const ctx::Ctx& ctx, const morvane::Context& qctx, const kube::Client& client);

// `over` merged into `base`: maps key by key, anything else (lists too)
// replaced by the value of `over`.
void MergeMaps(json::Value& base, const json::Value& over);

// Creates `obj`; an existing object of that name counts as success and is
// left unchanged.
Status CreateIfAbsent(const ctx::Ctx& ctx, const kube::Client& client, const kube::GroupVersionResource& gvr,
                      std::string_view ns, const kube::Object& obj);

}  // namespace qo::ctp
