/*
 * Builds the group, version and kind values from the header's constants and registers Space and
 * SpaceList with a Scheme as the namespaced resource "spaces".
 */
#include "sdk/apis/morvane/v1alpha1/space.h"

namespace qo::morvane::v1alpha1 {

meta::GroupVersion SchemeGroupVersion() { return {std::string(kGroup), std::string(kVersion)}; }

meta::GroupVersionKind SpaceGroupVersionKind() { return SchemeGroupVersion().WithKind(std::string(kSpaceKind)); }

Status AddToScheme(runtime::Scheme& scheme) {
  return scheme.AddKind<Space, SpaceList>(SchemeGroupVersion(), std::string(kSpaceKind), "spaces",
                                          runtime::Scope::kNamespaced);
}

}  // namespace qo::morvane::v1alpha1
