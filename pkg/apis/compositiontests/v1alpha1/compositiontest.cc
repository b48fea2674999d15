/*
 * Rejects composition tests that give the same input both inline and by path, resolves their time
 * limit, and registers the kind in a scheme.
 */
#include "pkg/apis/compositiontests/v1alpha1/compositiontest.h"

#include <vector>

namespace qo::compositiontests::v1alpha1 {

namespace {
bool Present(const json::Value& raw) { return !raw.is_null(); }
}  // namespace

std::optional<Error> CompositionTest::Validate() const {
  std::vector<Error> errs;
  // The pairs are checked independently, so a test with two conflicts gets two messages. An inline
  // {} beside a path is a conflict too.
  if (Present(spec.xr) && !spec.xr_path.empty()) errs.push_back(New("only one of 'xr' or 'xrPath' may be specified"));
  if (Present(spec.xrd) && !spec.xrd_path.empty())
    errs.push_back(New("only one of 'xrd' or 'xrdPath' may be specified"));
  if (Present(spec.composition) && !spec.composition_path.empty())
    errs.push_back(New("only one of 'composition' or 'compositionPath' may be specified"));
  return Aggregate(std::move(errs));
}

int64_t CompositionTest::EffectiveTimeoutSeconds() const {
  // 0 and -5 both give 30, while 45 stays 45; the stored field is not changed.
  return spec.timeout_seconds > 0 ? spec.timeout_seconds : kDefaultTimeoutSeconds;
}

meta::GroupVersion SchemeGroupVersion() { return {std::string(kGroup), std::string(kVersion)}; }

Status AddToScheme(runtime::Scheme& scheme) {
  return scheme.AddKindWithoutList<CompositionTest>(SchemeGroupVersion(), std::string(kKind), "compositiontests",
                                                    runtime::Scope::kNamespaced);
}

}  // namespace qo::compositiontests::v1alpha1
