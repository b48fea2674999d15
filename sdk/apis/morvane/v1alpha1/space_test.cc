/*
 * Checks the Space kind from three sides: its JSON form, its behaviour as a runtime object that
 * can be copied, and its registration in a Scheme. The JSON tests compare whole texts, so the
 * order of fields and the choice of which empty fields appear are both fixed here.
 */
#include "sdk/apis/morvane/v1alpha1/space.h"

#include <gtest/gtest.h>
#include "testing/matchers/matchers.h"

namespace qo::morvane::v1alpha1 {
namespace {

TEST(SpaceTest, JSONBothWays) {
  // The first case shows what writing adds to an empty object: metadata with a null creation time,
  // an empty spec and a status with an empty connection. The others already have that full form
  // and must come back unchanged.
  struct Case {
    std::string name;
    std::string in;
    std::string out;  // written back; same as `in` when empty
  } cases[] = {
      {"empty", R"({})", R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{"connection":{}}})"},
      {"no placement",
       R"({"kind":"Space","apiVersion":"morvane.io/v1alpha1","metadata":{"name":"eu-1","namespace":"acme","creationTimestamp":null},"spec":{},"status":{"connection":{}}})",
       ""},
      {"full",
       R"({"kind":"Space","apiVersion":"morvane.io/v1alpha1","metadata":{"name":"eu-1","namespace":"acme","creationTimestamp":"2024-05-01T10:00:00Z","labels":{"spaces.morvane.io/mode":"managed"}},"spec":{"provider":"gcp","region":"europe-west3"},"status":{"fqdn":"eu-1.space.example","apiURL":"https://eu-1.space.example","connection":{"status":"Connected"},"supportedFeatures":["queries","backups"]}})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = json::Unmarshal<Space>(c.in);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    auto text = json::Marshal(*s);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.out.empty() ? c.in : c.out);
  }
  // An empty spec must leave both members absent, not set to empty texts.
  auto bare = json::Unmarshal<Space>(R"({"spec":{}})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->spec.provider.has_value());
  EXPECT_FALSE(bare->spec.region.has_value());
}

TEST(SpaceTest, ListAndCopies) {
  auto list = json::Unmarshal<SpaceList>(
      R"({"kind":"SpaceList","apiVersion":"morvane.io/v1alpha1","metadata":{"continue":"c1","remainingItemCount":3},"items":[{"metadata":{"name":"a"},"status":{"supportedFeatures":["x"]}}]})");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(list->GetContinue(), "c1");
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0].GetName(), "a");
  auto copy = list->DeepCopyObject();
  // Changing the original after copying shows that the copy is deep: a shared vector would make
  // the copy read "changed" as well.
  list->items[0].status.supported_features[0] = "changed";
  // DeepCopyObject returns a pointer to a general type, so the cast also proves that the copy is
  // still a SpaceList.
  auto* copied = dynamic_cast<SpaceList*>(copy.get());
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->items[0].status.supported_features[0], "x");
  EXPECT_THAT(json::Marshal(SpaceList{}), IsOkAndHolds(R"({"metadata":{},"items":null})"));
}

TEST(SpaceTest, KindNamesAndRegistration) {
  EXPECT_EQ(SpaceGroupVersionKind().String(), "morvane.io/v1alpha1, Kind=Space");
  EXPECT_EQ(kSpaceGroupKind, "Space.morvane.io");
  EXPECT_EQ(kSpaceKindAPIVersion, "Space.morvane.io/v1alpha1");
  Space s;
  s.SetGroupVersionKind(SpaceGroupVersionKind());
  EXPECT_EQ(s.type_meta.api_version, "morvane.io/v1alpha1");
  EXPECT_EQ(s.type_meta.kind, "Space");
  // An all-empty value clears both header texts set just before.
  s.SetGroupVersionKind({});
  EXPECT_EQ(s.type_meta.api_version, "");
  EXPECT_EQ(s.type_meta.kind, "");

  runtime::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme));
  // The second registration must succeed too, as callers may register the same kinds more than
  // once.
  ASSERT_TRUE(AddToScheme(scheme));
  EXPECT_NE(scheme.Lookup(SpaceGroupVersionKind()), nullptr);
  // The list kind comes from the same AddToScheme call, under the name "SpaceList".
  EXPECT_NE(scheme.Lookup({"morvane.io", "v1alpha1", "SpaceList"}), nullptr);
  EXPECT_EQ(scheme.ForResource(SchemeGroupVersion(), "spaces")->gvk.kind, "Space");
  auto made = scheme.New(SpaceGroupVersionKind());
  ASSERT_TRUE(made.has_value());
  // The object made by the Scheme already carries its kind, without a call to SetGroupVersionKind
  // here.
  EXPECT_EQ((*made)->GetObjectKind().kind, "Space");
}

}  // namespace
}  // namespace qo::morvane::v1alpha1
