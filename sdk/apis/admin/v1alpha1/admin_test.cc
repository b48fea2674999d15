/*
 * Pins the JSON forms of the admin records, the way nested records share keys, and the
 * registration of the group. Expected texts are compared as whole strings, so a changed key order
 * or a newly written empty field fails a test.
 */
#include "sdk/apis/admin/v1alpha1/admin.h"

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "sdk/apis/apitest/golden.h"
#include "testing/matchers/matchers.h"

namespace qo::admin::v1alpha1 {
namespace {

using apitest::Text;

TEST(AdminTest, GoldenForms) {
  apitest::GoldenFile g("testdata/golden.txt");
  g.Check<SpaceBackup>("SpaceBackup");
  g.CheckList<SpaceBackupList>("SpaceBackupList");
  g.Check<SpaceBackupConfig>("SpaceBackupConfig");
  g.CheckList<SpaceBackupConfigList>("SpaceBackupConfigList");
  g.Check<SpaceBackupSchedule>("SpaceBackupSchedule");
  g.CheckList<SpaceBackupScheduleList>("SpaceBackupScheduleList");
}

TEST(AdminTest, WrittenForms) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Fields declared without kOmitEmpty appear even when empty, such as configRef, failures and
  // source; the rest vanish, which is why an empty schedule status is just {}.
  const std::vector<Case> cases = {
      {"empty spec", Text(SpaceBackupSpec{}), R"({"configRef":{},"failures":{}})"},
      {"empty status", Text(SpaceBackupStatus{}), R"({"controlPlanes":{}})"},
      {"empty schedule spec", Text(SpaceBackupScheduleSpec{}), R"({"schedule":"","configRef":{},"failures":{}})"},
      {"empty schedule status", Text(SpaceBackupScheduleStatus{}), "{}"},
      {"empty credentials", Text(SpaceBackupCredentials{}), R"({"source":""})"},
      {"config has no status", Text(SpaceBackupConfig{}),
       R"({"metadata":{"creationTimestamp":null},"spec":{"objectStorage":{"provider":"","bucket":"","config":null,)"
       R"("credentials":{"source":""}}}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Both the inlined storage record and the record around it have a credentials field. Decoding must
// fill the outer one and leave the inner at its default, and writing must give the key once.
TEST(AdminTest, OuterCredentialsWin) {
  const std::string text =
      R"({"provider":"GCP","bucket":"b","config":null,"credentials":{"source":"Secret",)"
      R"("secretRef":{"name":"n","namespace":"ns","key":"k"}}})";
  Result<SpaceBackupObjectStorage> s = json::Unmarshal<SpaceBackupObjectStorage>(text);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_TRUE(s->credentials.common_credential_selectors.secret_ref.has_value());
  EXPECT_EQ(s->credentials.common_credential_selectors.secret_ref->secret_reference.namespace_, "ns");
  EXPECT_EQ(s->backup_object_storage.credentials, spaces::v1alpha1::BackupCredentials{});
  EXPECT_EQ(Text(*s), text);
}

TEST(AdminTest, GenericSelectorIgnoresGroupAndKind) {
  GenericSpaceBackupResourceSelector g;
  g.api_group = "apps";
  g.kind = "Deployment";
  meta::ObjectMeta obj;
  obj.name = "x";
  // A selector without names or labels accepts the object, although apiGroup and kind are set and
  // the metadata carries neither.
  EXPECT_THAT(g.Matches(obj), IsOkAndHolds(true));
  g.resource_selector.names = {"x"};
  g.resource_selector.label_selectors = {meta::LabelSelector{{{"a", "b"}}, {}}};
  // The name x matches but the object has no label a, so the result is false: names and labels
  // must both hold.
  EXPECT_THAT(g.Matches(obj), IsOkAndHolds(false));
  EXPECT_EQ(Text(g), R"({"apiGroup":"apps","kind":"Deployment","labelSelectors":[{"matchLabels":{"a":"b"}}],"names":["x"]})");
}

TEST(AdminTest, RegistrationIsIdempotent) {
  runtime::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  // A second registration must succeed and add no duplicates to the six kinds listed below.
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  std::vector<std::string> kinds;
  for (const meta::GroupVersionKind& gvk : scheme.AllKnownTypes()) {
    EXPECT_EQ(meta::GroupVersion({gvk.group, gvk.version}).String(), "admin.spaces.morvane.io/v1alpha1");
    kinds.push_back(gvk.kind);
  }
  // The expected order is alphabetical, not the order of registration: SpaceBackupConfig comes
  // before SpaceBackupList.
  EXPECT_EQ(kinds, (std::vector<std::string>{"SpaceBackup", "SpaceBackupConfig", "SpaceBackupConfigList",
                                             "SpaceBackupList", "SpaceBackupSchedule", "SpaceBackupScheduleList"}));
  EXPECT_EQ(scheme.Lookup({"admin.spaces.morvane.io", "v1alpha1", "SpaceBackup"})->scope, runtime::Scope::kCluster);
}

}  // namespace
}  // namespace qo::admin::v1alpha1
