/*
 * Decides whether a Kubernetes object that was applied to a cluster has become ready. IsReady maps
 * the group and kind to a Kind, fetches the live object, decodes it into the records below and,
 * for Deployments, ReplicaSets and ReplicationControllers, also lists the related objects their
 * selector picks. Judge then hands all this to the rule for that kind, which makes no requests of
 * its own. A false result means not ready yet and usually comes with a log line giving the reason,
 * while an error means that the state could not be read or, for a Job, that it has failed for
 * good.
 */
#include "lib/chart/ready.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/json/record.h"

namespace qo::chart {
namespace {

using Json = nlohmann::json;

// What the verdicts read of a live object. Server data is decoded into these
// records, so an object of an unexpected shape is an error, never a crash.
struct Condition {
  std::string type, status;
  static constexpr auto kFields =
      json::Fields(json::Field(&Condition::type, "type"), json::Field(&Condition::status, "status"));
};

// An owner entry counts only when it is marked as the controller; an absent flag reads as false.
struct OwnerReference {
  std::string uid;
  bool controller = false;
  static constexpr auto kFields = json::Fields(json::Field(&OwnerReference::uid, "uid"),
                                               json::Field(&OwnerReference::controller, "controller"));
};

struct Meta {
  std::string name, namespace_, uid, creation_timestamp;
  int64_t generation = 0;
  std::vector<OwnerReference> owner_references;
  static constexpr auto kFields = json::Fields(
      json::Field(&Meta::name, "name"), json::Field(&Meta::namespace_, "namespace"), json::Field(&Meta::uid, "uid"),
      json::Field(&Meta::creation_timestamp, "creationTimestamp"), json::Field(&Meta::generation, "generation"),
      json::Field(&Meta::owner_references, "ownerReferences"));
};

struct RollingUpdate {
  Json max_surge, max_unavailable;  // an integer or a percentage text
  // Absent means 0, so that every pod of a StatefulSet belongs to the update.
  std::optional<int64_t> partition;
  static constexpr auto kFields = json::Fields(json::Field(&RollingUpdate::max_surge, "maxSurge"),
                                               json::Field(&RollingUpdate::max_unavailable, "maxUnavailable"),
                                               json::Field(&RollingUpdate::partition, "partition"));
};

struct Strategy {
  std::string type;
  std::optional<RollingUpdate> rolling_update;
  static constexpr auto kFields = json::Fields(json::Field(&Strategy::type, "type"),
                                               json::Field(&Strategy::rolling_update, "rollingUpdate"));
};

struct Spec {
  // Kept optional because an absent count means 1 while an explicit 0 means no pods.
  std::optional<int64_t> replicas;
  bool paused = false;
  Strategy strategy;         // Deployment
  Strategy update_strategy;  // DaemonSet, StatefulSet
  std::string type;          // Service
  std::string cluster_ip;
  std::vector<std::string> external_ips;
  // An absent backoff_limit is read as 6 by JobReady, and absent completions mean that no success
  // count is waited for.
  std::optional<int64_t> backoff_limit, completions;  // Job
  Json selector;                                      // a LabelSelector, or a plain map for controllers
  // Kept as raw JSON so that EqualIgnoreHash compares the whole template, including fields that no
  // record here declares.
  Json template_;
  static constexpr auto kFields = json::Fields(
      json::Field(&Spec::replicas, "replicas"), json::Field(&Spec::paused, "paused"),
      json::Field(&Spec::strategy, "strategy"), json::Field(&Spec::update_strategy, "updateStrategy"),
      json::Field(&Spec::type, "type"), json::Field(&Spec::cluster_ip, "clusterIP"),
      json::Field(&Spec::external_ips, "externalIPs"), json::Field(&Spec::backoff_limit, "backoffLimit"),
      json::Field(&Spec::completions, "completions"), json::Field(&Spec::selector, "selector"),
      json::Field(&Spec::template_, "template"));
};

struct LoadBalancerStatus {
  // Only whether the list is empty matters, so its elements stay undecoded.
  std::vector<Json> ingress;
  static constexpr auto kFields = json::Fields(json::Field(&LoadBalancerStatus::ingress, "ingress"));
};

struct ObjectStatus {
  // The server leaves out many counters that are zero, so the zero defaults give an absent counter
  // its real meaning.
  int64_t observed_generation = 0, replicas = 0, ready_replicas = 0, updated_replicas = 0;
  int64_t succeeded = 0, failed = 0;
  int64_t desired_number_scheduled = 0, updated_number_scheduled = 0, number_ready = 0;
  std::string phase, current_revision, update_revision;
  std::vector<Condition> conditions;
  LoadBalancerStatus load_balancer;
  static constexpr auto kFields = json::Fields(
      json::Field(&ObjectStatus::observed_generation, "observedGeneration"), json::Field(&ObjectStatus::replicas, "replicas"),
      json::Field(&ObjectStatus::ready_replicas, "readyReplicas"), json::Field(&ObjectStatus::updated_replicas, "updatedReplicas"),
      json::Field(&ObjectStatus::succeeded, "succeeded"), json::Field(&ObjectStatus::failed, "failed"),
      json::Field(&ObjectStatus::desired_number_scheduled, "desiredNumberScheduled"),
      json::Field(&ObjectStatus::updated_number_scheduled, "updatedNumberScheduled"),
      json::Field(&ObjectStatus::number_ready, "numberReady"), json::Field(&ObjectStatus::phase, "phase"),
      json::Field(&ObjectStatus::current_revision, "currentRevision"),
      json::Field(&ObjectStatus::update_revision, "updateRevision"), json::Field(&ObjectStatus::conditions, "conditions"),
      json::Field(&ObjectStatus::load_balancer, "loadBalancer"));
};

struct Object {
  std::string api_version, kind;
  Meta metadata;
  Spec spec;
  ObjectStatus status;
  static constexpr std::string_view kName = "object";
  static constexpr auto kFields =
      json::Fields(json::Field(&Object::api_version, "apiVersion"), json::Field(&Object::kind, "kind"),
                   json::Field(&Object::metadata, "metadata"), json::Field(&Object::spec, "spec"),
                   json::Field(&Object::status, "status"));

