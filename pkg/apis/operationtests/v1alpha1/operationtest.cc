/*
 * Checks that an operation test gives its required resources in one way only, resolves its time
 * limit, and registers the kind in a scheme.
 */
#include "pkg/apis/operationtests/v1alpha1/operationtest.h"

#include <vector>

namespace qo::operationtests::v1alpha1 {

std::optional<Error> OperationTest::Validate() const {
  std::vector<Error> errs;
  // An empty list counts as not given, so `requiredResources: []` beside a path passes.
  if (!spec.required_resources.empty() && !spec.required_resources_path.empty())
    errs.push_back(New("only one of 'requiredResources' or 'requiredResourcesPath' may be specified"));
  return Aggregate(std::move(errs));
}

int64_t OperationTest::EffectiveTimeoutSeconds() const {
  // 0 or -1 gives 30; 90 stays 90.
  return spec.timeout_seconds > 0 ? spec.timeout_seconds : kDefaultTimeoutSeconds;
}

meta::GroupVersion SchemeGroupVersion() { return {std::string(kGroup), std::string(kVersion)}; }

Status AddToScheme(runtime::Scheme& scheme) {
  return scheme.AddKindWithoutList<OperationTest>(SchemeGroupVersion(), std::string(kKind), "operationtests",
                                                  runtime::Scope::kNamespaced);
}

}  // namespace qo::operationtests::v1alpha1
