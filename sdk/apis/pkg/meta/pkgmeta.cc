/*
 * Builds the group version and kind identifiers of the two Helm-deployed metadata kinds and
 * registers each kind with a scheme, cluster-scoped and without a list kind. Identifiers and
 * registration both start from SchemeGroupVersion, so a lookup by the returned kind finds what
 * AddToScheme of the same version has registered.
 */
#include "sdk/apis/pkg/meta/pkgmeta.h"

namespace qo::pkgmeta {

namespace v1alpha1 {
meta::GroupVersion SchemeGroupVersion() { return {std::string(kMorvaneMetaGroup), std::string(kVersion)}; }
meta::GroupVersionKind ControllerGroupVersionKind() {
  return SchemeGroupVersion().WithKind(std::string(kControllerKind));
}
Status AddToScheme(runtime::Scheme& scheme) {
  return scheme.AddKindWithoutList<Controller>(SchemeGroupVersion(), std::string(kControllerKind), "controllers",
                                               runtime::Scope::kCluster);
}
}  // namespace v1alpha1

namespace v1beta1 {
meta::GroupVersion SchemeGroupVersion() { return {std::string(kMorvaneMetaGroup), std::string(kVersion)}; }
meta::GroupVersionKind AddOnGroupVersionKind() { return SchemeGroupVersion().WithKind(std::string(kAddOnKind)); }
Status AddToScheme(runtime::Scheme& scheme) {
  return scheme.AddKindWithoutList<AddOn>(SchemeGroupVersion(), std::string(kAddOnKind), "addons",
                                          runtime::Scope::kCluster);
}
}  // namespace v1beta1

}  // namespace qo::pkgmeta