  // An object without a namespace gives "/name".
  std::string Key() const { return metadata.namespace_ + "/" + metadata.name; }
};

// The kinds the verdicts know, by group and kind as the server serves them.
enum class Kind { kOther, kPod, kJob, kDeployment, kPVC, kService, kDaemonSet, kCRD, kStatefulSet, kRC, kReplicaSet };

Kind KindOf(const std::string& group, const std::string& kind) {
  // Deployments, DaemonSets and ReplicaSets were also served under "extensions", StatefulSets only
  // under "apps". The group has to match as well as the kind, so a custom resource that happens to
  // be called "Service" in its own group falls to kOther.
  bool apps = group == "apps" || group == "extensions";
  if (group.empty()) {
    if (kind == "Pod") return Kind::kPod;
    if (kind == "PersistentVolumeClaim") return Kind::kPVC;
    if (kind == "Service") return Kind::kService;
    if (kind == "ReplicationController") return Kind::kRC;
  }
  if (group == "batch" && kind == "Job") return Kind::kJob;
  if (apps && kind == "Deployment") return Kind::kDeployment;
  if (apps && kind == "DaemonSet") return Kind::kDaemonSet;
  if (apps && kind == "ReplicaSet") return Kind::kReplicaSet;
  if (group == "apps" && kind == "StatefulSet") return Kind::kStatefulSet;
  if (group == "apiextensions.k8s.io" && kind == "CustomResourceDefinition") return Kind::kCRD;
  return Kind::kOther;
}

// A condition that is absent matches no status, so asking for "False" is not the same as finding
// no "True".
bool HasCondition(const Object& o, std::string_view type, std::string_view status) {
  return std::any_of(o.status.conditions.begin(), o.status.conditions.end(),
                     [&](const Condition& c) { return c.type == type && c.status == status; });
}

// Kubernetes' GetScaledValueFromIntOrPercent: an integer as it is, "N%" of
// `total` rounded up or down. Anything else is an error.
Result<int64_t> Scaled(const Json& v, int64_t total, bool round_up) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    // At least one digit must precede the percent sign, so "%" alone is refused.
    if (s.size() >= 2 && s.back() == '%') {
      std::string digits = s.substr(0, s.size() - 1);
      // Accepting digits only rules out signs and fractions, and the cap of nine digits keeps
      // std::stoll from throwing on overflow.
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
          digits.size() <= 9) {
        // "25%" of 10 is 2.5, which gives 3 rounded up and 2 rounded down.
        double scaled = static_cast<double>(std::stoll(digits)) * static_cast<double>(total) / 100.0;
        return static_cast<int64_t>(round_up ? std::ceil(scaled) : std::floor(scaled));
      }
    }
    return Fail(fmt::format("invalid value for IntOrString: invalid value \"{}\": is not a percentage", s));
  }
  return Fail(fmt::format("invalid value for IntOrString: invalid type: {}", v.type_name()));
}

