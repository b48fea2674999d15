/*
 * Pins the JSON text of the group's records, their reading back, and their registration in a
 * scheme. Most tests build a value, or decode one from text, and compare its written form with an
 * exact string, so a change in field order, in omitted fields or in null handling shows up as a
 * failure. The registration tests each start from a fresh scheme, because the kinds already in it
 * decide whether AddToScheme succeeds.
 */
#include "sdk/apis/spaces/v1beta1/v1beta1.h"

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "sdk/apis/apitest/golden.h"
#include "testing/matchers/matchers.h"

namespace qo::spaces::v1beta1 {
namespace {

// The pairs are written out by hand and not taken from AddToScheme, so a newly registered kind
// needs its own two lines here.
TEST(V1beta1Test, GoldenForms) {
  apitest::GoldenFile g("testdata/golden.txt");
  g.Check<ControlPlane>("ControlPlane");
  g.CheckList<ControlPlaneList>("ControlPlaneList");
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

using apitest::Text;

// Shows which empty fields are still written and which are left out.
TEST(V1beta1Test, WrittenForms) {
  ControlPlane cp;
  cp.metadata.name = "a";
  cp.metadata.namespace_ = "g";
  // An unset creation time is written as null, and the empty crossplane and status objects stay,
  // while an unset field such as the write connection secret reference disappears.
  EXPECT_EQ(Text(cp),
            R"({"metadata":{"name":"a","namespace":"g","creationTimestamp":null},"spec":{"crossplane":{}},"status":{}})");

  ControlPlaneSpec spec;
  // An engaged but empty optional is written as {}; left unset, as in the control plane above, the
  // key is absent.
  spec.crossplane.auto_upgrade_spec.emplace();
  EXPECT_EQ(Text(spec), R"({"crossplane":{"autoUpgrade":{}}})");

  EXPECT_EQ(Text(SecretReference{}), R"({"name":"","namespace":""})");
  EXPECT_EQ(Text(ClassTransition{}), R"({"class":"","observedAt":null})");
  ControlPlaneClassStatus cls;
  // An absent history entry is written as null and keeps its position. Unix(0) is a set time and
  // gives the 1970 text, unlike the unset time above, which gives null.
  cls.history = {std::nullopt, ClassTransition{"small", meta::Time::Unix(0)}};
  EXPECT_EQ(Text(cls), R"({"history":[null,{"class":"small","observedAt":"1970-01-01T00:00:00Z"}]})");

  ControlPlaneList list;
  EXPECT_EQ(Text(list), R"({"metadata":{},"items":null})");
  // Engaging the optional turns null into an empty array, so readers can tell an unset list from
  // an empty one.
  list.items.emplace();
  EXPECT_EQ(Text(list), R"({"metadata":{},"items":[]})");

  EXPECT_EQ(Text(SharedBackupConfig{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{"objectStorage":{"provider":"","bucket":"",)"
            R"("config":null,"credentials":{"source":""}}}})");
  EXPECT_EQ(Text(SharedBackupSpec{}), R"({"controlPlaneSelector":{},"failures":{},"configRef":{}})");
  EXPECT_EQ(Text(BackupSpec{}), R"({"controlPlane":"","configRef":{}})");

  // The two nested definitions get no keys of their own: suspend, ttl and configRef all land
  // beside controlPlane. The 24-hour duration is written with its zero minutes and seconds, as
  // 24h0m0s.
  BackupScheduleSpec sched;
  sched.control_plane = "cp";
  sched.use_owner_references_in_backup = true;
  sched.backup_schedule_definition.suspend = true;
  sched.backup_schedule_definition.schedule = "@daily";
  sched.backup_schedule_definition.backup_definition.ttl = meta::Duration{std::chrono::hours(24)};
  sched.backup_schedule_definition.backup_definition.deletion_policy = "Delete";
  sched.backup_schedule_definition.backup_definition.control_plane_backup_config.excluded_resources = {"x"};
  sched.backup_schedule_definition.backup_definition.config_ref.name = "cfg";
  EXPECT_EQ(Text(sched),
            R"({"controlPlane":"cp","useOwnerReferencesInBackup":true,"suspend":true,"schedule":"@daily",)"
            R"("ttl":"24h0m0s","deletionPolicy":"Delete","excludedResources":["x"],"configRef":{"name":"cfg"}})");
}

// The field takes a count or a percentage. A number must come back as a number and a string as a
// string, so 2 may not turn into "2".
TEST(V1beta1Test, FailuresKeepTheirForm) {
  for (const std::string text : {R"({"controlPlanes":2})", R"({"controlPlanes":"50%"})"}) {
    Result<SharedBackupFailuresConfig> f = json::Unmarshal<SharedBackupFailuresConfig>(text);
    ASSERT_TRUE(f.has_value()) << text;
    EXPECT_EQ(Text(*f), text);
  }
}

TEST(V1beta1Test, ConfigKeepsIntegers) {
  const std::string text =
      R"({"provider":"AWS","bucket":"b","config":{"a":1,"b":1.5,"c":{"d":[1,2]}},"credentials":{"source":"Secret",)"
      R"("secretRef":{"name":"s","key":"k"}}})";
  Result<BackupObjectStorage> s = json::Unmarshal<BackupObjectStorage>(text);
  ASSERT_TRUE(s.has_value());
  // Checks the stored type as well as the text: 1 must be held as an integer, while 1.5 beside it
  // stays a fraction.
  EXPECT_TRUE(s->config.object["a"].is_number_integer());
  EXPECT_EQ(Text(*s), text);

  // A copy is independent at every depth.
  BackupObjectStorage copy = *s;
  // Writes two levels down, changing [1,2] to [9,2] in the copy. If nested values were shared, the
  // source text would change too.
  copy.config.object["c"]["d"][0] = 9;
  EXPECT_EQ(Text(*s), text);
}

TEST(V1beta1Test, ControlPlaneConditionsAndSecretReference) {
  ControlPlane cp;
  // Asking for a condition that was never set gives one with the requested type and status
  // Unknown, not a failure.
  crossplane::Condition healthy = cp.GetCondition("Healthy");
  EXPECT_EQ(healthy.type, "Healthy");
  EXPECT_EQ(healthy.status, "Unknown");

  crossplane::Condition ready;
  ready.type = "Ready";
  ready.status = "True";
  cp.SetConditions({ready});
  EXPECT_EQ(cp.GetCondition("Ready").status, "True");
  // The count is one, so the earlier lookup of Healthy stored nothing.
  EXPECT_EQ(cp.status.Conditions().size(), 1u);

  EXPECT_EQ(cp.GetWriteConnectionSecretToReference(), std::nullopt);
  crossplane::SecretReference ref{"a", "b"};
  cp.SetWriteConnectionSecretToReference(&ref);
  // Changing the source after the call shows that the setter copied it: the spec still says "a".
  ref.name = "changed";
  EXPECT_EQ(Text(cp.spec), R"({"writeConnectionSecretToRef":{"name":"a","namespace":"b"},"crossplane":{}})");
  std::optional<crossplane::SecretReference> got = cp.GetWriteConnectionSecretToReference();
  ASSERT_TRUE(got.has_value());
  // The same check in the other direction: editing the returned reference leaves the spec alone.
  got->name = "other";
  EXPECT_EQ(cp.spec.write_connection_secret_to_reference->name, "a");
}

// With unknown fields disallowed, known keys still decode, and a stray key fails with its full
// dotted path, here crossplane.v and not just v.
TEST(V1beta1Test, StrictSpecReading) {
  json::DecodeOptions strict;
  strict.disallow_unknown_fields = true;
  strict.case_sensitive = true;
  Result<ControlPlaneSpec> ok =
      json::FromJSON<ControlPlaneSpec>(*json::Parse(R"({"crossplane":{"version":"1.20"},"class":"small"})"), strict);
  ASSERT_TRUE(ok.has_value());
  Result<ControlPlaneSpec> bad = json::FromJSON<ControlPlaneSpec>(*json::Parse(R"({"crossplane":{"v":1}})"), strict);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "json: unknown field \"crossplane.v\"");
}

TEST(V1beta1Test, RegistrationIsIdempotent) {
  runtime::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  // This snapshot is compared with the list after a second registration, so an added, lost or
  // reordered entry would fail.
  std::vector<meta::GroupVersionKind> first = scheme.AllKnownTypes();
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  EXPECT_EQ(scheme.AllKnownTypes(), first);
  std::vector<std::string> kinds;
  for (const meta::GroupVersionKind& gvk : first) {
    EXPECT_EQ(gvk.group, "spaces.morvane.io");
    EXPECT_EQ(gvk.version, "v1beta1");
    kinds.push_back(gvk.kind);
  }
  // The comparison depends on order, and the names are sorted as plain text: SharedBackupConfig
  // comes before SharedBackupList because C sorts before L.
  EXPECT_EQ(kinds, (std::vector<std::string>{"Backup", "BackupList", "BackupSchedule", "BackupScheduleList",
                                             "ControlPlane", "ControlPlaneList", "SharedBackup", "SharedBackupConfig",
                                             "SharedBackupConfigList", "SharedBackupList", "SharedBackupSchedule",
                                             "SharedBackupScheduleList"}));
  // WatchEvent is found here although it is missing from the known types above, so it must not be
  // expected in that list.
  EXPECT_TRUE(scheme.HasMetaKind({"spaces.morvane.io", "v1beta1", "WatchEvent"}));
  EXPECT_EQ(scheme.KindFor<ControlPlaneList>(), (meta::GroupVersionKind{"spaces.morvane.io", "v1beta1", "ControlPlaneList"}));
  const runtime::KindInfo* info = scheme.ForResource(SchemeGroupVersion(), "controlplanes");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->gvk.kind, "ControlPlane");
  EXPECT_EQ(info->list_kind, "ControlPlaneList");

  Result<std::unique_ptr<runtime::Object>> obj = scheme.New({"spaces.morvane.io", "v1beta1", "ControlPlane"});
  ASSERT_TRUE(obj.has_value());
  // The input has no kind or apiVersion, yet the output below carries both, so they don't depend
  // on the text that was read.
  auto in = json::Parse(R"({"metadata":{"name":"cp"}})");
  ASSERT_THAT(in, IsOk());
  ASSERT_THAT((*obj)->FromJSON(*in), IsOk());
  EXPECT_THAT(json::Marshal((*obj)->ToJSON()), IsOkAndHolds(R"({"kind":"ControlPlane","apiVersion":"spaces.morvane.io/v1beta1","metadata":{"name":"cp",)"
            R"("creationTimestamp":null},"spec":{"crossplane":{}},"status":{}})"));
  std::unique_ptr<runtime::Object> copy = (*obj)->DeepCopyObject();
  copy->GetObjectMeta()->name = "other";
  EXPECT_EQ((*obj)->GetObjectMeta()->name, "cp");
}

// Backup takes the ControlPlane name first. AddToScheme then gets past Backup and BackupSchedule
// and stops at ControlPlane, as the message shows; the same C++ type may therefore stand under two
// kind names, but one name may not stand for two types.
TEST(V1beta1Test, RegistrationRefusesAnotherTypeUnderAKnownKind) {
  runtime::Scheme scheme;
  ASSERT_TRUE((scheme.AddKind<Backup, BackupList>(SchemeGroupVersion(), "ControlPlane", "controlplanes",
                                                  runtime::Scope::kNamespaced))
                  .has_value());
  Status st = AddToScheme(scheme);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "double registration of different types for spaces.morvane.io/v1beta1, Kind=ControlPlane");
}

}  // namespace
}  // namespace qo::spaces::v1beta1
