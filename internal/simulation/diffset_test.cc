// Diff sets built against a simulated control plane copied by the fake
// Space's simulation controller, changed by the tests.
#include <gtest/gtest.h>

#include "internal/simulation/run.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/simulation.h"

namespace qo::simulation {
namespace {

using spaces::v1alpha1::SimulationChange;
using T = diff::Change::Type;

const fakekube::GVR kCMs{"", "v1", "configmaps"};
const fakekube::GVR kWidgets{"example.org", "v1", "widgets"};
const fakekube::GVR kGadgets{"example.org", "v1", "gadgets"};
const fakekube::GVR kRevisions{"apiextensions.crossplane.io", "v1", "compositionrevisions"};

// Most objects here live in "default". Cluster-scoped ones must pass std::nullopt, which also
// keeps the namespace out of the printed reference.
SimulationChange Ref(std::string change, std::string api_version, std::string kind, std::string name,
                     std::optional<std::string> ns = "default") {
  return {std::move(change), {std::move(api_version), std::move(kind), std::move(name), std::move(ns)}};
}

// Sets up a Space with a source control plane "prod" and a controller that copies it on request.
// Each test calls Simulated() first, changes the copy, and then asks for the differences through
// SimulatedConfig().
class DiffSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Start());
    ASSERT_TRUE(space_.AddGroup("team"));
    auto prod = space_.AddControlPlane("team", "prod");
    ASSERT_TRUE(prod);
    fakekube::FakeKube& src = **prod;
    // The kinds outside the core API have to be registered before objects of them are seeded.
    // Gadget and CompositionRevision are cluster-scoped, which exercises references without a
    // namespace.
    src.Register({.gvr = kWidgets, .kind = "Widget", .builtin = false});
    src.Register({.gvr = kGadgets, .kind = "Gadget", .namespaced = false, .builtin = false});
    src.Register({.gvr = kRevisions, .kind = "CompositionRevision", .namespaced = false, .builtin = false});
    // Seeded into the source before any simulation exists, so each object is part of the copy.
    // Widget w1 carries finalizers, a revision reference and two conditions, all of which are
    // ignored in a comparison; the second condition shows that the wildcard reaches more than the
    // first.
    ASSERT_TRUE(src.Seed(R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: settings, namespace: default}
data: {mode: fast, size: "1"}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: gone, namespace: default}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: plain, namespace: default}
data: {a: "1"}
---
apiVersion: example.org/v1
kind: Widget
metadata: {name: w1, namespace: default, finalizers: [keep]}
spec: {compositionRevisionRef: {name: r1}, size: 1}
status:
  conditions:
  - {type: Ready, status: "True", lastTransitionTime: "2024-01-01T00:00:00Z"}
  - {type: Synced, status: "True", lastTransitionTime: "2024-01-01T00:00:00Z"}
---
apiVersion: example.org/v1
kind: Gadget
metadata: {name: g1}
spec: {ports: [80, 443]}
---
apiVersion: apiextensions.crossplane.io/v1
kind: CompositionRevision
metadata: {name: rev1}
spec: {revision: 1}
)"));
  }

  // Creates the simulation and copies the source; the copy is returned.
  fakekube::FakeKube& Simulated() {
    json::Value sim = {{"apiVersion", "spaces.morvane.io/v1alpha1"},
                       {"kind", "Simulation"},
                       {"metadata", {{"name", "s1"}, {"namespace", "team"}}},
                       {"spec", {{"controlPlaneName", "prod"}, {"desiredState", "AcceptingChanges"}}}};
    // Uses EXPECT and not ASSERT, because the fatal checks of GoogleTest return without a value
    // and this function has to return a reference.
    EXPECT_TRUE(space_.Hub().Put(sim));
    // The controller is set not to start on creation, so the copying is triggered by hand here and
    // is done before a test changes anything.
    EXPECT_TRUE(sims_.StartAccepting("team", "s1"));
    fakekube::FakeKube* sim_kube = sims_.Simulated("team", "s1");
    EXPECT_NE(sim_kube, nullptr);
    return *sim_kube;
  }

  // The simulated control plane's API, served below the Space's.
  kubeconfig::RestConfig SimulatedConfig() const {
    kubeconfig::RestConfig rc = fakekube::RestConfigFor(space_.Hub());
    // The name must match the one the controller gives the copy of s1, here "s1-sim".
    rc.host += fakekube::FakeSpace::ControlPlanePath("team", "s1-sim");
    return rc;
  }

  fakekube::FakeSpace space_;
  // Declared after space_ because it is built from it; members are initialised in order of
  // declaration and destroyed in reverse. With both switches off, the simulation moves on only
  // when a test says so.
  fakekube::SimulationController sims_{space_, {.start_on_create = false, .finish_after_changes = false}};
};