// The server's default for an absent maxSurge or maxUnavailable.
const Json kDefaultFencepost = "25%";

// A null field covers both a missing member and an explicit null. The result is a reference into
// the argument or to the constant, so it must not outlive the object the strategy came from.
const Json& OrDefault(const std::optional<RollingUpdate>& r, Json RollingUpdate::*field) {
  if (!r || ((*r).*field).is_null()) return kDefaultFencepost;
  return (*r).*field;
}

// Kubernetes' deploymentutil.MaxUnavailable.
int64_t DeploymentMaxUnavailable(const Object& d, int64_t replicas) {
  // An absent strategy type means RollingUpdate, the server's default. Under any other type the
  // result is 0, and DeploymentReady then expects every replica.
  bool rolling = d.spec.strategy.type.empty() || d.spec.strategy.type == "RollingUpdate";
  if (!rolling || replicas == 0) return 0;
  const auto& ru = d.spec.strategy.rolling_update;
  auto surge = Scaled(OrDefault(ru, &RollingUpdate::max_surge), replicas, true);
  auto unavailable = Scaled(OrDefault(ru, &RollingUpdate::max_unavailable), replicas, false);
  // A value that cannot be scaled tolerates no unavailable pod, the strict choice; DaemonSetReady
  // goes the other way.
  if (!surge || !unavailable) return 0;
  int64_t u = *unavailable;
  // A rollout that may neither add nor remove a pod could not move. With a surge of 0 and "25%"
  // unavailable of 3 replicas, 0.75 rounds down to 0 and is raised to 1.
  if (*surge == 0 && u == 0) u = 1;
  // An absolute number may exceed the replica count: 5 with 3 replicas becomes 3, so the expected
  // count does not fall below zero.
  return std::min(u, replicas);
}

// A value with what the typed Go structs would not tell apart removed:
// nulls, false, 0, "" and empty maps and lists.
Json Semantic(const Json& v) {
  // Works from the leaves up: a member whose value reduces to null is dropped, and an object left
  // without members becomes null itself. So {"a": {"b": 0}} reduces to null, the same as an absent
  // value.
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) {
      Json s = Semantic(e);
      if (!s.is_null()) out[k] = std::move(s);
    }
    return out.empty() ? Json() : out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) {
      Json s = Semantic(e);
      // An emptied element is kept as {} instead of being dropped, because positions in a list
      // carry meaning: ["", "x"] must not equal ["x"].
      out.push_back(s.is_null() ? Json::object() : s);
    }
    return out.empty() ? Json() : out;
  }
  if ((v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0) || (v.is_string() && v.get<std::string>().empty())) {
    return Json();
  }
  return v;
}

