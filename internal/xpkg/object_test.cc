/*
 * Checks how documents are sorted by kind, how older metadata is converted and how annotations are
 * edited. A helper builds minimal documents, which are either decoded by the two schemes or
 * wrapped directly in an Object with a matching kind. Error texts are compared in full, so
 * rewording a message in object.cc breaks these tests.
 */
#include "internal/xpkg/object.h"

#include <gtest/gtest.h>

namespace qo::xpkg {
namespace {

// The name "x" is there so that a test can see the metadata survive a conversion.
json::Value Doc(std::string_view api_version, std::string_view kind) {
  return json::Value{{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", "x"}}}};
}

TEST(SchemeTest, SortsKindsIntoMetadataAndObjects) {
  auto meta = BuildMetaScheme();
  auto objs = BuildObjectScheme();
  ASSERT_TRUE(meta && objs);
  struct Case {
    std::string_view api_version, kind;
    bool in_meta, in_objects;
  };
  // No row is true in both columns, as a kind belongs to one scheme at most. The two AddOn rows
  // differ just in version: v1beta1 is known and v1alpha1 is not.
  for (const Case& c : std::vector<Case>{
           {"meta.pkg.crossplane.io/v1alpha1", "Configuration", true, false},
           {"meta.pkg.crossplane.io/v1beta1", "Function", true, false},
           {"meta.dev.morvane.io/v2alpha1", "Project", true, false},
           {"meta.pkg.morvane.io/v1alpha1", "Controller", true, false},
           {"meta.pkg.morvane.io/v1alpha1", "AddOn", false, false},
           {"meta.pkg.morvane.io/v1beta1", "AddOn", true, false},
           {"apiextensions.k8s.io/v1", "CustomResourceDefinition", false, true},
           {"apiextensions.crossplane.io/v2", "CompositeResourceDefinition", false, true},
           {"ops.crossplane.io/v1alpha1", "WatchOperation", false, true},
           {"apps/v1", "Deployment", false, false},
       }) {
    SCOPED_TRACE(std::string(c.api_version) + " " + std::string(c.kind));
    EXPECT_EQ(meta->Decode(Doc(c.api_version, c.kind)).has_value(), c.in_meta);
    EXPECT_EQ(objs->Decode(Doc(c.api_version, c.kind)).has_value(), c.in_objects);
  }
  auto err = objs->Decode(Doc("apps/v1", "Deployment"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), R"(no kind "Deployment" is registered for version "apps/v1")");
  EXPECT_TRUE(Is(err.error(), kNotRegistered));
  // A missing kind is found before the registry is searched, so the message quotes the document
  // and does not say "no kind".
  auto no_kind = objs->Decode(json::Value{{"apiVersion", "v1"}});
  ASSERT_FALSE(no_kind);
  EXPECT_EQ(no_kind.error().Message(), R"(Object 'Kind' is missing in '{"apiVersion":"v1"}')");
}

TEST(TryConvertTest, ConvertsOlderMetadataIntoItsTargetOnly) {
  Object v1alpha1(kProviderV1Alpha1, Doc("meta.pkg.crossplane.io/v1alpha1", "Provider"));
  auto [p, converted] = TryConvert(v1alpha1, {kConfigurationV1, kProviderV1});
  EXPECT_TRUE(converted);
  EXPECT_EQ(p.GVK(), kProviderV1);
  EXPECT_EQ(p.JSON()["apiVersion"], "meta.pkg.crossplane.io/v1");
  EXPECT_EQ(p.Name(), "x");

  // Without its own v1 kind among the targets, the object must come back equal in both kind and
  // JSON.
  auto [same, no] = TryConvert(v1alpha1, {kConfigurationV1});
  EXPECT_FALSE(no);
  EXPECT_EQ(same, v1alpha1);

  Object v1(kProviderV1, Doc("meta.pkg.crossplane.io/v1", "Provider"));
  // An object already at v1 reports false even when v1 is a target, so false does not mean the
  // kind is unwanted.
  EXPECT_FALSE(TryConvert(v1, {kProviderV1}).second);
  Object fn(kFunctionV1Beta1, Doc("meta.pkg.crossplane.io/v1beta1", "Function"));
  EXPECT_EQ(TryConvert(fn, {kProviderV1, kFunctionV1}).first.GVK(), kFunctionV1);
}

TEST(ObjectTest, AnnotationsAreReadAndSet) {
  Object o(kCRDV1, Doc("apiextensions.k8s.io/v1", "CustomResourceDefinition"));
  // The document starts without an annotations map: reading gives nothing, and setting has to
  // create the map.
  EXPECT_FALSE(o.Annotation("a"));
  o.SetAnnotation("a", "b");
  EXPECT_EQ(o.Annotation("a"), "b");
  // A CRD is refused by its kind, before its spec is looked at.
  auto fields = PackageFieldsOf(o);
  ASSERT_FALSE(fields);
  EXPECT_EQ(fields.error().Message(), "meta type is not a package");
}

}  // namespace
}  // namespace qo::xpkg