// Runs one list of changes that covers each outcome: reported with and without fields, skipped by
// kind, equal after stripping, and without a cloned state. The result and the debug output are
// both compared in full.
TEST_F(DiffSetTest, CreatedDeletedAndUpdatedObjects) {
  fakekube::FakeKube& sim = Simulated();
  // One change of each type on a single object: size changed, extra added, mode removed.
  ASSERT_TRUE(sim.Mutate(kCMs, "default", "settings", [](json::Value& o) {
    o["data"]["size"] = "3";
    o["data"]["extra"] = "yes";
    o["data"].erase("mode");
  }));
  // Only fields every copy changes: left out.
  ASSERT_TRUE(sim.Mutate(kWidgets, "default", "w1", [](json::Value& o) {
    o["spec"]["compositionRevisionRef"]["name"] = "r2";
    o["status"]["conditions"][0]["lastTransitionTime"] = "2025-01-01T00:00:00Z";
    o["status"]["conditions"][1]["lastTransitionTime"] = "2025-01-01T00:00:00Z";
    o["metadata"]["finalizers"] = json::Value::array({"other"});
    o["metadata"]["annotations"]["kubectl.kubernetes.io/last-applied-configuration"] = "{}";
  }));
  // Shortening the list from [80, 443] to [80] is expected as the removal of index 1 with the old
  // value 443, not as a change of the whole list.
  ASSERT_TRUE(sim.Mutate(kGadgets, "", "g1", [](json::Value& o) { o["spec"]["ports"] = json::Value::array({80}); }));
  // No cloned state: left out.
  ASSERT_TRUE(sim.Mutate(kCMs, "default", "plain", [](json::Value& o) {
    // The data is changed too, so the object is missing from the result for want of the annotation
    // and not for want of a difference.
    o["metadata"]["annotations"].erase("simulation.spaces.morvane.io/cloned-state");
    o["data"]["a"] = "2";
  }));
  // Added after the copy was made, so it stands for an object that exists only in the simulation.
  ASSERT_TRUE(sim.Seed("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: fresh, namespace: default}\n"));
  ASSERT_TRUE(sim.Remove(kCMs, "default", "gone"));

  // The expectations below refer to these entries by index. CompositionRevision appears once in
  // v1beta1, a version that isn't registered, so it passes only if skipping comes before the
  // lookup. The settings object is listed twice and must be reported twice.
  std::vector<SimulationChange> changes = {
      Ref("Create", "v1", "ConfigMap", "fresh"),
      Ref("Update", "v1", "ConfigMap", "settings"),
      Ref("Update", "example.org/v1", "Widget", "w1"),
      Ref("Update", "apiextensions.crossplane.io/v1", "CompositionRevision", "rev1", std::nullopt),
      Ref("Update", "apiextensions.crossplane.io/v1beta1", "CompositionRevision", "rev1", std::nullopt),
      Ref("Update", "example.org/v1", "Gadget", "g1", std::nullopt),
      Ref("Update", "v1", "ConfigMap", "plain"),
      Ref("Delete", "v1", "ConfigMap", "gone"),
      Ref("Update", "v1", "ConfigMap", "settings"),
  };
  simulation::Run run;
  std::string debug;
  Simulation unused;
  // An option is a plain callable on a run and a simulation, so it can be applied without starting
  // anything. This one touches only the run. Lines are joined as they come, since each brings its
  // own line break.
  WithDebugPrintfFunc([&](const std::string& line) { debug += line; })(run, unused);
  auto diffs = run.CreateResourceDiffSet(ctx::Background(), SimulatedConfig(), changes, {});
  ASSERT_TRUE(diffs) << diffs.error().Message();

  // The fields are expected in the order of their names: extra, mode, size.
  std::vector<diff::Change> settings = {
      {T::kAdded, {"data", "extra"}, std::nullopt, "yes"},
      {T::kRemoved, {"data", "mode"}, "fast", std::nullopt},
      {T::kChanged, {"data", "size"}, "1", "3"},
  };
  // Entries 2, 3, 4 and 6 are absent: the widget with only ignored changes, the two revisions, and
  // the ConfigMap without a cloned state.
  std::vector<diff::ResourceDiff> want = {
      {changes[0], {}},
      {changes[1], settings},
      {changes[5], {{T::kRemoved, {"spec", "ports", "1"}, 443, std::nullopt}}},
      {changes[7], {}},
      {changes[8], settings},
  };
  // Must stop the test on a mismatch, because the loop below indexes both lists by the same
  // counter.
  ASSERT_EQ(diffs->size(), want.size()) << debug;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*diffs)[i].SimulationChange, want[i].SimulationChange);
    EXPECT_EQ((*diffs)[i].Diff, want[i].Diff);
  }
  // Nine changes but only eight lines after the first: w1 compares as equal and is dropped
  // silently.
  EXPECT_EQ(debug,
            "iterating over 9 changes\n"
            "appended create to diff set for {v1 ConfigMap fresh default}\n"
            "appended update to diff set for {v1 ConfigMap settings default}\n"
            "skipping gvk {Group:apiextensions.crossplane.io Version:v1 Kind:CompositionRevision}\n"
            "skipping gvk {Group:apiextensions.crossplane.io Version:v1beta1 Kind:CompositionRevision}\n"
            "appended update to diff set for {example.org/v1 Gadget g1}\n"
            "object {v1 ConfigMap plain default} is missing the previous cloned state annotation\n"
            "appended delete to diff set for {v1 ConfigMap gone default}\n"
            "appended update to diff set for {v1 ConfigMap settings default}\n");

  // The caller's kinds are skipped too.
  diffs = run.CreateResourceDiffSet(ctx::Background(), SimulatedConfig(), changes,
                                    {{"", "ConfigMap"}, {"example.org", "Gadget"}});
  ASSERT_TRUE(diffs) << diffs.error().Message();
  // The nine changes are used up as follows: five ConfigMaps and one Gadget by the caller's list,
  // two revisions by the fixed list, and w1 because its fields compare as equal.
  EXPECT_TRUE(diffs->empty());
}