// Kubernetes' EqualIgnoreHash: pod templates equal but for the
// pod-template-hash label.
bool EqualIgnoreHash(Json a, Json b) {
  // Both arguments are copies, so the label can be erased here without touching the caller's
  // objects. The subscripts may insert nulls for missing keys, which Semantic removes again before
  // the comparison.
  for (Json* t : {&a, &b}) {
    if (t->is_object() && (*t)["metadata"].is_object() && (*t)["metadata"]["labels"].is_object()) {
      (*t)["metadata"]["labels"].erase("pod-template-hash");
    }
  }
  return Semantic(a) == Semantic(b);
}

// Matching by uid and not by name keeps out the leftovers of a deleted object whose name has been
// reused.
bool ControlledBy(const Object& o, const std::string& uid) {
  return std::any_of(o.metadata.owner_references.begin(), o.metadata.owner_references.end(),
                     [&](const OwnerReference& r) { return r.controller && r.uid == uid; });
}

void Log(const ReadyOptions& opts, const std::string& line) {
  // The log callback is optional, and calling an empty one would throw.
  if (opts.log) opts.log(line);
}

// The controller records the generation it last acted on. Until that equals the object's own, the
// status counters describe an older spec and must not be judged; at generation 3 with 2 observed,
// the answer is not ready.
bool ObservedGenerationCurrent(const Object& o, const ReadyOptions& opts) {
  if (o.status.observed_generation == o.metadata.generation) return true;
  Log(opts, fmt::format("{} is not ready: {}. observedGeneration ({}) does not match spec generation ({}).", o.kind,
                        o.Key(), o.status.observed_generation, o.metadata.generation));
  return false;
}

// Stops at the first pod that is not ready, so one line is logged at most. An empty list counts as
// ready, and a pod that cannot be decoded is an error.
Result<bool> PodsReady(const std::vector<Json>& pods, const ReadyOptions& opts) {
  for (const auto& p : pods) {
    auto pod = QO_TRY(json::FromJSON<Object>(p));
    if (!HasCondition(pod, "Ready", "True")) {
      Log(opts, fmt::format("Pod is not ready: {}", pod.Key()));
      return false;
    }
  }
  return true;
}

Result<bool> DeploymentReady(const Object& d, const std::vector<Json>& replica_sets, const ReadyOptions& opts) {
  // A paused Deployment does not roll out: there is nothing to wait for.
  if (d.spec.paused) return true;
  // The oldest ReplicaSet of the Deployment with its current pod template.
  std::vector<Object> owned;
  for (const auto& j : replica_sets) {
    auto rs = QO_TRY(json::FromJSON<Object>(j));
    // The list was picked by labels, which ReplicaSets of another owner can carry too, so
    // ownership is checked separately.
    if (ControlledBy(rs, d.metadata.uid)) owned.push_back(std::move(rs));
  }
  // Timestamps in the server's fixed-width UTC form sort as text in time order. The name settles
  // equal ones, which makes the choice below independent of the order of the list.
  std::stable_sort(owned.begin(), owned.end(), [](const Object& a, const Object& b) {
    if (a.metadata.creation_timestamp != b.metadata.creation_timestamp) {
      return a.metadata.creation_timestamp < b.metadata.creation_timestamp;
    }
    return a.metadata.name < b.metadata.name;
  });
  const Object* newest = nullptr;
  for (const auto& rs : owned) {
    // The first match in this order is the oldest one. Comparing templates ties the verdict to the
    // current spec, so that ready pods of an earlier revision do not count.
    if (EqualIgnoreHash(rs.spec.template_, d.spec.template_)) {
      newest = &rs;
      break;
    }
  }
  if (newest == nullptr) {
    Log(opts, fmt::format("Deployment is not ready: {}. No ReplicaSet has its current pod template.", d.Key()));
    return false;
  }
  // Both objects have to be up to date: the ready count is read from the ReplicaSet, the wanted
  // count and strategy from the Deployment.
  if (!ObservedGenerationCurrent(*newest, opts) || !ObservedGenerationCurrent(d, opts)) return false;
  int64_t replicas = d.spec.replicas.value_or(1);
  // With 10 replicas and the default "25%", 2 may be unavailable and 8 ready pods are enough. With
  // 0 replicas nothing is expected.
  int64_t expected = replicas - DeploymentMaxUnavailable(d, replicas);
  if (newest->status.ready_replicas < expected) {
    Log(opts, fmt::format("Deployment is not ready: {}. {} out of {} expected pods are ready", d.Key(),
                          newest->status.ready_replicas, expected));
    return false;
  }
  return true;
}

