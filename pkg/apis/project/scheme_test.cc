// Both project versions as Kubernetes kinds: registered in a scheme, and read
// through the object accessors that package code uses on any kind.
#include <gtest/gtest.h>

#include "pkg/apis/project/versioned.h"
#include "sdk/apis/runtime/scheme.h"

namespace qo::project {
namespace {

const std::string kGroupName = "meta.dev.morvane.io";

TEST(ProjectSchemeTest, BothVersionsRegisterTheirKindWithoutList) {
  runtime::Scheme scheme;
  ASSERT_TRUE(v1alpha1::AddToScheme(scheme));
  ASSERT_TRUE(v2alpha1::AddToScheme(scheme));
  // A second registration of the same types changes nothing.
  ASSERT_TRUE(v2alpha1::AddToScheme(scheme));

  const meta::GroupVersionKind v1{kGroupName, "v1alpha1", "Project"};
  const meta::GroupVersionKind v2{kGroupName, "v2alpha1", "Project"};
  EXPECT_EQ(scheme.AllKnownTypes(), (std::vector<meta::GroupVersionKind>{v1, v2}));
  EXPECT_EQ(scheme.KindFor<v1alpha1::Project>(), v1);
  EXPECT_EQ(scheme.KindFor<v2alpha1::Project>(), v2);
  for (const auto& gvk : {v1, v2}) {
    SCOPED_TRACE(gvk.String());
    EXPECT_TRUE(scheme.HasMetaKind({gvk.group, gvk.version, "WatchEvent"}));
    EXPECT_TRUE(scheme.HasMetaKind({gvk.group, gvk.version, "Status"}));
    EXPECT_EQ(scheme.Lookup({gvk.group, gvk.version, "ProjectList"}), nullptr);
    auto obj = scheme.New(gvk);
    ASSERT_TRUE(obj) << obj.error().Message();
    EXPECT_EQ((*obj)->GetObjectKind().api_version, kGroupName + "/" + gvk.version);
    EXPECT_EQ((*obj)->GetObjectKind().kind, "Project");
    EXPECT_NE((*obj)->GetObjectMeta(), nullptr);
  }
  auto made = scheme.New(v1);
  ASSERT_TRUE(made);
  EXPECT_NE(dynamic_cast<v1alpha1::Project*>(made->get()), nullptr);

  // The two versions are different types: one may not stand for the other.
  runtime::Scheme clash;
  ASSERT_TRUE(clash.AddKindWithoutList<v1alpha1::Project>({kGroupName, "v2alpha1"}, "Project", "projects",
                                                         runtime::Scope::kNamespaced));
  EXPECT_FALSE(v2alpha1::AddToScheme(clash));
}

TEST(ProjectSchemeTest, ObjectAccessorsReadTheFile) {
  auto fsys = fs::NewMemMapFs();
  ASSERT_TRUE(fs::WriteFile(*fsys, "morvane.yaml",
                            "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\n"
                            "metadata:\n  name: demo\n  labels:\n    team: a\n  annotations:\n    note: x\n"
                            "spec:\n  repository: xpkg.example.com/acme/demo\n",
                            0644));
  auto read = ParseVersioned(*fsys, "morvane.yaml");
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_TRUE(read->V2);
  v2alpha1::Project& p = *read->V2;

  EXPECT_EQ(p.GroupVersionKind(), (meta::GroupVersionKind{kGroupName, "v2alpha1", "Project"}));
  EXPECT_EQ(p.GetName(), "demo");
  EXPECT_EQ(p.GetLabels(), (std::map<std::string, std::string>{{"team", "a"}}));
  EXPECT_EQ(p.GetAnnotations(), (std::map<std::string, std::string>{{"note", "x"}}));

  // Through the runtime-object interface, as a scheme hands it out.
  runtime::Object& obj = p;
  auto copy = obj.DeepCopyObject();
  auto* typed = dynamic_cast<v2alpha1::Project*>(copy.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(*typed, p);
  typed->SetName("other");
  typed->SetLabels({});
  typed->SetGroupVersionKind({kGroupName, "v1alpha1", "Project"});
  EXPECT_EQ(typed->type_meta.api_version, "meta.dev.morvane.io/v1alpha1");
  EXPECT_EQ(p.GetName(), "demo");
  EXPECT_EQ(p.GetLabels().size(), 1u);

  // The JSON form holds the type header and the metadata as the file does.
  auto js = obj.ToJSON();
  EXPECT_EQ(js["apiVersion"], "meta.dev.morvane.io/v2alpha1");
  EXPECT_EQ(js["kind"], "Project");
  EXPECT_EQ(js["metadata"]["name"], "demo");
  v1alpha1::Project v1;
  ASSERT_TRUE(static_cast<runtime::Object&>(v1).FromJSON(json::Value::parse(js.dump())));
  EXPECT_EQ(v1.GetName(), "demo");
  EXPECT_EQ(v1.GroupVersionKind().version, "v2alpha1");  // read as given
  ASSERT_TRUE(v1.spec);
  EXPECT_EQ(v1.spec->repository, "xpkg.example.com/acme/demo");
}

}  // namespace
}  // namespace qo::project
