/*
 * Checks the v1alpha1 records from the outside: their exact JSON text, decoding and re-encoding,
 * copying, condition access, selector matching and registration. Expected JSON is compared as
 * whole strings, so key order and the choice between an omitted and an empty key are part of what
 * is tested. Small helpers build object metadata and label selectors for the selector tables,
 * which name each case so that a failure can be traced to its row.
 */
#include "sdk/apis/spaces/v1alpha1/v1alpha1.h"

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "sdk/apis/apitest/golden.h"
#include "testing/matchers/matchers.h"

namespace qo::spaces::v1alpha1 {
namespace {

using apitest::Text;

// Goes through the eight kinds in registration order, each followed by its list. A new kind needs
// a pair of lines here and matching entries in the golden file.
TEST(V1alpha1Test, GoldenForms) {
  apitest::GoldenFile g("testdata/golden.txt");
  g.Check<SharedExternalSecret>("SharedExternalSecret");
  g.CheckList<SharedExternalSecretList>("SharedExternalSecretList");
  g.Check<SharedSecretStore>("SharedSecretStore");
  g.CheckList<SharedSecretStoreList>("SharedSecretStoreList");
  g.Check<Simulation>("Simulation");
  g.CheckList<SimulationList>("SimulationList");
  g.Check<Backup>("Backup");
  g.CheckList<BackupList>("BackupList");
  g.Check<BackupSchedule>("BackupSchedule");
  g.CheckList<BackupScheduleList>("BackupScheduleList");
  g.Check<SharedBackup>("SharedBackup");
  g.CheckList<SharedBackupList>("SharedBackupList");
  g.Check<SharedBackupConfig>("SharedBackupConfig");
  g.CheckList<SharedBackupConfigList>("SharedBackupConfigList");
  g.Check<SharedBackupSchedule>("SharedBackupSchedule");
  g.CheckList<SharedBackupScheduleList>("SharedBackupScheduleList");
}

// Pins the empty and near-empty forms, where omission rules decide the output. Each row's text is
// produced while the table is built; the loop only compares.
TEST(V1alpha1Test, WrittenForms) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  SharedSecretStoreSpec refresh;
  refresh.refresh_interval = 30;
  SharedExternalSecretStatus gen0;
  gen0.observed_generation = 0;
  // nullopt stands for a cluster-scoped object, so the expected text has no "namespace" key.
  SimulationChange cluster_scoped{"Create", {"v1", "Namespace", "n", std::nullopt}};
  ResourceMetadata empty_maps;
  BackupDefinition excluded;
  // Assigning {} leaves the list empty. As the config is inlined, not even an empty object
  // remains: only "configRef" is written.
  excluded.control_plane_backup_config.excluded_resources = {};
  const std::vector<Case> cases = {
      {"empty shared secret store", Text(SharedSecretStore{}),
       R"({"metadata":{"creationTimestamp":null},"spec":{"controlPlaneSelector":{},"namespaceSelector":{},)"
       R"("provider":{}},"status":{}})"},
      {"refresh interval", Text(refresh),
       R"({"controlPlaneSelector":{},"namespaceSelector":{},"provider":{},"refreshInterval":30})"},
      {"present zero generation", Text(gen0), R"({"observedGeneration":0})"},
      {"absent generation", Text(SharedExternalSecretStatus{}), "{}"},
      {"cluster-scoped change", Text(cluster_scoped),
       R"({"change":"Create","objectRef":{"apiVersion":"v1","kind":"Namespace","name":"n"}})"},
      {"empty simulation spec", Text(SimulationSpec{}), R"({"controlPlaneName":"","desiredState":""})"},
      {"resource metadata with empty maps", Text(empty_maps), "{}"},
      {"empty excluded resources", Text(excluded), R"({"configRef":{}})"},
      {"empty shared backup schedule spec", Text(SharedBackupScheduleSpec{}),
       R"({"controlPlaneSelector":{},"schedule":"","configRef":{}})"},
      {"empty shared backup schedule status", Text(SharedBackupScheduleStatus{}), "{}"},
      {"shared backup config has no status", Text(SharedBackupConfig{}),
       R"({"metadata":{"creationTimestamp":null},"spec":{"objectStorage":{"provider":"","bucket":"","config":null,)"
       R"("credentials":{"source":""}}}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The two refresh settings differ in name and nesting level. Distinct values, five minutes and one
// hour, would expose a decoder that filled one from the other, and the final comparison shows that
// duration text survives unchanged.
TEST(V1alpha1Test, RefreshTimeAndIntervalStayApart) {
  const std::string text =
      R"({"controlPlaneSelector":{},"namespaceSelector":{},"externalSecretSpec":{"secretStoreRef":{},)"
      R"("target":{},"refreshInterval":"1h0m0s"},"refreshTime":"5m0s"})";
  Result<SharedExternalSecretSpec> spec = json::Unmarshal<SharedExternalSecretSpec>(text);
  ASSERT_TRUE(spec.has_value()) << spec.error().Message();
  EXPECT_EQ(spec->refresh_time->duration, std::chrono::minutes(5));
  EXPECT_EQ(spec->external_secret_spec.refresh_interval->duration, std::chrono::hours(1));
  EXPECT_EQ(Text(*spec), text);
}

// The status has two places for a generation, its own member and the one inside resource_status.
// The key must fill only the first, so the member reads 4 and the accessor 0.
TEST(V1alpha1Test, SharedSecretStoreStatusOwnsObservedGeneration) {
  const std::string text =
      R"({"observedGeneration":4,"conditions":[{"type":"Ready","status":"True","lastTransitionTime":null,)"
      R"("reason":""}],"lastHandledReconcileAt":"t"})";
  Result<SharedSecretStoreStatus> s = json::Unmarshal<SharedSecretStoreStatus>(text);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->observed_generation, std::optional<int64_t>(4));
  EXPECT_EQ(s->GetObservedGeneration(), 0);
  EXPECT_EQ(s->GetCondition("Ready").status, "True");
  EXPECT_EQ(Text(*s), text);
  // Changes the inner value alone; the text must still say 4, which proves that the inner value
  // isn't written.
  s->SetObservedGeneration(9);
  EXPECT_EQ(Text(*s), text);
}

// Edits nested data in a copy and then looks at the source, once through plain assignment and once
// through DeepCopy. A shared list or string would let the edit show through.
TEST(V1alpha1Test, CopiesShareNothing) {
  SharedSecretStoreStatus s;
  SecretStoreProvisioningFailure f;
  f.control_plane = "cp";
  f.conditions.push_back(externalsecrets::v1::SecretStoreStatusCondition{"Ready", "False", "r", "m", {}});
  s.failed.push_back(f);
  SharedSecretStoreStatus copy = s;
  copy.failed[0].conditions[0].message = "changed";
  EXPECT_EQ(s.failed[0].conditions[0].message, "m");

  Simulation sim;
  sim.status.changes.push_back(SimulationChange{"Update", {"v1", "ConfigMap", "c", "ns"}});
  std::unique_ptr<Simulation> sim_copy = Simulation::DeepCopy(&sim);
  sim_copy->status.changes[0].object_reference.namespace_ = "other";
  sim_copy->status.changes.clear();
  EXPECT_EQ(sim.status.changes.size(), 1u);
  EXPECT_EQ(*sim.status.changes[0].object_reference.namespace_, "ns");
  // A null source gives a null result rather than a default object.
  EXPECT_EQ(Simulation::DeepCopy(nullptr), nullptr);
}

// A lookup for a missing type makes up an "Unknown" condition to return; the empty list afterwards
// shows that it wasn't stored.
TEST(V1alpha1Test, SimulationConditions) {
  Simulation sim;
  crossplane::Condition c = sim.status.GetCondition("AcceptingChanges");
  EXPECT_EQ(c.type, "AcceptingChanges");
  EXPECT_EQ(c.status, "Unknown");
  EXPECT_TRUE(sim.status.Conditions().empty());
}

// Builds metadata with only the two properties a ResourceSelector looks at, name and labels.
meta::ObjectMeta Obj(std::string name, std::map<std::string, std::string> labels = {}) {
  meta::ObjectMeta m;
  m.name = std::move(name);
  m.labels = std::move(labels);
  return m;
}

// Fills the exact-match labels and leaves the requirement list empty.
meta::LabelSelector Labels(std::map<std::string, std::string> l) { return meta::LabelSelector{std::move(l), {}}; }

// "Matches" is not one of the label selector operators (In, NotIn, Exists, DoesNotExist), so
// converting this selector fails. It lets the tests see whether a selector was reached at all.
meta::LabelSelector BadOperator() {
  return meta::LabelSelector{{}, {meta::LabelSelectorRequirement{"k", "Matches", {"v"}}}};
}

// In each row the first inner braces are label_selectors and the second are names. Names are
// tested first, so object "b" against names {"a"} gives false even beside a malformed selector.
// Label selectors are then tried in order: env=prod fails and env=dev matches for an object
// labelled env=dev, and a match ends the walk before a later malformed entry, whereas a malformed
// entry in front yields its error.
TEST(ResourceSelectorTest, Matches) {
  struct Case {
    const char* name;
    ResourceSelector selector;
    meta::ObjectMeta obj;
    bool want;
    std::string want_error;
  };
  const std::map<std::string, std::string> env_dev{{"env", "dev"}};
  const std::vector<Case> cases = {
      {"empty chooses all", {}, Obj("x"), true, ""},
      {"empty chooses labelled", {}, Obj("x", env_dev), true, ""},
      {"listed name", {{}, {"a", "b"}}, Obj("b"), true, ""},
      {"names compare exactly", {{}, {"a", "b"}}, Obj("B"), false, ""},
      {"unlisted name", {{}, {"a", "b"}}, Obj("c"), false, ""},
      {"name fails before labels", {{Labels(env_dev)}, {"a"}}, Obj("c", env_dev), false, ""},
      {"name listed but labels differ", {{Labels({{"env", "prod"}})}, {"a"}}, Obj("a", env_dev), false, ""},
      {"second selector matches", {{Labels({{"env", "prod"}}), Labels(env_dev)}, {}}, Obj("x", env_dev), true, ""},
      {"match before malformed", {{Labels(env_dev), BadOperator()}, {}}, Obj("x", env_dev), true, ""},
      {"malformed first", {{BadOperator(), Labels(env_dev)}, {}}, Obj("x", env_dev), false,
       "\"Matches\" is not a valid label selector operator"},
      {"name test hides malformed", {{BadOperator()}, {"a"}}, Obj("b"), false, ""},
      {"empty label selector", {{meta::LabelSelector{}}, {}}, Obj("x"), true, ""},
      {"DoesNotExist on no labels",
       {{meta::LabelSelector{{}, {meta::LabelSelectorRequirement{"env", "DoesNotExist", {}}}}}, {}},
       Obj("x"),
       true,
       ""},
  };
  for (const Case& c : cases) {
    Result<bool> got = c.selector.Matches(c.obj);
    // A row with an expected error must give no value at all; its want column is then not looked
    // at.
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
    }
  }
}

// The predicate is taken before the selector is changed. The same predicate first accepts "any",
// then rejects it once names holds only "other", so it reads the live object instead of a
// snapshot. The store half checks that a selector error comes through the predicate.
TEST(ResourceSelectorTest, ControlPlanePredicateReadsTheSelectorAtEachCall) {
  SharedExternalSecret s;
  auto choose = s.ControlPlaneSelector();
  EXPECT_THAT(choose(Obj("any")), IsOkAndHolds(true));
  s.spec.control_plane_selector.names = {"other"};
  EXPECT_THAT(choose(Obj("any", {{"k", "v"}})), IsOkAndHolds(false));
  SharedSecretStore store;
  store.spec.control_plane_selector.label_selectors = {BadOperator()};
  EXPECT_FALSE(store.ControlPlaneSelector()(Obj("x")).has_value());
}

TEST(V1alpha1Test, ObjectsAreTheItems) {
  SharedSecretStoreList list;
  // The items member is still absent here, which must give an empty result rather than a
  // dereference of nothing.
  EXPECT_TRUE(list.Objects().empty());
  list.items = std::vector<SharedSecretStore>(3);
  (*list.items)[1].metadata.name = "b";
  // The pointers refer to the list's own elements: naming objs[2] "c" renames the third item. They
  // would dangle if the vector were later reallocated.
  std::vector<runtime::Object*> objs = list.Objects();
  ASSERT_EQ(objs.size(), 3u);
  EXPECT_EQ(objs[1]->GetObjectMeta()->name, "b");
  objs[2]->GetObjectMeta()->name = "c";
  EXPECT_EQ((*list.items)[2].GetName(), "c");
}

// Equal compares conditions without regard to their order, so {a, b} equals {b, a}. A null
// argument compares unequal.
TEST(V1alpha1Test, StatusEqualityIgnoresOrder) {
  crossplane::Condition a{"A", "True", {}, "", "", 0}, b{"B", "True", {}, "", "", 0};
  BackupStatus x, y;
  x.SetConditions({a, b});
  y.SetConditions({b, a});
  EXPECT_TRUE(x.Equal(&y.resource_status.conditioned_status));
  EXPECT_FALSE(x.Equal(nullptr));
}

// An empty group gives the bare version "v1" as api_version; with a group set, all three parts
// must be recovered from the stored fields.
TEST(V1alpha1Test, GroupVersionKindAccessors) {
  Simulation sim;
  sim.SetGroupVersionKind({"", "v1", "Simulation"});
  EXPECT_EQ(sim.type_meta.api_version, "v1");
  sim.SetGroupVersionKind({"spaces.morvane.io", "v1alpha1", "Simulation"});
  EXPECT_EQ(sim.GroupVersionKind(), (meta::GroupVersionKind{"spaces.morvane.io", "v1alpha1", "Simulation"}));
}

// Runs the registration twice on one scheme and expects 16 types, eight kinds plus eight lists,
// not 32. Each list is looked up by the kind's name with "List" appended.
TEST(V1alpha1Test, RegistrationIsIdempotent) {
  runtime::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  std::vector<meta::GroupVersionKind> all = scheme.AllKnownTypes();
  EXPECT_EQ(all.size(), 16u);
  for (const char* k : {"SharedExternalSecret", "SharedSecretStore", "Simulation", "Backup", "BackupSchedule",
                        "SharedBackup", "SharedBackupConfig", "SharedBackupSchedule"}) {
    EXPECT_NE(scheme.Lookup({"spaces.morvane.io", "v1alpha1", k}), nullptr) << k;
    EXPECT_NE(scheme.Lookup({"spaces.morvane.io", "v1alpha1", std::string(k) + "List"}), nullptr) << k;
  }
}

}  // namespace
}  // namespace qo::spaces::v1alpha1