bool DaemonSetReady(const Object& ds, const ReadyOptions& opts) {
  if (!ObservedGenerationCurrent(ds, opts)) return false;
  const Strategy& s = ds.spec.update_strategy;
  // Under OnDelete pods are replaced only when someone deletes them, so there is no rollout to
  // wait for.
  if (!s.type.empty() && s.type != "RollingUpdate") return true;
  int64_t desired = ds.status.desired_number_scheduled;
  // Every scheduled pod must already run the new revision; the tolerance below applies to
  // readiness alone.
  if (ds.status.updated_number_scheduled != desired) {
    Log(opts, fmt::format("DaemonSet is not ready: {}. {} out of {} expected pods have been scheduled", ds.Key(),
                          ds.status.updated_number_scheduled, desired));
    return false;
  }
  // The default here is one pod, not the "25%" of Deployments.
  Json max = s.rolling_update && !s.rolling_update->max_unavailable.is_null() ? s.rolling_update->max_unavailable
                                                                              : Json(1);
  // Rounds up, unlike the Deployment's limit: "10%" of 15 nodes is 1.5 and becomes 2, so 13 ready
  // pods are enough.
  auto scaled = Scaled(max, desired, true);
  // If the value cannot be scaled, all pods may be unavailable and the threshold drops to 0.
  int64_t max_unavailable = scaled ? *scaled : desired;
  if (ds.status.number_ready < desired - max_unavailable) {
    Log(opts, fmt::format("DaemonSet is not ready: {}. {} out of {} expected pods are ready", ds.Key(),
                          ds.status.number_ready, desired - max_unavailable));
    return false;
  }
  return true;
}

bool StatefulSetReady(const Object& sts, const ReadyOptions& opts) {
  if (!ObservedGenerationCurrent(sts, opts)) return false;
  const Strategy& s = sts.spec.update_strategy;
  if (!s.type.empty() && s.type != "RollingUpdate") return true;
  // Only pods whose ordinal is at least the partition are updated. With 5 replicas and a partition
  // of 2, three updated pods are expected; a partition above the replica count makes that number
  // negative and the test passes.
  int64_t partition = s.rolling_update && s.rolling_update->partition ? *s.rolling_update->partition : 0;
  int64_t replicas = sts.spec.replicas.value_or(1);
  if (sts.status.updated_replicas < replicas - partition) {
    Log(opts, fmt::format("StatefulSet is not ready: {}. {} out of {} expected pods have been scheduled", sts.Key(),
                          sts.status.updated_replicas, replicas - partition));
    return false;
  }
  // Readiness counts all pods, including those that the partition holds at the old revision.
  if (sts.status.ready_replicas != replicas) {
    Log(opts, fmt::format("StatefulSet is not ready: {}. {} out of {} expected pods are ready", sts.Key(),
                          sts.status.ready_replicas, replicas));
    return false;
  }
  // With a partition the two revisions are meant to differ, so they are compared only when the
  // whole set is being updated.
  if (partition == 0 && sts.status.current_revision != sts.status.update_revision) {
    Log(opts, fmt::format("StatefulSet is not ready: {}. currentRevision {} does not yet match updateRevision {}",
                          sts.Key(), sts.status.current_revision, sts.status.update_revision));
    return false;
  }
  return true;
}

