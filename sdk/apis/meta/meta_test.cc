/*
 * Checks the JSON forms of the metadata values by reading a text, writing it back and comparing
 * the two texts. Holder gathers the special value types in one record, so that their Adapters are
 * reached through the same field handling that real objects use. The later tests cover whole
 * ObjectMeta records and the splitting and joining of apiVersion in TypeMeta.
 */
#include "sdk/apis/meta/meta.h"

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "testing/matchers/matchers.h"

namespace qo::meta {
namespace {

// Every field is marked kOmitEmpty to show where that has no effect: an absent optional
// disappears, but a zero Time is still written as null and a zero Duration as "0s".
struct Holder {
  Time time;
  std::optional<Time> maybe;
  Duration duration;
  std::optional<IntOrString> count;
  static constexpr auto kFields =
      json::Fields(json::Field(&Holder::time, "time", json::kOmitEmpty),
                   json::Field(&Holder::maybe, "maybe", json::kOmitEmpty),
                   json::Field(&Holder::duration, "duration", json::kOmitEmpty),
                   json::Field(&Holder::count, "count", json::kOmitEmpty));
};

// The count of 2 must come back as a number and "50%" as a string, so the kind of an int-or-string
// value survives the trip.
TEST(MetaValuesTest, RoundTrips) {
  // Each text reads and writes back unchanged.
  const std::vector<std::string> texts = {
      R"({"time":null,"duration":"0s"})",
      R"({"time":"2024-05-01T10:00:00Z","maybe":"1970-01-01T00:00:00Z","duration":"1h2m3s","count":2})",
      R"({"time":null,"duration":"1.5s","count":"50%"})",
  };
  for (const std::string& text : texts) {
    Result<Holder> h = json::Unmarshal<Holder>(text);
    ASSERT_TRUE(h.has_value()) << text << ": " << h.error().Message();
    EXPECT_THAT(json::Marshal(*h), IsOkAndHolds(text));
  }
}

TEST(MetaValuesTest, TimesAreWrittenInUTCSeconds) {
  // 12:00 at +02:00 is 10:00 in UTC, and the .75 is dropped on writing. The duration appears in
  // the output although the input has none.
  Result<Holder> h = json::Unmarshal<Holder>(R"({"time":"2024-05-01T12:00:00.75+02:00"})");
  ASSERT_TRUE(h.has_value());
  EXPECT_THAT(json::Marshal(*h), IsOkAndHolds(R"({"time":"2024-05-01T10:00:00Z","duration":"0s"})"));
}

TEST(MetaValuesTest, BadValues) {
  // Errors from the time and duration parsers arrive unchanged, while the others come from the
  // Adapters and name the type they wanted. A fraction such as 1.5 is refused rather than rounded.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"time":"yesterday"})", "parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
                                  "\"yesterday\" as \"2006\""},
      {R"({"time":5})", "json: cannot decode number 5 as string"},
      {R"({"duration":"5"})", "time: missing unit in duration \"5\""},
      {R"({"count":1.5})", "json: cannot decode number 1.5 as int32"},
      {R"({"count":true})", "json: cannot decode bool as int32"},
  };
  for (const auto& [text, want] : cases) {
    Result<Holder> h = json::Unmarshal<Holder>(text);
    ASSERT_FALSE(h.has_value()) << text;
    EXPECT_EQ(h.error().Message(), want) << text;
  }
}

// An empty ListMeta writes nothing at all, since it has no creation time.
TEST(ObjectMetaTest, EmptyWritesNullCreationTimestamp) {
  EXPECT_THAT(json::Marshal(ObjectMeta{}), IsOkAndHolds(R"({"creationTimestamp":null})"));
  EXPECT_THAT(json::Marshal(ListMeta{}), IsOkAndHolds("{}"));
}

TEST(ObjectMetaTest, FullRoundTrip) {
  // The keys stand in the order of kFields, because the output is compared as text. The empty
  // object inside fieldsV1 must be kept too.
  const std::string text =
      R"({"name":"a","generateName":"a-","namespace":"ns","selfLink":"/x","uid":"u","resourceVersion":"7",)"
      R"("generation":3,"creationTimestamp":"2024-01-02T03:04:05Z","deletionTimestamp":"2024-01-03T00:00:00Z",)"
      R"("deletionGracePeriodSeconds":30,"labels":{"k":"v"},"annotations":{"n":"m"},)"
      R"("ownerReferences":[{"apiVersion":"v1","kind":"K","name":"o","uid":"1","controller":true}],)"
      R"("finalizers":["f"],"managedFields":[{"manager":"m","operation":"Apply","time":"2024-01-02T03:04:05Z",)"
      R"("fieldsType":"FieldsV1","fieldsV1":{"f:spec":{}}}]})";
  Result<ObjectMeta> m = json::Unmarshal<ObjectMeta>(text);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_THAT(json::Marshal(*m), IsOkAndHolds(text));
}

TEST(TypeMetaTest, GroupVersionKind) {
  struct Case {
    std::string api_version;
    GroupVersionKind want;
  };
  const std::vector<Case> cases = {
      {"v1", {"", "v1", "K"}},
      {"spaces.morvane.io/v1beta1", {"spaces.morvane.io", "v1beta1", "K"}},
      {"a/b/c", {"", "", "K"}},
  };
  for (const Case& c : cases) {
    TypeMeta t{"K", c.api_version};
    EXPECT_EQ(t.GroupVersionKind(), c.want) << c.api_version;
  }
  // One value is reused, so the last call has to clear what the earlier calls stored.
  TypeMeta t;
  t.SetGroupVersionKind({"", "v1", "Pod"});
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(t, (TypeMeta{"Pod", "v1"}));
  t.SetGroupVersionKind({"g", "v", "K"});
  EXPECT_EQ(t, (TypeMeta{"K", "g/v"}));
  t.SetGroupVersionKind({});
  EXPECT_EQ(t, TypeMeta{});
  EXPECT_THAT(json::Marshal(TypeMeta{"K", "g/v"}), IsOkAndHolds(R"({"kind":"K","apiVersion":"g/v"})"));
}

}  // namespace
}  // namespace qo::meta