TEST_F(DiffSetTest, Failures) {
  fakekube::FakeKube& sim = Simulated();
  // Spoils the cloned state of one object and leaves the others alone, so that each case below
  // meets exactly one cause of failure.
  ASSERT_TRUE(sim.Mutate(kCMs, "default", "plain", [](json::Value& o) {
    o["metadata"]["annotations"]["simulation.spaces.morvane.io/cloned-state"] = "{not json";
  }));
  // Valid JSON with a kind, but its kind ends in "List" and it has an items array, so it gets past
  // decoding and is refused as a list.
  ASSERT_TRUE(sim.Mutate(kCMs, "default", "gone", [](json::Value& o) {
    o["metadata"]["annotations"]["simulation.spaces.morvane.io/cloned-state"] =
        R"({"apiVersion":"v1","kind":"ConfigMapList","items":[]})";
  }));
  // The wildcard path expects a list under conditions; a string there makes its expansion fail
  // while the live object is being stripped.
  ASSERT_TRUE(sim.Mutate(kWidgets, "default", "w1", [](json::Value& o) { o["status"]["conditions"] = "broken"; }));
  struct Case {
    std::string label;
    SimulationChange change;
    std::string error;
  };
  // The two lookup cases differ in what is unknown: the whole group version example.org/v9, or
  // only the kind within example.org/v1, which is served. The messages differ accordingly.
  std::vector<Case> cases = {
      {"a kind the control plane does not serve, even for a deletion",
       Ref("Delete", "example.org/v9", "Nothing", "x"),
       "unable to find resources for gvk \"example.org/v9, Kind=Nothing\": "},
      {"a kind missing from a served group version", Ref("Delete", "example.org/v1", "Nothing", "x"),
       "gvk \"example.org/v1, Kind=Nothing\" did not map to a resource in the cluster"},
      {"an object that is not there", Ref("Update", "v1", "ConfigMap", "missing"),
       "unable to get object from simulated control plane: configmaps \"missing\" not found"},
      {"a cloned state that is no JSON", Ref("Update", "v1", "ConfigMap", "plain"),
       "previous cloned state annotation on {v1 ConfigMap plain default} could not be decoded: "},
      {"a cloned state that is a list", Ref("Update", "v1", "ConfigMap", "gone"), "before object not unstructured"},
      {"conditions that are no list", Ref("Update", "example.org/v1", "Widget", "w1"),
       "unable to remove fields before diff: unable to expand wildcards in ignored fields: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    simulation::Run run;
    // A valid creation goes first, so a failure in the second change must also discard an entry
    // already gathered. The object fresh doesn't exist in this test, which is no obstacle, because
    // creations aren't fetched.
    auto diffs = run.CreateResourceDiffSet(ctx::Background(), SimulatedConfig(),
                                           {Ref("Create", "v1", "ConfigMap", "fresh"), c.change}, {});
    ASSERT_FALSE(diffs);
    EXPECT_TRUE(diffs.error().Message().starts_with(c.error)) << diffs.error().Message();
  }
}

// Compares the whole object afterwards, so a field removed by mistake fails the test just like one
// left behind. The "keep" entries stand beside ignored ones, and the second condition has no
// lastTransitionTime, which must not be an error.
TEST(RemoveFieldsForDiff, LeavesWhatUsersChange) {
  json::Value obj = json::Value::parse(R"({
    "metadata": {"name": "x", "uid": "u", "resourceVersion": "7", "generation": 3, "generateName": "x-",
                 "creationTimestamp": "t", "finalizers": ["f"], "managedFields": [{}], "ownerReferences": [{}],
                 "labels": {"keep": "me"},
                 "annotations": {"simulation.spaces.morvane.io/cloned-state": "{}",
                                 "kubectl.kubernetes.io/last-applied-configuration": "{}", "keep": "me"}},
    "spec": {"compositionRevisionRef": {"name": "r"}, "size": 1},
    "status": {"conditions": [{"type": "Ready", "lastTransitionTime": "t", "reason": "r"}, {"type": "Synced"}]}})");
  ASSERT_TRUE(RemoveFieldsForDiff(obj));
  EXPECT_EQ(obj, json::Value::parse(R"({
    "metadata": {"name": "x", "labels": {"keep": "me"}, "annotations": {"keep": "me"}},
    "spec": {"size": 1},
    "status": {"conditions": [{"type": "Ready", "reason": "r"}, {"type": "Synced"}]}})"));
}

}  // namespace
}  // namespace qo::simulation
