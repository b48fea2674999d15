// Facts about a cluster's Crossplane installation, as the migration archive
// records them.
//
//   v1alpha1::CrossplaneInfo info = QO_TRY(crossplane::CollectInfo(ctx, client));
#pragma once

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"
#include "pkg/migration/meta/v1alpha1/types.h"

namespace qo::migration::crossplane {

// Reads the first Deployment named "crossplane" (all namespaces, list
// order): its namespace, its labels "app.kubernetes.io/version" and
// "app.kubernetes.io/instance", and the "--enable..." arguments of its
// container "crossplane" (or "kevard-crossplane"). No such Deployment gives
// an empty record. Fails with "cannot list deployments to find Crossplane
// deployment: CAUSE".
Result<v1alpha1::CrossplaneInfo> CollectInfo(const ctx::Ctx& ctx, const kube::Client& client);

}  // namespace qo::migration::crossplane
