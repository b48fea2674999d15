/*
 * Exercises condition comparison, lookup and merging, then the JSON written for the
 * managed-resource status and the credential selectors. The tables build their conditions with one
 * helper and name each case in its failure message. Merge results are compared with the strict
 * operator==, which sees transition times, while the equality tests call Equal, which does not.
 * The JSON tests fix key order and which empty members are left out.
 */
#include "sdk/apis/crossplane/crossplane.h"

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "testing/matchers/matchers.h"

namespace qo::crossplane {
namespace {

// Builds a condition from the members the cases vary; the message stays empty throughout.
Condition C(std::string type, std::string status, std::string reason = "", int64_t gen = 0, int64_t at = 0) {
  Condition c;
  c.type = std::move(type);
  c.status = std::move(status);
  c.reason = std::move(reason);
  c.observed_generation = gen;
  // An `at` of 0 leaves the time at its default instead of setting it to the Unix epoch.
  if (at != 0) c.last_transition_time = meta::Time::Unix(at);
  return c;
}

TEST(ConditionTest, Equality) {
  struct Case {
    const char* name;
    Condition a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"same", C("Ready", "True"), C("Ready", "True"), true},
      {"transition time ignored", C("Ready", "True", "", 0, 10), C("Ready", "True", "", 0, 20), true},
      {"status differs", C("Ready", "True"), C("Ready", "False"), false},
      {"reason differs", C("Ready", "True", "a"), C("Ready", "True", "b"), false},
      {"one generation unset", C("Ready", "True", "", 3), C("Ready", "True", "", 0), true},
      {"generations differ", C("Ready", "True", "", 3), C("Ready", "True", "", 4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a.Equal(c.b), c.want) << c.name;
}

TEST(ConditionedStatusTest, GetCondition) {
  ConditionedStatus s;
  Condition unknown = s.GetCondition("Ready");
  EXPECT_EQ(unknown.type, "Ready");
  EXPECT_EQ(unknown.status, "Unknown");
  EXPECT_TRUE(s.conditions.empty());

  // Two conditions of one type can be held when the list is assigned directly; lookup then returns
  // the earlier one.
  s.conditions = {C("Ready", "True", "first"), C("Ready", "False", "second")};
  EXPECT_EQ(s.GetCondition("Ready").reason, "first");
  // Types match by exact case, so "ready" finds nothing and yields the Unknown placeholder.
  EXPECT_EQ(s.GetCondition("ready").status, "Unknown");
}

TEST(ConditionedStatusTest, SetConditionsMerges) {
  struct Case {
    const char* name;
    std::vector<Condition> held;
    std::vector<Condition> given;
    std::vector<Condition> want;
  };
  const std::vector<Case> cases = {
      {"appends a new type keeping order",
       {C("Synced", "True"), C("Ready", "False")},
       {C("Healthy", "True")},
       {C("Synced", "True"), C("Ready", "False"), C("Healthy", "True")}},
      {"equal but for time keeps the held time", {C("Ready", "True", "", 0, 10)}, {C("Ready", "True", "", 0, 99)},
       {C("Ready", "True", "", 0, 10)}},
      {"replaces a differing one", {C("Ready", "False", "", 0, 10)}, {C("Ready", "True", "", 0, 99)},
       {C("Ready", "True", "", 0, 99)}},
      {"two of one type in a call apply in turn", {}, {C("Ready", "False"), C("Ready", "True")},
       {C("Ready", "True")}},
      {"replaces every held condition of the type",
       {C("Ready", "False", "a"), C("Ready", "True", "b")},
       {C("Ready", "True", "b")},
       {C("Ready", "True", "b"), C("Ready", "True", "b")}},
  };
  for (const Case& c : cases) {
    ConditionedStatus s{c.held};
    s.SetConditions(std::span<const Condition>(c.given));
    // Member-wise equality includes the transition time, so this tells a kept time of 10 from a
    // replaced one of 99, which Condition::Equal could not.
    EXPECT_EQ(s.conditions, c.want) << c.name;
  }
}

TEST(ConditionedStatusTest, EqualIgnoresOrder) {
  // The Synced conditions differ in transition time as well as position, and neither may affect
  // the result.
  ConditionedStatus a{{C("Ready", "True"), C("Synced", "True", "", 0, 5)}};
  ConditionedStatus b{{C("Synced", "True"), C("Ready", "True")}};
  ConditionedStatus c{{C("Synced", "True")}};
  EXPECT_TRUE(ConditionedStatus::Equal(&a, &b));
  // Two conditions against one: the size check answers before anything is sorted.
  EXPECT_FALSE(ConditionedStatus::Equal(&a, &c));
  EXPECT_TRUE(ConditionedStatus::Equal(nullptr, nullptr));
  EXPECT_FALSE(ConditionedStatus::Equal(&a, nullptr));
}

TEST(ManagedResourceStatusTest, JSONForm) {
  ManagedResourceStatus s;
  // Each member is omitted when empty, including the inlined conditions, so a default status
  // writes an empty object.
  EXPECT_THAT(json::Marshal(s), IsOkAndHolds("{}"));
  // The empty message is left out of the expected text, and 1700000000 seconds is written as
  // 2023-11-14T22:13:20Z.
  s.conditioned_status.conditions = {C("Ready", "True", "Available", 2, 1700000000)};
  s.observed_generation = 2;
  s.last_handled_reconcile_at = "now";
  const std::string want =
      R"({"conditions":[{"type":"Ready","status":"True","lastTransitionTime":"2023-11-14T22:13:20Z",)"
      R"("reason":"Available","observedGeneration":2}],"observedGeneration":2,"lastHandledReconcileAt":"now"})";
  EXPECT_THAT(json::Marshal(s), IsOkAndHolds(want));
  Result<ManagedResourceStatus> back = json::Unmarshal<ManagedResourceStatus>(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

TEST(CredentialSelectorsTest, JSONForm) {
  CommonCredentialSelectors s;
  EXPECT_THAT(json::Marshal(s), IsOkAndHolds("{}"));
  s.secret_ref = SecretKeySelector{{"n", "ns"}, "k"};
  // A present selector is written even though its path is empty; only an absent optional drops the
  // key, as `env` does here.
  s.fs = FsSelector{""};
  EXPECT_THAT(json::Marshal(s), IsOkAndHolds(R"({"fs":{"path":""},"secretRef":{"name":"n","namespace":"ns","key":"k"}})"));
  EXPECT_THAT(json::Marshal(LocalSecretKeySelector{}), IsOkAndHolds(R"({"name":"","key":""})"));
}

}  // namespace
}  // namespace qo::crossplane
