/*
 * Registers the three query kinds with a scheme, stopping at the first registration that fails,
 * and collects the object ids named by a top-level filter.
 */
#include "sdk/apis/query/v1alpha2/v1alpha2.h"

namespace qo::query::v1alpha2 {

std::vector<std::string> QueryTopLevelFilter::ObjectIDs() const {
  std::vector<std::string> ids;
  for (const QueryFilter& f : objects) {
    // Positions in the result need not match positions in objects: filters with ids "a", none and
    // "c" give {"a", "c"}.
    if (!f.id.empty()) ids.push_back(f.id);
  }
  return ids;
}

Status AddToScheme(runtime::Scheme& scheme) {
  const meta::GroupVersion gv = SchemeGroupVersion();
  QO_TRY(scheme.AddKindWithoutList<SpaceQuery>(gv, std::string(kSpaceQueryKind), "spacequeries",
                                               runtime::Scope::kCluster));
  QO_TRY(scheme.AddKindWithoutList<GroupQuery>(gv, std::string(kGroupQueryKind), "groupqueries",
                                               runtime::Scope::kNamespaced));
  QO_TRY(scheme.AddKindWithoutList<Query>(gv, std::string(kQueryKind), "queries", runtime::Scope::kNamespaced));
  return Ok();
}

}  // namespace qo::query::v1alpha2
