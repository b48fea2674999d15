// Plays the controllers of a real cluster for the workloads tests install
// into a FakeKube, so that waits (helm's --wait, ours) see what a cluster
// whose pods start shows. After every create, update or patch of one of
// these over HTTP, its status is brought up to date at once:
//   - Deployment: a ReplicaSet "NAME-HASH" for its pod template (controlled
//     by it, template and labels with pod-template-hash), scaled to its
//     replicas while the Deployment's other ReplicaSets go to 0; both with
//     observedGeneration caught up and, when the pods are ready, every
//     replica ready;
//   - StatefulSet: every replica updated and, when ready, ready, with the
//     current revision at the update revision;
//   - DaemonSet: one node's pod, scheduled, updated and, when ready, ready;
//   - ReplicaSet: observedGeneration and, when ready, its replicas ready;
//   - Job: when ready, succeeded with its condition Complete;
//   - Pod: when ready, Running with its condition Ready;
//   - PersistentVolumeClaim: Bound;
//   - Service of type LoadBalancer: an ingress address, as a cloud's load
//     balancer controller gives one.
// Kinds the server does not serve are left alone (RegisterClusterKinds adds
// ReplicaSets, StatefulSets and DaemonSets).
//
//   fakekube::Controllers controllers(kube);
//   fakekube::Controllers stuck(kube, {.ready = [](const json::Value& obj) {
//     return obj.dump().find("image: broken") == std::string::npos;
//   }});
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/json/json.h"
#include "testing/fakekube/fakekube.h"

namespace qo::fakekube {

class Controllers {
 public:
  struct Options {
    // Whether the pods of a workload (the object as stored) become ready;
    // unset, all do. A workload refused is rolled out, its pods never ready.
    std::function<bool(const json::Value& workload)> ready;
  };

  // Starts acting on `kube`'s requests. `kube` must outlive the requests it
  // serves; the controllers stop when this object is destroyed.
  explicit Controllers(FakeKube& kube, Options options = {});
  ~Controllers();
  Controllers(const Controllers&) = delete;
  Controllers& operator=(const Controllers&) = delete;

  // Acts on the stored object now, as after a write of it (after what
  // `ready` says has changed, say).
  void Rollout(const GVR& gvr, const std::string& ns, const std::string& name);

  // The pod-template-hash of a pod template, as the ReplicaSet names carry it.
  static std::string TemplateHash(const json::Value& pod_template);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qo::fakekube