bool ServiceReady(const Object& svc, const ReadyOptions& opts) {
  // An ExternalName service is a DNS alias and gets no cluster IP, so this must come before the
  // next test.
  if (svc.spec.type == "ExternalName") return true;
  // A headless service carries the text "None" here, which is not empty and therefore passes.
  if (svc.spec.cluster_ip.empty()) {
    Log(opts, fmt::format("Service does not have cluster IP address: {}", svc.Key()));
    return false;
  }
  // Either external IPs in the spec or an ingress entry from the load balancer will do.
  if (svc.spec.type == "LoadBalancer" && svc.spec.external_ips.empty() && svc.status.load_balancer.ingress.empty()) {
    Log(opts, fmt::format("Service does not have load balancer ingress IP address: {}", svc.Key()));
    return false;
  }
  return true;
}

Result<bool> JobReady(const Object& job, const ReadyOptions& opts) {
  // With the default limit of 6, a sixth failure still leaves the Job waiting and a seventh is an
  // error. An error and not false, because more waiting cannot change the outcome.
  if (job.status.failed > job.spec.backoff_limit.value_or(6)) {
    return Fail(fmt::format("job is failed: {}", job.Key()));
  }
  if (job.spec.completions && job.status.succeeded < *job.spec.completions) {
    Log(opts, fmt::format("Job is not completed: {}", job.Key()));
    return false;
  }
  return true;
}

// The label selector text of a LabelSelector (Deployments, ReplicaSets) or
// of a plain map (ReplicationControllers).
Result<std::string> SelectorText(const Json& selector, bool plain) {
  std::vector<std::string> parts;
  // Serves both forms of selector: the plain map as a whole and the matchLabels part of a
  // LabelSelector.
  auto add_labels = [&](const Json& labels) -> Status {
    if (labels.is_null()) return Ok();
    if (!labels.is_object()) return Fail("the selector's labels are not a map");
    for (const auto& [k, v] : labels.items()) {
      if (!v.is_string()) return Fail("a selector's label value is not text");
      parts.push_back(k + "=" + v.get<std::string>());
    }
    return Ok();
  };
  if (selector.is_null()) return std::string();
  if (!selector.is_object()) return Fail("the selector is not a map");
  if (plain) {
    QO_TRY(add_labels(selector));
  } else {
    // matchLabels {"app": "web"} with an In expression on "tier" for "a" and "b" gives
    // "app=web,tier in (a,b)".
    QO_TRY(add_labels(selector.value("matchLabels", Json())));
    const Json exprs = selector.value("matchExpressions", Json::array());
    if (!exprs.is_array()) return Fail("the selector's expressions are not a list");
    for (const auto& e : exprs) {
      // The types are checked first because the conversions to std::string below throw on anything
      // but text.
      if (!e.is_object() || !e.value("key", Json()).is_string() || !e.value("operator", Json()).is_string()) {
        return Fail("a selector expression has no key or operator");
      }
      std::string key = e["key"], op = e["operator"];
      std::vector<std::string> values;
      for (const auto& v : e.value("values", Json::array())) {
        if (!v.is_string()) return Fail("a selector expression's value is not text");
        values.push_back(v.get<std::string>());
      }
      std::string list;
      for (const auto& v : values) list += (list.empty() ? "" : ",") + v;
      if (op == "In") {
        parts.push_back(fmt::format("{} in ({})", key, list));
      } else if (op == "NotIn") {
        parts.push_back(fmt::format("{} notin ({})", key, list));
      } else if (op == "Exists") {
        // Exists and DoesNotExist test the key alone, so any values listed are left out of the
        // text.
        parts.push_back(key);
      } else if (op == "DoesNotExist") {
        parts.push_back("!" + key);
      } else {
        return Fail(fmt::format("{} is not a valid label selector operator", op));
      }
    }
  }
  std::string out;
  // Requirements joined by commas must all hold, which is how matchLabels and matchExpressions
  // combine.
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// The ReplicaSets are listed through apps/v1 even when the Deployment itself was named by its
// "extensions" group.
const kube::GroupVersionResource kReplicaSets{"apps", "v1", "replicasets"};
const kube::GroupVersionResource kPods{"", "v1", "pods"};

// An answer without a list of items yields no objects. DeploymentReady then finds no matching
// ReplicaSet, while PodsReady has nothing to object to.
std::vector<Json> Items(const Json& list) {
  std::vector<Json> out;
  if (list.is_object() && list.contains("items") && list["items"].is_array()) {
    for (const auto& i : list["items"]) out.push_back(i);
  }
  return out;
}

// The related objects are ReplicaSets for a Deployment and pods for a ReplicaSet or
// ReplicationController; for other kinds the list is empty and unused.
Result<bool> Judge(Kind kind, const Object& obj, const std::vector<Json>& related, const ReadyOptions& opts) {
  switch (kind) {
    case Kind::kPod:
      if (HasCondition(obj, "Ready", "True")) return true;
      Log(opts, fmt::format("Pod is not ready: {}", obj.Key()));
      return false;
    case Kind::kJob:
      // Without check_jobs a Job passes as soon as it has been fetched, even one that has failed.
      if (!opts.check_jobs) return true;
      return JobReady(obj, opts);
    case Kind::kDeployment:
      return DeploymentReady(obj, related, opts);
    case Kind::kPVC:
      if (obj.status.phase == "Bound") return true;
      Log(opts, fmt::format("PersistentVolumeClaim is not bound: {}", obj.Key()));
      return false;
    case Kind::kService:
      return ServiceReady(obj, opts);
    case Kind::kDaemonSet:
      return DaemonSetReady(obj, opts);
    case Kind::kCRD:
      // A definition whose names were refused because of a conflict counts as settled too, since
      // waiting would not establish it. This is the one verdict that can be false without a log
      // line.
      return HasCondition(obj, "Established", "True") || HasCondition(obj, "NamesAccepted", "False");
    case Kind::kStatefulSet:
      return StatefulSetReady(obj, opts);
    case Kind::kRC:
    case Kind::kReplicaSet:
      // A stale status could precede pods that are yet to be created, so the generation is checked
      // before the pods are looked at.
      if (!ObservedGenerationCurrent(obj, opts)) return false;
      return PodsReady(related, opts);
    case Kind::kOther:
      return true;
  }
  return true;
}

}  // namespace

