// Whether the objects of a release are ready, judged kind by kind as helm
// 3's --wait judges them, from what the server says now.
//
//   ReadyChecker ready(client, {.check_jobs = false, .log = log});
//   bool done = QO_TRY(ready.IsReady(ctx, {"apps", "v1", "Deployment"}, {"apps", "v1", "deployments"}, "apps", "web"));
//
// The kinds (of any API group that serves them: apps, extensions, core,
// batch, apiextensions.k8s.io):
//   - Pod: its condition Ready is True.
//   - Job, only with `check_jobs`: more failed pods than spec.backoffLimit
//     fail the wait ("job is failed: NS/NAME"); otherwise ready once
//     status.succeeded reaches spec.completions (at once without one).
//   - Deployment: paused at once (it does not roll out); otherwise its
//     newest ReplicaSet (controlled by it, with
//     the Deployment's pod template but for the pod-template-hash label)
//     exists and has caught up with its own generation; the Deployment's
//     status.observedGeneration equals its generation; and the ReplicaSet
//     has at least spec.replicas less maxUnavailable ready replicas
//     (maxUnavailable of a rolling update, its percentage of the replicas
//     rounded down; 0 for Recreate or no replicas; 1 when it and maxSurge
//     both come to 0).
//   - PersistentVolumeClaim: status.phase is Bound.
//   - Service: ExternalName at once; others need spec.clusterIP, and a
//     LoadBalancer also spec.externalIPs or an address in
//     status.loadBalancer.ingress.
//   - DaemonSet: observedGeneration caught up; with a rolling update also
//     every desired pod updated and at least desired less maxUnavailable
//     (its percentage rounded up) ready.
//   - StatefulSet: observedGeneration caught up; with a rolling update also
//     at least replicas less partition updated, exactly replicas ready and,
//     without a partition, the current revision equal to the update
//     revision.
//   - ReplicaSet, ReplicationController: observedGeneration caught up and
//     every pod of their selector ready.
//   - CustomResourceDefinition: Established is True (or NamesAccepted is
//     False, a naming conflict that waiting cannot mend).
//   - Anything else is ready once it exists.
// Fields the server fills in by default (replicas 1, a rolling update of
// 25% and 25%) are taken as the server would have filled them when absent.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"

namespace qo::chart {

struct ReadyOptions {
  // Jobs must complete (helm's --wait-for-jobs).
  bool check_jobs = false;
  // Says why an object is not ready yet ("Deployment is not ready: ...").
  std::function<void(std::string_view)> log;
};

class ReadyChecker {
 public:
  ReadyChecker(kube::Client client, ReadyOptions opts) : client_(std::move(client)), opts_(std::move(opts)) {}

  // Judges the object of kind `gvk` (as the release's manifest names it):
  // reads it and what its verdict needs; other kinds are ready without a
  // read. Errors are the server's (a missing object is not found), or the
  // object's shape, or a failed Job's.
  Result<bool> IsReady(const ctx::Ctx& ctx, const kube::GroupVersionKind& gvk, const kube::GroupVersionResource& gvr,
                       std::string_view ns, std::string_view name) const;

 private:
  kube::Client client_;
  ReadyOptions opts_;
};

}  // namespace qo::chart
