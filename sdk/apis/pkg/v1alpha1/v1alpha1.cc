/*
 * Converts runtime config references between this API's record and the crossplane one, and holds
 * the registration steps of the v1alpha1 kinds. The steps are gathered once, during static
 * initialization, into a builder local to this unit. Builder() hands out that one builder, and
 * AddToScheme() runs it against the caller's scheme, so both work from the same steps.
 */
#include "sdk/apis/pkg/v1alpha1/v1alpha1.h"

namespace qo::pkg::v1alpha1 {

// An absent reference stays absent; it does not become a reference with empty fields.
std::optional<crossplane::RuntimeConfigReference> ToCrossplane(const std::optional<RuntimeConfigReference>& ref) {
  if (!ref) return std::nullopt;
  return crossplane::RuntimeConfigReference{ref->api_version, ref->kind, ref->name};
}

RuntimeConfigReference FromCrossplane(const crossplane::RuntimeConfigReference& ref) {
  return RuntimeConfigReference{ref.api_version, ref.kind, ref.name};
}

namespace {

// SchemeGroupVersion, read here, comes from the header included above, so it is initialized before
// this builder.
const runtime::SchemeBuilder kBuilder = [] {
  runtime::SchemeBuilder b;
  b.Register(v1alpha1::ClusterKind<RemoteConfiguration, RemoteConfigurationList>(
      SchemeGroupVersion, RemoteConfigurationKind, "remoteconfigurations"));
  b.Register(v1alpha1::ClusterKind<RemoteConfigurationRevision, RemoteConfigurationRevisionList>(
      SchemeGroupVersion, RemoteConfigurationRevisionKind, "remoteconfigurationrevisions"));
  b.Register(v1alpha1::ClusterKind<Controller, ControllerList>(SchemeGroupVersion, ControllerKind, "controllers"));
  b.Register(v1alpha1::ClusterKind<ControllerRevision, ControllerRevisionList>(
      SchemeGroupVersion, ControllerRevisionKind, "controllerrevisions"));
  b.Register(v1alpha1::ClusterKind<ControllerRuntimeConfig, ControllerRuntimeConfigList>(
      SchemeGroupVersion, ControllerRuntimeConfigKind, "controllerruntimeconfigs"));
  return b;
}();

}  // namespace

const runtime::SchemeBuilder& Builder() { return kBuilder; }

Status AddToScheme(runtime::Scheme& scheme) { return kBuilder.AddToScheme(scheme); }

}  // namespace qo::pkg::v1alpha1
