/*
 * Plays the part of the built-in Kubernetes controllers by writing at once the status a finished
 * rollout would have. A hook on the fake API server passes successful writes to State::After,
 * which finds the object's name and calls Rollout; that rereads the object and picks a routine by
 * group and resource. The routines write back through Mutate, and a Deployment also creates and
 * scales its ReplicaSets. The options' ready callback decides whether replicas count as up. One
 * mutex covers each rollout and the stopped flag.
 */
#include "testing/fakekube/controllers.h"

#include <functional>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "lib/json/parse.h"

namespace qo::fakekube {
namespace {

const GVR kDeployments{"apps", "v1", "deployments"};
const GVR kReplicaSets{"apps", "v1", "replicasets"};
const GVR kStatefulSets{"apps", "v1", "statefulsets"};
const GVR kDaemonSets{"apps", "v1", "daemonsets"};
const GVR kJobs{"batch", "v1", "jobs"};
const GVR kPods{"", "v1", "pods"};
const GVR kClaims{"", "v1", "persistentvolumeclaims"};
const GVR kServices{"", "v1", "services"};

// A missing or non-integer count means 1, the Kubernetes default, while an explicit 0 stays 0, as
// for a ReplicaSet that was scaled down.
int64_t Replicas(const json::Value& obj) {
  auto spec = obj.find("spec");
  if (spec == obj.end() || !spec->is_object()) return 1;
  auto r = spec->find("replicas");
  return r != spec->end() && r->is_number_integer() ? r->get<int64_t>() : 1;
}

int64_t Generation(const json::Value& obj) { return obj["metadata"].value("generation", int64_t{0}); }

json::Value Template(const json::Value& obj) {
  auto spec = obj.find("spec");
  if (spec == obj.end() || !spec->is_object()) return json::Value::object();
  auto t = spec->find("template");
  return t != spec->end() && t->is_object() ? *t : json::Value::object();
}

// Compares the uid and not the name, so a Deployment deleted and created again under the same name
// doesn't adopt its predecessor's ReplicaSets.
bool Owns(const json::Value& owner, const json::Value& obj) {
  auto refs = obj["metadata"].find("ownerReferences");
  if (refs == obj["metadata"].end() || !refs->is_array()) return false;
  for (const auto& r : *refs) {
    if (r.is_object() && r.value("controller", false) && r.value("uid", "") == owner["metadata"].value("uid", "")) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Shared by the Controllers object and the hook stored in the fake, so it stays valid for
// whichever lives longer. kube is a plain pointer: the fake must outlive any rollout.
struct Controllers::State {
  FakeKube* kube;
  Options options;
  std::mutex mu;
  bool stopped = false;

  // Without a callback each object counts as ready.
  bool Ready(const json::Value& obj) const { return !options.ready || options.ready(obj); }

  // The result of Mutate is dropped on purpose: if the write fails, the rollout simply goes on
  // without that status.
  void Set(const GVR& gvr, const json::Value& obj, const std::function<void(json::Value&)>& fn) {
    (void)kube->Mutate(gvr, obj["metadata"].value("namespace", ""), obj["metadata"].value("name", ""), fn);
  }

  void Deployment(const json::Value& d) {
    // When the fake doesn't know the ReplicaSet kind, the Deployment gets no status at all, since
    // this returns before any write.
    if (!kube->Lookup("apps/v1", "ReplicaSet")) return;
    std::string ns = d["metadata"].value("namespace", ""), name = d["metadata"].value("name", "");
    json::Value tpl = Template(d);
    std::string hash = TemplateHash(tpl);
    // The name depends on the template alone, so changing just the replica count reuses the
    // ReplicaSet, a changed template gets a new one, and going back to an old template finds the
    // old one again.
    std::string rs_name = name + "-" + hash;
    int64_t replicas = Replicas(d);
    bool ready = Ready(d);
    if (!kube->Get(kReplicaSets, ns, rs_name)) {
      // The hash was taken from the template before this label went in; hashing the labeled copy
      // would give another value. The label goes into both the pods and the selector, so that
      // ReplicaSets of one Deployment don't select each other's pods.
      json::Value labeled = tpl;
      labeled["metadata"]["labels"]["pod-template-hash"] = hash;
      json::Value selector = d["spec"].value("selector", json::Value::object());
      if (selector.is_object()) selector["matchLabels"]["pod-template-hash"] = hash;
      json::Value rs = {{"apiVersion", "apps/v1"},
                        {"kind", "ReplicaSet"},
                        {"metadata",
                         {{"name", rs_name},
                          {"namespace", ns},
                          {"labels", labeled["metadata"]["labels"]},
                          {"ownerReferences",
                           json::Value::array({{{"apiVersion", "apps/v1"},
                                                {"kind", "Deployment"},
                                                {"name", name},
                                                {"uid", d["metadata"].value("uid", "")},
                                                {"controller", true},
                                                {"blockOwnerDeletion", true}}})}}},
                        {"spec", {{"replicas", replicas}, {"selector", selector}, {"template", labeled}}}};
      if (!kube->Put(rs)) return;
    }
    // Goes over the old ReplicaSets as well as the current one. With 3 replicas and a changed
    // template, the new set is given 3 and the previous one is scaled to 0; if the Deployment
    // isn't ready, the new set still has 3 replicas but 0 ready.
    for (const auto& rs : kube->List(kReplicaSets, ns)) {
      if (!Owns(d, rs)) continue;
      bool current = rs["metadata"].value("name", "") == rs_name;
      int64_t want = current ? replicas : 0;
      int64_t up = current && ready ? replicas : 0;
      // Scaling changes the spec, and so the generation the status observes.
      json::Value scaled = rs;
      // Writes the spec only when the count differs, so repeated rollouts don't touch it
      // needlessly.
      if (Replicas(rs) != want) {
        auto r = kube->Mutate(kReplicaSets, ns, rs["metadata"].value("name", ""),
                              [&](json::Value& o) { o["spec"]["replicas"] = want; });
        if (!r) continue;
        scaled = *r;
      }
      Set(kReplicaSets, scaled, [&](json::Value& o) {
        // Generation is read from the object being changed, not from the earlier copy, so it
        // includes the scaling just done.
        o["status"] = {{"observedGeneration", Generation(o)},
                       {"replicas", want},
                       {"readyReplicas", up},
                       {"availableReplicas", up},
                       {"fullyLabeledReplicas", want}};
      });
    }
    // The counts add up to the total: 3 replicas that aren't ready give 0 available and 3
    // unavailable.
    int64_t up = ready ? replicas : 0;
    Set(kDeployments, d, [&](json::Value& o) {
      o["status"] = {{"observedGeneration", Generation(o)},
                     {"replicas", replicas},
                     {"updatedReplicas", replicas},
                     {"readyReplicas", up},
                     {"availableReplicas", up},
                     {"unavailableReplicas", replicas - up}};
    });
  }

  void StatefulSet(const json::Value& s) {
    int64_t replicas = Replicas(s);
    int64_t up = Ready(s) ? replicas : 0;
    // Both revision fields get this value, which marks the update as complete even while the pods
    // aren't ready.
    std::string revision = s["metadata"].value("name", "") + "-" + TemplateHash(Template(s));
    Set(kStatefulSets, s, [&](json::Value& o) {
      o["status"] = {{"observedGeneration", Generation(o)},
                     {"replicas", replicas},
                     {"updatedReplicas", replicas},
                     {"currentReplicas", replicas},
                     {"readyReplicas", up},
                     {"availableReplicas", up},
                     {"currentRevision", revision},
                     {"updateRevision", revision}};
    });
  }

  void DaemonSet(const json::Value& ds) {
    // Acts as a cluster with a single node, so one pod is scheduled and readiness is 1 or 0.
    int64_t up = Ready(ds) ? 1 : 0;
    Set(kDaemonSets, ds, [&](json::Value& o) {
      o["status"] = {{"observedGeneration", Generation(o)},
                     {"desiredNumberScheduled", 1},
                     {"currentNumberScheduled", 1},
                     {"updatedNumberScheduled", 1},
                     {"numberReady", up},
                     {"numberAvailable", up}};
    });
  }

  void ReplicaSet(const json::Value& rs) {
    int64_t replicas = Replicas(rs);
    int64_t up = Ready(rs) ? replicas : 0;
    Set(kReplicaSets, rs, [&](json::Value& o) {
      o["status"] = {{"observedGeneration", Generation(o)},
                     {"replicas", replicas},
                     {"readyReplicas", up},
                     {"availableReplicas", up}};
    });
  }

  void Job(const json::Value& j) {
    // A Job that isn't ready is left untouched instead of getting a status with zero counts; Pod
    // does the same.
    if (!Ready(j)) return;
    Set(kJobs, j, [](json::Value& o) {
      int64_t completions = o["spec"].value("completions", int64_t{1});
      o["status"] = {{"succeeded", completions}, {"conditions", {{{"type", "Complete"}, {"status", "True"}}}}};
    });
  }

  void Pod(const json::Value& p) {
    if (!Ready(p)) return;
    Set(kPods, p, [](json::Value& o) {
      o["status"] = {{"phase", "Running"}, {"conditions", {{{"type", "Ready"}, {"status", "True"}}}}};
    });
  }

  // Binds the claim without asking the ready callback.
  void Claim(const json::Value& c) {
    Set(kClaims, c, [](json::Value& o) { o["status"] = {{"phase", "Bound"}}; });
  }

  void Service(const json::Value& s) {
    // Other service types get no load balancer address, so their status stays as it is.
    if (!s.contains("spec") || !s["spec"].is_object() || s["spec"].value("type", "") != "LoadBalancer") return;
    Set(kServices, s, [](json::Value& o) {
      o["status"] = {{"loadBalancer", {{"ingress", {{{"ip", "127.0.0.1"}}}}}}};
    });
  }

  void After(const RequestInfo& info, int code) {
    // Failed requests change nothing, and writes to a subresource such as status must not set off
    // a rollout.
    if (code >= 300 || !info.subresource.empty()) return;
    if (info.verb != "create" && info.verb != "update" && info.verb != "patch") return;
    std::string name = info.name;
    if (name.empty()) {
      // A create names the object in its body.
      auto body = json::Parse(info.body);
      if (!body || !body->is_object() || !(*body)["metadata"].is_object()) return;
      name = (*body)["metadata"].value("name", "");
    }
    Rollout(info.gvr, info.namespace_, name);
  }

  // The lock is held for the whole rollout and isn't recursive, so the routines called from here
  // must not call Rollout again.
  void Rollout(const GVR& g, const std::string& ns, const std::string& name) {
    std::lock_guard lock(mu);
    if (stopped) return;
    // Reads the stored object rather than the request body, since a patch carries just the
    // changes; an object deleted in the meantime is skipped.
    auto obj = kube->Get(g, ns, name);
    if (!obj || !obj->is_object() || !(*obj)["metadata"].is_object()) return;
    // The version is ignored in the match, but the routines write through the v1 constants above.
    auto is = [&](const GVR& want) { return g.group == want.group && g.resource == want.resource; };
    if (is(kDeployments)) {
      Deployment(*obj);
    } else if (is(kStatefulSets)) {
      StatefulSet(*obj);
    } else if (is(kDaemonSets)) {
      DaemonSet(*obj);
    } else if (is(kReplicaSets)) {
      ReplicaSet(*obj);
    } else if (is(kJobs)) {
      Job(*obj);
    } else if (is(kPods)) {
      Pod(*obj);
    } else if (is(kClaims)) {
      Claim(*obj);
    } else if (is(kServices)) {
      Service(*obj);
    }
  }
};

Controllers::Controllers(FakeKube& kube, Options options) : state_(std::make_shared<State>()) {
  state_->kube = &kube;
  state_->options = std::move(options);
  // The hook captures the shared state and not this, so it can still be called after the
  // Controllers object is gone; it then finds stopped set and returns.
  kube.AfterRequest([state = state_](const RequestInfo& info, int code) { state->After(info, code); });
}

// Runs the same steps without a request, for instance after the answer of the ready callback has
// changed.
void Controllers::Rollout(const GVR& gvr, const std::string& ns, const std::string& name) {
  state_->Rollout(gvr, ns, name);
}

// Taking the lock waits for a rollout in progress; once the flag is set, later ones return before
// they use the fake.
Controllers::~Controllers() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
}

// Equal JSON text gives equal names, within a run and between runs, since nothing random goes in.
std::string Controllers::TemplateHash(const json::Value& pod_template) {
  // FNV-1a over the template's JSON text; ten characters of the alphabet
  // Kubernetes names pod-template-hash values with.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : pod_template.dump()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static constexpr char kAlphabet[] = "bcdfghjklmnpqrstvwxz2456789";
  std::string out;
  for (int i = 0; i < 10; ++i) {
    // Writes the hash in base 27, lowest digit first; the -1 leaves out the string's terminating
    // null. A hash of 28 would give "cc" and then eight "b". Ten digits don't hold all 64 bits, so
    // the highest part is dropped.
    out += kAlphabet[h % (sizeof(kAlphabet) - 1)];
    h /= sizeof(kAlphabet) - 1;
  }
  return out;
}

}  // namespace qo::fakekube
