/*
 * Checks what ParseWithVersion converts, remembers and leaves alone for the two project versions.
 * ParseText puts each text into a fresh in-memory file and parses it.
 */
#include "internal/project/project.h"

#include <gtest/gtest.h>

namespace qo::internal_project {
namespace {

Result<WithVersion> ParseText(std::string_view text) {
  auto fsys = fs::NewMemMapFs();
  EXPECT_TRUE(fs::WriteFile(*fsys, "morvane.yaml", text, 0644));
  return ParseWithVersion(*fsys, "morvane.yaml");
}

TEST(ParseWithVersionTest, CrossplaneConstraints) {
  struct Case {
    std::string name, api_version, crossplane;  // crossplane: lines under spec
    std::string want_explicit, want_constraint;
    // No value means spec.crossplane must be absent; an empty string means it must be present with
    // an empty version.
    std::optional<std::string> want_spec_crossplane;
  };
  const std::string v1 = "meta.dev.morvane.io/v1alpha1", v2 = "meta.dev.morvane.io/v2alpha1";
  // In the first row conversion puts ">=v1.19.0 || >=v2.0.0-rc.0" into the spec, yet the explicit
  // version stays empty and the constraint is "^v1.18.0-qo.0". Blanks are trimmed from the
  // constraint but kept in the explicit version and the spec. An empty or blank version counts as
  // none, so the fallback for the file's version applies.
  const Case cases[] = {
      {"v1 without", v1, "", "", "^v1.18.0-qo.0", ">=v1.19.0 || >=v2.0.0-rc.0"},
      {"v2 without", v2, "", "", "^v2.0.0-qo.0", std::nullopt},
      {"v1 with", v1, "  crossplane:\n    version: \">=v1.20.0\"\n", ">=v1.20.0", ">=v1.20.0", ">=v1.20.0"},
      {"v2 with blanks", v2, "  crossplane:\n    version: \"  >=v2.1.0 \\t\"\n", "  >=v2.1.0 \t", ">=v2.1.0",
       "  >=v2.1.0 \t"},
      {"v1 empty version", v1, "  crossplane:\n    version: \"\"\n", "", "^v1.18.0-qo.0", ""},
      {"v2 blank version", v2, "  crossplane:\n    version: \"   \"\n", "   ", "^v2.0.0-qo.0", "   "},
  };
  for (const auto& c : cases) {
    auto got = ParseText("apiVersion: " + c.api_version + "\nkind: Project\nmetadata:\n  name: p\nspec:\n  repository: r\n" +
                         c.crossplane);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->version(), c.api_version) << c.name;
    EXPECT_EQ(got->explicit_crossplane_version(), c.want_explicit) << c.name;
    EXPECT_EQ(got->CrossplaneVersionConstraint(), c.want_constraint) << c.name;
    if (c.want_spec_crossplane) {
      ASSERT_TRUE(got->spec->crossplane) << c.name;
      EXPECT_EQ(got->spec->crossplane->version, *c.want_spec_crossplane) << c.name;
    } else {
      EXPECT_FALSE(got->spec->crossplane) << c.name;
    }
  }
}

TEST(ParseWithVersionTest, V1IsDefaultedV2IsNot) {
  auto v1 = ParseText("apiVersion: meta.dev.morvane.io/v1alpha1\nkind: Project\nmetadata:\n  name: p\n"
                      "spec:\n  repository: r\n");
  ASSERT_TRUE(v1);
  EXPECT_TRUE(v1->IsV1());
  EXPECT_FALSE(v1->IsV2());
  // The model itself is converted, so its api_version changes while IsV1() still answers for the
  // file.
  EXPECT_EQ(v1->type_meta.api_version, "meta.dev.morvane.io/v2alpha1");
  EXPECT_EQ(v1->spec->paths->operations, "operations");
  EXPECT_EQ(v1->spec->architectures.Get(), (std::vector<std::string>{"amd64", "arm64"}));

  auto v2 = ParseText("apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: p\n"
                      "spec:\n  repository: r\n");
  ASSERT_TRUE(v2);
  EXPECT_TRUE(v2->IsV2());
  // Unset paths show that a v2alpha1 project is left as read; a caller that needs them has to run
  // Default() first.
  EXPECT_FALSE(v2->spec->paths);
  v2->Default();
  EXPECT_EQ(v2->spec->paths->apis, "apis");
  EXPECT_EQ(v2->spec->crossplane->version, ">=v2.0.0-rc.0");
  EXPECT_EQ(v2->GetName(), "p");
}

TEST(ParseWithVersionTest, ErrorsUnchanged) {
  auto got = ParseText("apiVersion: v1\nkind: Project\n");
  ASSERT_FALSE(got);
  // The parser's own message, with no prefix added on the way out.
  EXPECT_EQ(got.error().Message(), "unsupported project API version: v1");
}

}  // namespace
}  // namespace qo::internal_project
