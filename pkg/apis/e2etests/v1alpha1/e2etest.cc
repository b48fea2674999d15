/*
 * Registers the E2ETest kind as namespaced and without a list type, under the group version built
 * from the header's constants.
 */
#include "pkg/apis/e2etests/v1alpha1/e2etest.h"

namespace qo::e2etests::v1alpha1 {

meta::GroupVersion SchemeGroupVersion() { return {std::string(kGroup), std::string(kVersion)}; }

Status AddToScheme(runtime::Scheme& scheme) {
  return scheme.AddKindWithoutList<E2ETest>(SchemeGroupVersion(), std::string(kKind), "e2etests",
                                            runtime::Scope::kNamespaced);
}

}  // namespace qo::e2etests::v1alpha1