Result<bool> ReadyChecker::IsReady(const ctx::Ctx& ctx, const kube::GroupVersionKind& gvk,
                                   const kube::GroupVersionResource& gvr, std::string_view ns,
                                   std::string_view name) const {
  Kind kind = KindOf(gvk.group, gvk.kind);
  // Kinds without a rule are ready without a request, so this answer does not show that the object
  // exists.
  if (kind == Kind::kOther) return true;
  Json live = QO_TRY(client_.Get(ctx, gvr, ns, name));
  if (!live.is_object()) return Fail(fmt::format("the server answered with a JSON {}", live.type_name()));
  auto obj = QO_TRY(json::FromJSON<Object>(live));
  std::vector<Json> related;
  if (kind == Kind::kDeployment || kind == Kind::kReplicaSet || kind == Kind::kRC) {
    // A Deployment's ReplicaSets and a controller's pods: those its selector
    // picks, as its controller finds them.
    kube::ListOptions lo;
    // A ReplicationController's selector is a plain label map, the other two use a LabelSelector.
    // A selector that cannot be put into text ends the check with an error before anything is
    // listed.
    lo.label_selector = QO_TRY(SelectorText(obj.spec.selector, kind == Kind::kRC));
    related = Items(QO_TRY(client_.List(ctx, kind == Kind::kDeployment ? kReplicaSets : kPods, ns, lo)));
  }
  return Judge(kind, obj, related, opts_);
}

}  // namespace qo::chart
