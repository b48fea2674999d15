/*
 * Exercises the package kinds of v1alpha1 and v1beta1 together, since both are built from the same
 * templates. JSON text is decoded into a kind and encoded again to pin down which keys are
 * written, and the accessors are then checked on records in memory. Further tests cover
 * registration in a scheme and the independence of copies. The helpers MustRead and Write report a
 * JSON failure and carry on with a default value, so a test may show a second, follow-on failure.
 */
#include "sdk/apis/pkg/v1alpha1/v1alpha1.h"

#include <gtest/gtest.h>

#include "sdk/apis/pkg/v1beta1/v1beta1.h"

namespace qo::pkg {
namespace {

// EXPECT is used because the ASSERT macros return without a value and so do not compile in a
// function that returns T.
template <typename T>
T MustRead(std::string_view text) {
  auto v = json::Unmarshal<T>(text);
  // The text after << is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(v.has_value()) << v.error().Message();
  return v ? *v : T{};
}

// Returns an empty string on failure, which then also fails the caller's comparison with the
// expected JSON.
template <typename T>
std::string Write(const T& v) {
  auto text = json::Marshal(v);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text ? *text : "";
}

// The fixed default time makes two conditions built from the same arguments equal, so a test that
// cares about the transition time has to pass one.
crossplane::Condition Cond(std::string type, std::string status, std::string message = "",
                           std::string time = "2024-01-01T00:00:00Z") {
  crossplane::Condition c;
  c.type = std::move(type);
  c.status = std::move(status);
  c.message = std::move(message);
  // The time is parsed by the JSON decoder, which expects a string value, hence the added quotes.
  auto t = json::Unmarshal<meta::Time>("\"" + time + "\"");
  // A time that does not parse leaves the default one in place and reports nothing.
  if (t) c.last_transition_time = *t;
  return c;
}

// Compares exact text, so key order and the presence of empty values count as much as the values
// themselves.
TEST(PkgKindsTest, JSONForms) {
  struct Case {
    std::string name;
    // Hides the kind behind a text-to-text function, so that one table can hold cases for
    // different record types.
    std::function<std::string(std::string_view)> round_trip;
    std::string in;
    std::string out;  // same as `in` when empty
  } cases[] = {
      {"empty revision still writes revision, desiredState and image",
       [](std::string_view t) { return Write(MustRead<v1alpha1::ControllerRevision>(t)); }, R"({})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"desiredState":"","image":"","revision":0},"status":{}})"},
      {"empty helm spec keeps release name and namespace",
       [](std::string_view t) { return Write(MustRead<v1alpha1::ControllerRevision>(t)); }, R"({"spec":{"helm":{}}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"desiredState":"","image":"","revision":0,"helm":{"releaseName":"","releaseNamespace":""}},"status":{}})"},
      {"absent-able values written when present, even false or zero",
       [](std::string_view t) { return Write(MustRead<v1alpha1::Controller>(t)); },
       R"({"kind":"Controller","apiVersion":"pkg.morvane.io/v1alpha1","metadata":{"name":"c","creationTimestamp":null},"spec":{"package":"xpkg.example.io/acme/ctl:v1","revisionActivationPolicy":"Manual","revisionHistoryLimit":0,"packagePullSecrets":[{"name":"s"}],"packagePullPolicy":"IfNotPresent","ignoreCrossplaneConstraints":false,"skipDependencyResolution":true,"commonLabels":{"a":"b"},"runtimeConfigRef":{"name":"default"}},"status":{"conditions":[{"type":"Healthy","status":"True","lastTransitionTime":"2024-01-01T00:00:00Z","reason":"HealthyPackageRevision"}],"currentRevision":"c-1","resolvedPackage":"xpkg.example.io/acme/ctl:v1"}})",
       ""},
      {"remote configuration has no runtime key",
       [](std::string_view t) { return Write(MustRead<v1alpha1::RemoteConfiguration>(t)); },
       R"({"spec":{"package":"p","runtimeConfigRef":{"name":"x"}}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"package":"p"},"status":{}})"},
      {"remote configuration revision has no helm key",
       [](std::string_view t) { return Write(MustRead<v1alpha1::RemoteConfigurationRevision>(t)); },
       R"({"spec":{"image":"p","revision":2,"helm":{"releaseName":"r"}}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"desiredState":"","image":"p","revision":2},"status":{}})"},
      {"add-on revision carries its TLS secret names through",
       [](std::string_view t) { return Write(MustRead<v1beta1::AddOnRevision>(t)); },
       R"({"metadata":{"creationTimestamp":null},"spec":{"desiredState":"Active","image":"i","revision":1},"status":{"foundDependencies":2,"tlsServerSecretName":"srv","tlsClientSecretName":""}})",
       ""},
      {"runtime config keeps helm values as given",
       [](std::string_view t) { return Write(MustRead<v1beta1::AddOnRuntimeConfig>(t)); },
       R"({"metadata":{"creationTimestamp":null},"spec":{"helm":{"values":{"replicas":2,"image":{"tag":"v1"}}}}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"helm":{"values":{"image":{"tag":"v1"},"replicas":2}}}})"},
      {"list writes null items when it has none",
       [](std::string_view t) { return Write(MustRead<v1beta1::AddOnList>(t)); }, R"({})",
       R"({"metadata":{},"items":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty `out` means the input must come back unchanged. The runtime config case needs its
    // own `out` because the keys inside values come back sorted: replicas, image turns into image,
    // replicas.
    EXPECT_EQ(c.round_trip(c.in), c.out.empty() ? c.in : c.out);
  }
}

// Covers the rules for merging conditions by type, and the comparison of statuses.
TEST(PkgKindsTest, Conditions) {
  v1alpha1::Controller ctl;
  // Asking for a type that is not held yields a condition that carries the requested type and the
  // status "Unknown", not an error.
  EXPECT_EQ(ctl.GetCondition("Healthy").status, "Unknown");
  EXPECT_EQ(ctl.GetCondition("Healthy").type, "Healthy");

  ctl.SetConditions({Cond("Healthy", "True", "first"), Cond("Installed", "True")});
  // Only the transition time differs: the condition held stays, time included.
  ctl.SetConditions({Cond("Healthy", "True", "first", "2030-01-01T00:00:00Z")});
  // Cond("x", "y") serves only as a source of the default time. Equality shows that 2024 was kept
  // and 2030 dropped.
  EXPECT_EQ(ctl.status.core.conditioned_status.conditions[0].last_transition_time, Cond("x", "y").last_transition_time);
  // A new message replaces it in place; a new type is appended.
  ctl.SetConditions({Cond("Healthy", "False", "second"), Cond("Active", "True")});
  const auto& held = ctl.status.core.conditioned_status.conditions;
  // Healthy and Installed were held and Active is new, which makes 3. ASSERT ends the test here if
  // not, before the indexing below could run past the end.
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].message, "second");
  EXPECT_EQ(held[1].type, "Installed");
  EXPECT_EQ(held[2].type, "Active");

