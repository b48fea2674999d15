#include "sdk/apis/pkg/v1alpha1/v1alpha1.h"

namespace qo::pkg::v1alpha1 {

std::optional<crossplane::RuntimeConfigReference> ToCrossplane(const std::optional<RuntimeConfigReference>& ref) {
  if (!ref) return std::nullopt;
  return crossplane::RuntimeConfigReference{ref->api_version, ref->kind, ref->name};
}

RuntimeConfigReference FromCrossplane(const crossplane::RuntimeConfigReference& ref) {
  return RuntimeConfigReference{ref.api_version, ref.kind, ref.name};
}

namespace {

template <typename K, typename L>
runtime::SchemeBuilder::Step Kind(std::string_view kind, std::string resource) {
  return [kind = std::string(kind), resource = std::move(resource)](runtime::Scheme& s) {
    return s.AddKind<K, L>(SchemeGroupVersion, kind, resource, runtime::Scope::kCluster);
  };
}

const runtime::SchemeBuilder kBuilder = [] {
  runtime::SchemeBuilder b;
  b.Register(Kind<RemoteConfiguration, RemoteConfigurationList>(RemoteConfigurationKind, "remoteconfigurations"));
  b.Register(Kind<RemoteConfigurationRevision, RemoteConfigurationRevisionList>(RemoteConfigurationRevisionKind,
                                                                                "remoteconfigurationrevisions"));
  b.Register(Kind<Controller, ControllerList>(ControllerKind, "controllers"));
  b.Register(Kind<ControllerRevision, ControllerRevisionList>(ControllerRevisionKind, "controllerrevisions"));
  b.Register(Kind<ControllerRuntimeConfig, ControllerRuntimeConfigList>(ControllerRuntimeConfigKind,
                                                                        "controllerruntimeconfigs"));
  return b;
}();

}  // namespace

const runtime::SchemeBuilder& Builder() { return kBuilder; }

Status AddToScheme(runtime::Scheme& scheme) { return kBuilder.AddToScheme(scheme); }

}  // namespace qo::pkg::v1alpha1
