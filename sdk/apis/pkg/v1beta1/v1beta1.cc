#include "sdk/apis/pkg/v1beta1/v1beta1.h"

namespace qo::pkg::v1beta1 {

namespace {

template <typename K, typename L>
runtime::SchemeBuilder::Step Kind(std::string_view kind, std::string resource) {
  return [kind = std::string(kind), resource = std::move(resource)](runtime::Scheme& s) {
    return s.AddKind<K, L>(SchemeGroupVersion, kind, resource, runtime::Scope::kCluster);
  };
}

const runtime::SchemeBuilder kBuilder = [] {
  runtime::SchemeBuilder b;
  b.Register(Kind<AddOn, AddOnList>(AddOnKind, "addons"));
  b.Register(Kind<AddOnRevision, AddOnRevisionList>(AddOnRevisionKind, "addonrevisions"));
  b.Register(Kind<AddOnRuntimeConfig, AddOnRuntimeConfigList>(AddOnRuntimeConfigKind, "addonruntimeconfigs"));
  return b;
}();

}  // namespace

const runtime::SchemeBuilder& Builder() { return kBuilder; }

Status AddToScheme(runtime::Scheme& scheme) { return kBuilder.AddToScheme(scheme); }

}  // namespace qo::pkg::v1beta1
