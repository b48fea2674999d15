/*
 * Checks conversion between the v1alpha1 and v2alpha1 project forms, and the defaults and
 * validation of the older one. Most tests parse JSON text, act on the record and compare whole
 * records, so a lost or invented setting shows up as an inequality. Conversion is expected to fill
 * in no defaults and to lose only the operations folder, which v1alpha1 has no field for.
 */
#include "pkg/apis/project/v1alpha1/project.h"

#include <gtest/gtest.h>

#include "lib/json/json.h"

namespace qo::project::v1alpha1 {
namespace {

template <typename P>
P FromJSON(std::string_view text) {
  auto p = json::Unmarshal<P>(text);
  EXPECT_TRUE(p) << p.error().Message();
  // A failed parse is recorded as a test failure, and the caller goes on with an empty record.
  return p.value_or(P{});
}

const char kFull[] =
    R"({"kind":"Project","apiVersion":"meta.dev.morvane.io/v1alpha1","metadata":{"name":"p","creationTimestamp":null,"annotations":{"a":"b"}},)"
    R"("spec":{"maintainer":"m","description":"d","additionalMetadata":{"meta.morvane.io/x":"y"},)"
    R"("repository":"xpkg.example.com/acme/p","crossplane":{"version":"\u003e=v1.19.0"},)"
    R"("dependsOn":[{"provider":"xpkg.example.com/p","version":"\u003e=v1.0.0"}],)"
    R"("functions":[{"source":"Directory","directory":{"name":"fn"}}],)"
    R"("paths":{"apis":"a","functions":"f","examples":"e","tests":"t"},"architectures":["amd64"],)"
    R"("schemas":{"languages":["kcl"]},)"
    R"("imageConfig":[{"matchImages":[{"type":"Prefix","prefix":"xpkg.example.com"}],"rewriteImage":{"prefix":"m.example.com"}}],)"
    R"("apiDependencies":[{"type":"crossplane","crossplane":{"version":"v2.0.0-qo.1"}}],)"
    R"("devControlPlane":{"spaces":{"spec":{"x":{"y":[1,"2",{"z":null}]}}},"local":{"helmValues":{"a":{"b":[{"c":1.5}]},"n":[]}}},)"
    R"("ignore":["tmp/"]}})";

TEST(ConvertTest, RoundTripKeepsEverything) {
  auto v1 = FromJSON<Project>(kFull);
  v2alpha1::Project v2;
  ASSERT_TRUE(v1.ConvertTo(v2));
  EXPECT_EQ(v2.type_meta.api_version, "meta.dev.morvane.io/v2alpha1");
  EXPECT_EQ(v2.type_meta.kind, "Project");
  ASSERT_TRUE(v2.spec);
  EXPECT_EQ(v2.spec->dev_control_plane, v1.spec->dev_control_plane);
  // The older form has no such folder; it must arrive empty, not as the default name "operations".
  EXPECT_EQ(v2.spec->paths->operations, "");
  Project back;
  ASSERT_TRUE(back.ConvertFrom(v2));
  EXPECT_EQ(back, v1);
  EXPECT_EQ(json::Marshal(back).value(), kFull);
}

TEST(ConvertTest, NoDefaultsEitherWay) {
  auto v1 = FromJSON<Project>(R"({"apiVersion":"meta.dev.morvane.io/v1alpha1","kind":"Project",)"
                              R"("metadata":{"name":"p"},"spec":{"repository":"r","architectures":[]}})");
  // The copy shows that ConvertTo leaves its source alone.
  const Project before = v1;
  v2alpha1::Project v2;
  ASSERT_TRUE(v1.ConvertTo(v2));
  EXPECT_EQ(v1, before);
  EXPECT_FALSE(v2.spec->crossplane);
  EXPECT_FALSE(v2.spec->paths);
  // A present but empty list is not written, so it arrives absent.
  EXPECT_FALSE(v2.spec->architectures.Present());
}

TEST(ConvertTest, OperationsFolderIsDropped) {
  auto v2 = FromJSON<v2alpha1::Project>(
      R"({"apiVersion":"meta.dev.morvane.io/v2alpha1","kind":"Project","metadata":{"name":"p"},)"
      R"("spec":{"repository":"r","paths":{"apis":"a","functions":"f","examples":"e","tests":"t","operations":"o"}}})");
  const auto before = v2;
  Project v1;
  ASSERT_TRUE(v1.ConvertFrom(v2));
  EXPECT_EQ(v2, before);
  EXPECT_EQ(v1.type_meta.api_version, "meta.dev.morvane.io/v1alpha1");
  // The four values stand in field order: apis, functions, examples, tests. The "o" of operations
  // has nowhere to go.
  EXPECT_EQ(*v1.spec->paths, (ProjectPaths{"a", "f", "e", "t"}));
}

TEST(ConvertTest, WrongCounterpartTypes) {
  Project v1 = FromJSON<Project>(kFull);
  Project target;
  auto st = v1.ConvertTo(target);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "expected *v2alpha1.Project, got *v1alpha1.Project");
  // A refused conversion must leave the target as it was.
  EXPECT_EQ(target, Project{});

  struct ProviderMeta {};
  ProviderMeta provider;
  st = v1.ConvertTo(provider);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "expected *v2alpha1.Project, got *ProviderMeta");

  // Both directions expect a v2alpha1 counterpart, so the text is the same as for ConvertTo.
  st = target.ConvertFrom(v1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "expected *v2alpha1.Project, got *v1alpha1.Project");
}

TEST(DefaultTest, EmptyProject) {
  Project p;
  p.Default();
  EXPECT_EQ(*p.spec->paths, (ProjectPaths{"apis", "functions", "examples", "tests"}));
  EXPECT_EQ(p.spec->architectures.Get(), (std::vector<std::string>{"amd64", "arm64"}));
  // Here v1alpha1 differs from v2alpha1, whose Default sets a Crossplane constraint.
  EXPECT_FALSE(p.spec->crossplane);
  Project again = p;
  // Defaulting twice must give the same result as defaulting once.
  again.Default();
  EXPECT_EQ(again, p);
}

TEST(ValidateTest, SameRulesFourFolders) {
  // JSON decoding turns C:\\t into C:\t, a drive letter, colon and separator, hence absolute. The
  // empty languages list is present, which is what makes it a problem.
  auto p = FromJSON<Project>(
      R"({"metadata":{"name":"p"},"spec":{"repository":"","paths":{"apis":"/a","tests":"C:\\t"},"schemas":{"languages":[]}}})");
  ASSERT_TRUE(p.Validate());
  // The order is part of the expectation: repository, folders, then schemas. The absent functions
  // and examples folders add nothing.
  EXPECT_EQ(p.Validate()->Message(),
            "[repository must not be empty, apis path must be relative, tests path must be relative, "
            "schemas.languages must not be empty when specified]");
  // The key has no field here: it is not read, so it is not checked.
  auto ops = FromJSON<Project>(R"({"metadata":{"name":"p"},"spec":{"repository":"r","paths":{"operations":"/o"}}})");
  EXPECT_FALSE(ops.Validate());
}

}  // namespace
}  // namespace qo::project::v1alpha1
