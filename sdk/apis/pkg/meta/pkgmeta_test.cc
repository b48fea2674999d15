/*
 * Checks how the two metadata kinds are read, written and registered: a Controller is read from
 * YAML, an AddOn is written as JSON, and both versions are added to one scheme.
 */
#include "sdk/apis/pkg/meta/pkgmeta.h"

#include <gtest/gtest.h>

#include "lib/yaml/marshal.h"
#include "lib/json/json.h"

namespace qo::pkgmeta {
namespace {

TEST(ControllerTest, ReadsWithoutHelmAndWritesPackagingTypeAlways) {
  v1alpha1::Controller c;
  ASSERT_TRUE(yaml::Unmarshal(R"(apiVersion: meta.pkg.morvane.io/v1alpha1
kind: Controller
metadata:
  name: argo
spec:
  packagingType: Helm
  dependsOn:
  - provider: xpkg.example.io/acme/provider-x
    version: ">=v1.0.0"
)",
                                       c));
  EXPECT_EQ(c.spec.packaging_type, "Helm");
  EXPECT_FALSE(c.spec.helm);
  ASSERT_EQ(c.GetDependencies().size(), 1u);
  EXPECT_EQ(c.GetDependencies()[0].provider, "xpkg.example.io/acme/provider-x");
  EXPECT_EQ(c.GroupVersionKind(), v1alpha1::ControllerGroupVersionKind());

  v1beta1::AddOn a;
  a.spec.packaging_type = "";
  // Of the spec only packagingType is written, since that field lacks kOmitEmpty; the unset helm
  // and the empty dependsOn and capabilities leave no key.
  auto text = json::Marshal(a);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, R"({"metadata":{"creationTimestamp":null},"spec":{"packagingType":""}})");
}

TEST(ControllerTest, SchemeHoldsOneKindPerVersion) {
  runtime::Scheme s;
  ASSERT_TRUE(v1alpha1::AddToScheme(s));
  ASSERT_TRUE(v1beta1::AddToScheme(s));
  EXPECT_NE(s.Lookup(v1alpha1::ControllerGroupVersionKind()), nullptr);
  EXPECT_NE(s.Lookup(v1beta1::AddOnGroupVersionKind()), nullptr);
  // AddOn belongs to v1beta1, so the same name under v1alpha1 must find nothing.
  EXPECT_EQ(s.Lookup({"meta.pkg.morvane.io", "v1alpha1", "AddOn"}), nullptr);
  EXPECT_EQ(s.Lookup({"meta.pkg.morvane.io", "v1alpha1", "ControllerList"}), nullptr);
}

}  // namespace
}  // namespace qo::pkgmeta