  // The first of two conditions of a type answers.
  v1beta1::AddOnRevision rev;
  // Written straight to the field, because SetConditions replaces a held condition of the same
  // type and is no way to build a duplicate.
  rev.status.core.conditioned_status.conditions = {Cond("Healthy", "True", "a"), Cond("Healthy", "False", "b")};
  EXPECT_EQ(rev.GetCondition("Healthy").message, "a");

  ctl.CleanConditions();
  // With its conditions gone the status has nothing left to write, not even an empty list.
  EXPECT_EQ(Write(ctl.status), "{}");

  // The two hold the same conditions in opposite order, and A differs in transition time (2024
  // against 2031). Equal ignores both differences.
  v1alpha1::ControllerStatus a, b;
  a.SetConditions({Cond("A", "True"), Cond("B", "True")});
  b.SetConditions({Cond("B", "True"), Cond("A", "True", "", "2031-01-01T00:00:00Z")});
  EXPECT_TRUE(a.Equal(&b.core.conditioned_status));
  EXPECT_FALSE(a.Equal(nullptr));
}

// The same method name follows two rules: a kind replaces its list, a status merges into it.
TEST(PkgKindsTest, AppliedImageConfigRefs) {
  using Ref = crossplane::ImageConfigRef;
  // On a kind the list is replaced, empty included.
  v1alpha1::Controller ctl;
  ctl.SetAppliedImageConfigRefs({Ref{"a", "R"}});
  ctl.SetAppliedImageConfigRefs({});
  EXPECT_TRUE(ctl.GetAppliedImageConfigRefs().empty());

  // On a status it merges by reason; clearing removes the first match only.
  v1alpha1::ControllerRevisionStatus st;
  // Two entries share the reason "R" with "S" between them, to show what happens to duplicates and
  // to order.
  st.core.applied_image_config_refs = {Ref{"one", "R"}, Ref{"other", "S"}, Ref{"two", "R"}};
  st.SetAppliedImageConfigRefs({});
  // Merging an empty list has nothing to match or append, so the 3 entries stay.
  EXPECT_EQ(st.core.applied_image_config_refs.size(), 3u);
  st.SetAppliedImageConfigRefs({Ref{"new", "R"}, Ref{"t", "T"}});
  // The new "R" overwrites both held entries of that reason, at positions 0 and 2, and "T" matches
  // none and is appended: 3 entries become 4.
  EXPECT_EQ(st.core.applied_image_config_refs,
            (std::vector<Ref>{{"new", "R"}, {"other", "S"}, {"new", "R"}, {"t", "T"}}));
  st.ClearAppliedImageConfigRef("R");
  // Only the first "R" goes, so the one that stood at position 2 moves up to 1.
  EXPECT_EQ(st.core.applied_image_config_refs, (std::vector<Ref>{{"other", "S"}, {"new", "R"}, {"t", "T"}}));
  st.ClearAppliedImageConfigRef("missing");
  EXPECT_EQ(st.core.applied_image_config_refs.size(), 3u);
}

TEST(PkgKindsTest, RuntimeAndTLSAccessors) {
  v1alpha1::Controller ctl;
  EXPECT_FALSE(ctl.GetRuntimeConfigRef().has_value());
  // The two nullopt values are the API version and the kind. They stay out of the JSON below,
  // whereas the package key is written even when empty.
  ctl.SetRuntimeConfigRef(crossplane::RuntimeConfigReference{std::nullopt, std::nullopt, "default"});
  EXPECT_EQ(Write(ctl.spec), R"({"package":"","runtimeConfigRef":{"name":"default"}})");
  auto ref = ctl.GetRuntimeConfigRef();
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->name, "default");
  EXPECT_FALSE(ctl.GetTLSServerSecretName().has_value());

