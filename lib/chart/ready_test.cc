// Readiness kind by kind: for each row, a chart holding one object is
// installed with --wait into a fakekube that answers for that object with
// the row's live state, once by the real helm and once by us; both must
// come to the row's verdict.
#include "lib/chart/ready.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/chart/action.h"
#include "lib/chart/chart.h"
#include "testing/chart/helm.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/fakekube.h"
#include "testing/peer/peer.h"

namespace qo::chart {
namespace {

using Json = nlohmann::json;

// The Deployment and its current ReplicaSet share this template. The newest ReplicaSet is found by
// comparing templates, so both sides have to be built from the same value.
const Json kPodTemplate = Json::parse(R"({"metadata":{"labels":{"app":"w"}},
  "spec":{"containers":[{"name":"c","image":"example.org/w:1"}]}})");
const Json kSelector = Json::parse(R"({"matchLabels":{"app":"w"}})");

// The uid is the one ReplicaSet() names in its ownerReferences; change one without the other and
// no ReplicaSet counts as controlled by the Deployment. Rows make an object lag by giving it an
// observedGeneration below `generation`.
Json Meta(int64_t generation = 1) {
  return {{"name", "w"}, {"namespace", "default"}, {"uid", "uid-of-w"}, {"generation", generation}};
}

Json RollingUpdate(Json max_surge, Json max_unavailable) {
  return {{"type", "RollingUpdate"}, {"rollingUpdate", {{"maxSurge", max_surge}, {"maxUnavailable", max_unavailable}}}};
}

// The defaults describe a finished roll-out, so a row names only what departs from it. Rows use
// designated initializers, which C++ accepts only in the order the fields are declared: moving a
// field here can break them.
struct DeploymentState {
  int64_t replicas = 1;
  Json strategy = RollingUpdate("25%", "25%");
  int64_t generation = 1, observed = 1;
  bool paused = false;
  // What its status counts, of all its ReplicaSets; -1 for replicas.
  int64_t ready = -1;
};

// The status counts are totals over all ReplicaSets. The verdict rests on the newest ReplicaSet's
// ready replicas, so a row with fewer ready has to lower the number in its seeded ReplicaSet too.
Json Deployment(const DeploymentState& d) {
  Json spec = {{"replicas", d.replicas}, {"selector", kSelector}, {"template", kPodTemplate}, {"strategy", d.strategy}};
  if (d.paused) spec["paused"] = true;
  return {{"apiVersion", "apps/v1"},
          {"kind", "Deployment"},
          {"metadata", Meta(d.generation)},
          {"spec", spec},
          {"status",
           {{"observedGeneration", d.observed},
            {"replicas", d.replicas},
            {"readyReplicas", d.ready < 0 ? d.replicas : d.ready}}}};
}

// A ReplicaSet of the Deployment w with `tpl` as its pod template.
// The server gives it generation 1.
Json ReplicaSet(const std::string& name, const Json& tpl, int64_t ready, int64_t observed = 1) {
  Json labeled = tpl;
  // ReplicaSet("new", ...) is named w-new and carries pod-template-hash=new, both in its template
  // and in its own labels. A comparison with the Deployment's template has to leave this label
  // out, or no ReplicaSet would match.
  labeled["metadata"]["labels"]["pod-template-hash"] = name;
  // `ready` serves as spec.replicas as well as both status counts, so the ReplicaSet by itself
  // looks complete at any number; a shortfall shows only against the Deployment's spec.replicas.
  // The extra braces around the owner make ownerReferences an array of one object.
  return {{"apiVersion", "apps/v1"},
          {"kind", "ReplicaSet"},
          {"metadata",
           {{"name", "w-" + name},
            {"namespace", "default"},
            {"labels", labeled["metadata"]["labels"]},
            {"ownerReferences",
             {{{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"name", "w"}, {"uid", "uid-of-w"}, {"controller", true}}}}}},
          {"spec", {{"replicas", ready}, {"selector", kSelector}, {"template", labeled}}},
          {"status", {{"observedGeneration", observed}, {"replicas", ready}, {"readyReplicas", ready}}}};
}

Json StatefulSet(int64_t replicas, Json strategy, Json status) {
  return {{"apiVersion", "apps/v1"},
          {"kind", "StatefulSet"},
          {"metadata", Meta()},
          {"spec",
           {{"replicas", replicas},
            {"serviceName", "w"},
            {"selector", kSelector},
            {"template", kPodTemplate},
            {"updateStrategy", strategy}}},
          {"status", status}};
}

// `max_unavailable` is a count or a percentage, rounded up for a DaemonSet: 25% of 2 desired pods
// is 0.5, which becomes 1, so 1 ready pod would do and 0 does not.
Json DaemonSet(Json max_unavailable, Json status) {
  return {{"apiVersion", "apps/v1"},
          {"kind", "DaemonSet"},
          {"metadata", Meta()},
          {"spec",
           {{"selector", kSelector},
            {"template", kPodTemplate},
            {"updateStrategy", {{"type", "RollingUpdate"}, {"rollingUpdate", {{"maxUnavailable", max_unavailable}}}}}}},
          {"status", status}};
}

Json Pod(Json status) {
  return {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", Meta()}, {"spec", kPodTemplate["spec"]}, {"status", status}};
}

// One completion is asked for, so succeeded 1 is complete and 0 is not. With failed at 0, within
// the backoffLimit of 2, an incomplete Job runs into the time-out and is not reported as failed.
Json Job(int64_t succeeded, int64_t failed = 0) {
  return {{"apiVersion", "batch/v1"},
          {"kind", "Job"},
          {"metadata", Meta()},
          {"spec",
           {{"backoffLimit", 2},
            {"completions", 1},
            {"template", {{"spec", {{"restartPolicy", "Never"}, {"containers", kPodTemplate["spec"]["containers"]}}}}}}},
          {"status", {{"succeeded", succeeded}, {"failed", failed}}}};
}

Json Claim(const std::string& phase) {
  return {{"apiVersion", "v1"},
          {"kind", "PersistentVolumeClaim"},
          {"metadata", Meta()},
          {"spec", {{"accessModes", {"ReadWriteOnce"}}, {"resources", {{"requests", {{"storage", "1Gi"}}}}}}},
          {"status", {{"phase", phase}}}};
}

// The ports are added here so that a row spells out only what bears on readiness: type, cluster IP
// and addresses. The default status is an empty object, as a default Json would be null.
Json Service(Json spec, Json status = Json::object()) {
  spec["ports"] = {{{"port", 80}}};
  return {{"apiVersion", "v1"}, {"kind", "Service"}, {"metadata", Meta()}, {"spec", spec}, {"status", status}};
}

// Meta() does not fit here: the kind is cluster-scoped, so it has no namespace, and its name has
// to be the plural and the group, widgets.example.org. NamesAccepted stays True because False
// would also end the wait, and the verdict must hang on Established.
Json CRD(const std::string& established) {
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", "widgets.example.org"}, {"uid", "uid-of-w"}, {"generation", 1}}},
          {"spec",
           {{"group", "example.org"},
            {"names", {{"kind", "Widget"}, {"plural", "widgets"}, {"singular", "widget"}, {"listKind", "WidgetList"}}},
            {"scope", "Namespaced"},
            {"versions",
             {{{"name", "v1"},
               {"served", true},
               {"storage", true},
               {"schema", {{"openAPIV3Schema", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}}}}}},
          {"status",
           {{"conditions",
             {{{"type", "NamesAccepted"}, {"status", "True"}}, {{"type", "Established"}, {"status", established}}}}}}};
}

// `live` plays two parts: Manifest() cuts it down to what the chart installs, and RowCluster
// serves it whole afterwards. `want_ready` is held against helm and against us separately, so a
// row that is wrong about helm fails as well.
struct Row {
  std::string label;
  Json live;                 // what the server answers for the object once it is created
  std::vector<Json> seeded;  // objects in the cluster beforehand
  bool wait_for_jobs = false;
  bool want_ready = false;
};

std::vector<Row> Rows() {
  const Json old_template = Json::parse(R"({"metadata":{"labels":{"app":"w"}},
    "spec":{"containers":[{"name":"c","image":"example.org/w:0"}]}})");
  // Controlled by the Deployment, of its template, ready, but with labels its
  // selector does not pick: its controller would not find it.
  Json unselected = ReplicaSet("new", kPodTemplate, 1);
  // Only the ReplicaSet's own labels change; owner and template still fit. A checker that went by
  // those two without listing by the selector would call this row ready.
  unselected["metadata"]["labels"] = {{"app", "other"}};
  // Worked numbers for the Deployments: 25% of 4 replicas lets 1 be missing, so 3 ready pass and 2
  // do not; 25% of 1 rounds down to 0, so the one replica must be ready; Recreate lets none be
  // missing, so 1 of 2 fails; 0% for both limits is raised to 1 unavailable, so 0 of 1 passes. A
  // StatefulSet updated on delete is judged by its generation alone.
  return {
      {"Deployment rolled out", Deployment({}), {ReplicaSet("new", kPodTemplate, 1)}, false, true},
      {"Deployment whose controller has not seen the new spec (generation 2, observed 1)",
       Deployment({.generation = 2, .observed = 1}), {ReplicaSet("new", kPodTemplate, 1)}, false, false},
      {"Deployment without a ReplicaSet of its current template",
       Deployment({}), {ReplicaSet("old", old_template, 1)}, false, false},
      {"Deployment whose newest ReplicaSet lags its generation",
       Deployment({}), {ReplicaSet("new", kPodTemplate, 1, 0)}, false, false},
      {"Deployment with 3 of 4 ready, a quarter may be unavailable",
       Deployment({.replicas = 4, .ready = 3}), {ReplicaSet("new", kPodTemplate, 3)}, false, true},
      {"Deployment with 2 of 4 ready, a quarter may be unavailable",
       Deployment({.replicas = 4, .ready = 2}), {ReplicaSet("new", kPodTemplate, 2)}, false, false},
      {"Deployment with 1 of 2 ready, recreated",
       Deployment({.replicas = 2, .strategy = {{"type", "Recreate"}}, .ready = 1}),
       {ReplicaSet("new", kPodTemplate, 1)}, false, false},
      {"Deployment with 0 of 1 ready, both fenceposts 0% (one may be unavailable)",
       Deployment({.strategy = RollingUpdate("0%", "0%"), .ready = 0}), {ReplicaSet("new", kPodTemplate, 0)}, false,
       true},
      {"Deployment with the old ReplicaSet still ready and the new one not",
       Deployment({}), {ReplicaSet("old", old_template, 1), ReplicaSet("new", kPodTemplate, 0)}, false, false},
      {"Deployment whose ReplicaSet of its template is outside its selector", Deployment({}), {unselected}, false,
       false},
      {"Deployment paused, nothing ready", Deployment({.paused = true, .ready = 0}),
       {ReplicaSet("new", kPodTemplate, 0)}, false, true},
      {"StatefulSet updated and ready",
       StatefulSet(2, {{"type", "RollingUpdate"}},
                   {{"observedGeneration", 1}, {"replicas", 2}, {"readyReplicas", 2}, {"updatedReplicas", 2},
                    {"currentRevision", "w-1"}, {"updateRevision", "w-1"}}),
       {}, false, true},
      {"StatefulSet whose update revision is not current yet",
       StatefulSet(2, {{"type", "RollingUpdate"}},
                   {{"observedGeneration", 1}, {"replicas", 2}, {"readyReplicas", 2}, {"updatedReplicas", 2},
                    {"currentRevision", "w-1"}, {"updateRevision", "w-2"}}),
       {}, false, false},
      {"StatefulSet with 1 of 2 ready",
       StatefulSet(2, {{"type", "RollingUpdate"}},
                   {{"observedGeneration", 1}, {"replicas", 2}, {"readyReplicas", 1}, {"updatedReplicas", 2},
                    {"currentRevision", "w-1"}, {"updateRevision", "w-1"}}),
       {}, false, false},
      {"StatefulSet lagging its generation",
       StatefulSet(2, {{"type", "RollingUpdate"}},
                   {{"observedGeneration", 0}, {"replicas", 2}, {"readyReplicas", 2}, {"updatedReplicas", 2},
                    {"currentRevision", "w-1"}, {"updateRevision", "w-1"}}),
       {}, false, false},
      {"StatefulSet updated on delete, nothing ready",
       StatefulSet(2, {{"type", "OnDelete"}}, {{"observedGeneration", 1}, {"replicas", 2}}), {}, false, true},
      {"DaemonSet updated and ready",
       DaemonSet(1, {{"observedGeneration", 1}, {"desiredNumberScheduled", 2}, {"updatedNumberScheduled", 2},
                     {"numberReady", 2}}),
       {}, false, true},
      {"DaemonSet with 1 of 2 ready, one may be unavailable",
       DaemonSet(1, {{"observedGeneration", 1}, {"desiredNumberScheduled", 2}, {"updatedNumberScheduled", 2},
                     {"numberReady", 1}}),
       {}, false, true},
      {"DaemonSet with 1 of 2 updated",
       DaemonSet(1, {{"observedGeneration", 1}, {"desiredNumberScheduled", 2}, {"updatedNumberScheduled", 1},
                     {"numberReady", 2}}),
       {}, false, false},
      {"DaemonSet with 0 of 2 ready, a quarter may be unavailable (rounded up)",
       DaemonSet("25%", {{"observedGeneration", 1}, {"desiredNumberScheduled", 2}, {"updatedNumberScheduled", 2},
                         {"numberReady", 0}}),
       {}, false, false},
      {"DaemonSet lagging its generation",
       DaemonSet(1, {{"observedGeneration", 0}, {"desiredNumberScheduled", 2}, {"updatedNumberScheduled", 2},
                     {"numberReady", 2}}),
       {}, false, false},
      {"Pod ready", Pod({{"phase", "Running"}, {"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}), {}, false,
       true},
      {"Pod running, not ready", Pod({{"phase", "Running"}, {"conditions", {{{"type", "Ready"}, {"status", "False"}}}}}),
       {}, false, false},
      {"Pod succeeded", Pod({{"phase", "Succeeded"}}), {}, false, false},
      {"Job complete, jobs waited for", Job(1), {}, true, true},
      {"Job not complete, jobs waited for", Job(0), {}, true, false},
      {"Job not complete, jobs not waited for", Job(0), {}, false, true},
      {"PersistentVolumeClaim bound", Claim("Bound"), {}, false, true},
      {"PersistentVolumeClaim pending", Claim("Pending"), {}, false, false},
      {"Service with a cluster IP", Service({{"type", "ClusterIP"}, {"clusterIP", "10.96.0.7"}}), {}, false, true},
      {"Service without a cluster IP", Service({{"type", "ClusterIP"}}), {}, false, false},
      {"Service headless (cluster IP None)", Service({{"clusterIP", "None"}}), {}, false, true},
      {"Service of an external name", Service({{"type", "ExternalName"}, {"externalName", "example.org"}}), {}, false,
       true},
      {"LoadBalancer without an address", Service({{"type", "LoadBalancer"}, {"clusterIP", "10.96.0.7"}}), {}, false,
       false},
      {"LoadBalancer with an address",
       Service({{"type", "LoadBalancer"}, {"clusterIP", "10.96.0.7"}},
               {{"loadBalancer", {{"ingress", {{{"ip", "192.0.2.1"}}}}}}}),
       {}, false, true},
      {"LoadBalancer with external IPs",
       Service({{"type", "LoadBalancer"}, {"clusterIP", "10.96.0.7"}, {"externalIPs", {"192.0.2.2"}}}), {}, false,
       true},
      {"CustomResourceDefinition established", CRD("True"), {}, false, true},
      {"CustomResourceDefinition not established", CRD("False"), {}, false, false},
      {"ConfigMap", {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", Meta()}, {"data", {{"a", "b"}}}}, {},
       false, true},
  };
}

// The manifest the chart holds: the live object without what the server
// fills in.
Json Manifest(Json live) {
  live.erase("status");
  for (const char* k : {"uid", "generation"}) live["metadata"].erase(k);
  return live;
}

// A cluster for one row: the kinds the rows need, the seeded objects, and
// the row's live object served once the installer has created it.
class RowCluster {
 public:
  // The order matters: kinds first, then the seeded objects of those kinds, then the handler, and
  // the server last, so that no request comes in before all of it is in place.
  explicit RowCluster(const Row& row) {
    kube_.RegisterClusterKinds();
    fakekube::ResourceType jobs;
    jobs.gvr = {"batch", "v1", "jobs"};
    jobs.kind = "Job";
    jobs.singular = "job";
    jobs.status_subresource = true;
    jobs.generation = true;
    kube_.Register(jobs);
    fakekube::ResourceType claims;
    claims.gvr = {"", "v1", "persistentvolumeclaims"};
    claims.kind = "PersistentVolumeClaim";
    claims.singular = "persistentvolumeclaim";
    claims.status_subresource = true;
    kube_.Register(claims);
    for (const auto& obj : row.seeded) EXPECT_TRUE(kube_.Put(obj)) << obj.dump();
    Json live = row.live;
    std::string name = live["metadata"]["name"];
    // The handler sets and reads this flag after the constructor has returned, so it is shared and
    // not a local; it is atomic as requests may be handled on different threads.
    auto created = std::make_shared<std::atomic<bool>>(false);
    kube_.OnRequest([live, name, created](const fakekube::RequestInfo& r) -> std::optional<fakekube::Reply> {
      // The release records are Secrets; the one other object made is the row's.
      if (r.verb == "create" && r.gvr.resource != "secrets") *created = true;
      // Before the create a get must not be answered from the row, or the installer would find an
      // object of that name already there. The name is the only test, not the resource; seeded
      // ReplicaSets are called w-new or w-old and so are not caught.
      if (r.verb == "get" && r.name == name && r.subresource.empty() && *created) {
        return fakekube::Reply::JSON(200, live);
      }
      return std::nullopt;
    });
    EXPECT_TRUE(kube_.Start());
  }
  fakekube::FakeKube& kube() { return kube_; }

 private:
  fakekube::FakeKube kube_;
};

// Workers take rows from a shared counter and store what happened by row index. The verdicts are
// compared after the join, in row order, so a failure is reported under its row's label.
TEST(ReadyTest, EachKindJudgedAsHelmWaits) {
  testing_chart::Helm helm;
  if (!helm.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  peer::TempDir dir("qo-ready");
  const std::vector<Row> rows = Rows();
  struct Outcome {
    std::string helm_error, our_error;
    bool helm_ready = false, our_ready = false;
  };
  // Sized up front and not grown while the workers run. Each index is written by the one worker
  // that drew it, so no lock is needed.
  std::vector<Outcome> outcomes(rows.size());
  // Rows that are not ready take the whole time-out: they run side by side.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  // A row that is not ready takes about 10 s, 5 s for helm and 5 s for us. Twenty of them in turn
  // would take over three minutes; eight workers bring that to about half a minute.
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      // next++ hands out each index once, even between threads, and a worker stops when it draws
      // one past the last row.
      for (size_t i = next++; i < rows.size(); i = next++) {
        const Row& row = rows[i];
        std::string chart = fmt::format("row{}", i);
        dir.Put(chart + "/Chart.yaml", fmt::format("apiVersion: v2\nname: {}\nversion: 0.1.0\n", chart));
        // JSON is also YAML, so the dump can be a chart template. Its braces do not start a
        // template action: in JSON a { is followed by a quote or a }, never by another {.
        dir.Put(chart + "/templates/object.yaml", Manifest(row.live).dump() + "\n");

        // The two installs get a cluster each: in a shared one the second would meet the release r
        // and the object left by the first.
        RowCluster theirs(row);
        std::string kubeconfig = dir.Path(chart + ".kubeconfig");
        EXPECT_TRUE(theirs.kube().WriteKubeconfig(kubeconfig));
        // The time-out has to equal the one given to Install below, or the two verdicts would not
        // be comparable.
        std::vector<std::string> args = {"install", "r", dir.Path(chart), "--namespace", "default",
                                         "--wait", "--timeout", "5s", "--kubeconfig", kubeconfig};
        if (row.wait_for_jobs) args.push_back("--wait-for-jobs");
        auto out = helm.Run(args);
        outcomes[i].helm_ready = out.ok;
        outcomes[i].helm_error = out.stderr_text;

        RowCluster ours(row);
        ActionConfig cfg(fakekube::ClientFor(ours.kube()));
        auto loaded = Load(dir.Path(chart));
        // When the chart does not load, our_ready stays false, and the check for the deadline
        // message below keeps that from passing in a row that expects not ready.
        if (!loaded) {
          outcomes[i].our_error = loaded.error().Message();
          continue;
        }
        auto rel = Install(ctx::Background(), cfg, **loaded, Json::object(),
                           {.release_name = "r", .wait = true, .wait_for_jobs = row.wait_for_jobs,
                            .timeout = std::chrono::seconds(5)});
        outcomes[i].our_ready = rel.has_value();
        if (!rel) outcomes[i].our_error = rel.error().Message();
      }
    });
  }
  // Joining also makes the workers' writes to `outcomes` visible to this thread.
  for (auto& w : workers) w.join();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    EXPECT_EQ(outcomes[i].helm_ready, rows[i].want_ready) << "helm: " << outcomes[i].helm_error;
    EXPECT_EQ(outcomes[i].our_ready, rows[i].want_ready) << "ours: " << outcomes[i].our_error;
    // Not ready has to mean that the wait ran out. Another error, say a refused create, would give
    // the same false and prove nothing about readiness.
    if (!rows[i].want_ready && !outcomes[i].our_ready) {
      EXPECT_NE(outcomes[i].our_error.find("context deadline exceeded"), std::string::npos) << outcomes[i].our_error;
    }
  }
}

}  // namespace
}  // namespace qo::chart