  auto rev = MustRead<v1beta1::AddOnRevision>(R"({"status":{"tlsServerSecretName":"srv"}})");
  rev.SetTLSServerSecretName("other");
  // After the setter both getters still answer nothing, and the name decoded from the JSON stays
  // "srv". A caller that wants it reads status.runtime directly.
  EXPECT_FALSE(rev.GetTLSServerSecretName().has_value());
  EXPECT_FALSE(rev.GetObservedTLSServerSecretName().has_value());
  EXPECT_EQ(rev.status.runtime.tls_server_secret_name, "srv");
}

TEST(PkgKindsTest, GroupVersionKindAndScheme) {
  auto addon = MustRead<v1beta1::AddOn>(R"({"kind":"AddOn","apiVersion":"pkg.morvane.io/v1beta1"})");
  EXPECT_EQ(addon.GroupVersionKind(), v1beta1::AddOnGroupVersionKind);
  // Changes only the type_meta strings; the C++ type of the object is still AddOn. Group and
  // version are joined with a slash into api_version.
  addon.SetGroupVersionKind(v1alpha1::ControllerGroupVersionKind);
  EXPECT_EQ(addon.type_meta.api_version, "pkg.morvane.io/v1alpha1");
  EXPECT_EQ(addon.type_meta.kind, "Controller");

  runtime::Scheme scheme;
  ASSERT_TRUE(v1alpha1::AddToScheme(scheme));
  ASSERT_TRUE(v1beta1::AddToScheme(scheme));
  ASSERT_TRUE(v1beta1::AddToScheme(scheme));  // again: nothing changes
  // KindFor goes from a C++ type to its registered key. List types are registered too, under their
  // own kind.
  EXPECT_EQ(scheme.KindFor<v1beta1::AddOnRevision>(), v1beta1::AddOnRevisionGroupVersionKind);
  EXPECT_EQ(scheme.KindFor<v1alpha1::ControllerRevisionList>(),
            v1alpha1::SchemeGroupVersion.WithKind("ControllerRevisionList"));
  for (const auto& gvk :
       {v1alpha1::ControllerGroupVersionKind, v1alpha1::ControllerRevisionGroupVersionKind,
        v1alpha1::ControllerRuntimeConfigGroupVersionKind, v1alpha1::RemoteConfigurationGroupVersionKind,
        v1alpha1::RemoteConfigurationRevisionGroupVersionKind, v1beta1::AddOnGroupVersionKind,
        v1beta1::AddOnRevisionGroupVersionKind, v1beta1::AddOnRuntimeConfigGroupVersionKind}) {
    SCOPED_TRACE(gvk.kind);
    const runtime::KindInfo* info = scheme.Lookup(gvk);
    // ASSERT, since info is dereferenced next.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->scope, runtime::Scope::kCluster);
    EXPECT_EQ(info->list_kind, gvk.kind + "List");
    // Creates an object knowing only its key; the kind it reports has to be the one asked for.
    auto obj = scheme.New(gvk);
    ASSERT_TRUE(obj) << obj.error().Message();
    EXPECT_EQ((*obj)->GetObjectKind().kind, gvk.kind);
  }
  // Resource names are the lower-case plurals passed to ClusterKind, looked up within a group and
  // version.
  EXPECT_EQ(scheme.ForResource(v1beta1::SchemeGroupVersion, "addons")->gvk, v1beta1::AddOnGroupVersionKind);
}

// Changes one side after a copy and reads the other, which would reveal storage the two still
// shared.
TEST(PkgKindsTest, RevisionsAndCopiesShareNothing) {
  v1alpha1::ControllerRevisionList list;
  // The items are optional, so the vector has to be created first; here with 3 default revisions,
  // numbered 1 to 3 below.
  list.items.emplace(3);
  for (int i = 0; i < 3; ++i) (*list.items)[i].SetRevision(i + 1);
  auto revs = list.GetRevisions();
  ASSERT_EQ(revs.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(revs[i]->GetRevision(), i + 1);
  revs[0]->SetRevision(42);
  // GetRevisions returned copies: revs[0] is now 42 and the list still holds 1.
  EXPECT_EQ((*list.items)[0].GetRevision(), 1);
  // A list whose items were never set gives an empty result.
  EXPECT_TRUE(v1alpha1::ControllerRevisionList{}.GetRevisions().empty());

  v1alpha1::ControllerRevision src;
  src.SetConditions({Cond("Healthy", "True")});
  src.spec.helm = v1alpha1::HelmSpec{"r", "ns", {"a.example.io"}};
  auto copy = src.DeepCopyObject();
  src.spec.helm->crd_refs.clear();
  src.CleanConditions();
  // DeepCopyObject returns a general object pointer. The cast gives null if the copy were of
  // another type.
  auto* rev = dynamic_cast<v1alpha1::ControllerRevision*>(copy.get());
  ASSERT_NE(rev, nullptr);
  EXPECT_EQ(rev->spec.helm->crd_refs.size(), 1u);
  EXPECT_EQ(rev->GetCondition("Healthy").status, "True");
  // Copying null gives null.
  EXPECT_EQ(v1alpha1::ControllerRevision::DeepCopy(nullptr), nullptr);
}

}  // namespace
}  // namespace qo::pkg
