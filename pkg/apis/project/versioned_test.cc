/*
 * Checks that a project file is parsed into exactly one of two API versions, that faulty input
 * gives the right message, and that projects convert between the versions. Text goes through an
 * in-memory file system into ParseVersioned, and the conversion tests start from such a parsed
 * project or from one built by hand. Parsing leaves absent fields absent, while ConvertToV2 fills
 * in defaults and also writes one of them back into its argument, so these tests look at the input
 * as well as the result.
 */
#include "pkg/apis/project/versioned.h"

#include <gtest/gtest.h>

namespace qo::project {
namespace {

// Each call writes to a new file system, so no case can see the file of another.
Result<Versioned> ParseText(std::string_view text) {
  auto fsys = fs::NewMemMapFs();
  EXPECT_TRUE(fs::WriteFile(*fsys, "morvane.yaml", text, 0644));
  return ParseVersioned(*fsys, "morvane.yaml");
}

TEST(ParseVersionedTest, Files) {
  struct Case {
    std::string name, text;
    std::string want_version;  // empty: an error is expected
    std::string want_error;    // the whole message, or its beginning when ending in "..."
  };
  const std::string v1 = "apiVersion: meta.dev.morvane.io/v1alpha1\nkind: Project\n";
  const std::string v2 = "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\n";
  // Ends inside the spec block, so a case adds a spec field by appending a line indented by two
  // spaces.
  const std::string ok_rest = "metadata:\n  name: p\nspec:\n  repository: xpkg.example.com/acme/p\n";
  // The version is chosen by the exact apiVersion text, so "V2alpha1" is refused. The kind must be
  // present but its value is not compared: "Configuration" passes. An empty file lacks both and is
  // reported for its kind, which shows that the kind is looked at before the version.
  const Case cases[] = {
      {"v1alpha1", v1 + ok_rest, std::string(kVersionV1Alpha1), ""},
      {"v2alpha1", v2 + ok_rest, std::string(kVersionV2Alpha1), ""},
      {"other kind", "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Configuration\n" + ok_rest,
       std::string(kVersionV2Alpha1), ""},
      {"unknown spec key", v2 + ok_rest + "  flavour: mint\n", std::string(kVersionV2Alpha1), ""},
      {"other version", "apiVersion: meta.dev.morvane.io/v3\nkind: Project\n" + ok_rest, "",
       "unsupported project API version: meta.dev.morvane.io/v3"},
      {"letter case", "apiVersion: meta.dev.morvane.io/V2alpha1\nkind: Project\n" + ok_rest, "",
       "unsupported project API version: meta.dev.morvane.io/V2alpha1"},
      {"no apiVersion", "kind: Project\n" + ok_rest, "", "unsupported project API version: "},
      {"no kind", "apiVersion: meta.dev.morvane.io/v2alpha1\n", "",
       R"(failed to parse project file: Object 'Kind' is missing in '{"apiVersion":"meta.dev.morvane.io/v2alpha1"}')"},
      {"empty file", "", "", "failed to parse project file: Object 'Kind' is missing in 'null'"},
      {"a list", "- a\n", "", "failed to parse project file: json: cannot decode array as map[string]interface {}"},
      {"not YAML", "kind: [", "", "failed to parse project file: ..."},
      {"v1 architectures as text", v1 + ok_rest + "  architectures: amd64\n", "",
       "failed to convert v1alpha1 project from unstructured: ..."},
      {"v2 architectures as text", v2 + ok_rest + "  architectures: amd64\n", "",
       "failed to convert v2alpha1 project from unstructured: ..."},
      {"v2 number for text", v2 + ok_rest + "  crossplane:\n    version: 2\n", "",
       "failed to convert v2alpha1 project from unstructured: ..."},
      {"v1 invalid", v1 + "metadata: {}\n", "", "invalid v1alpha1 project file: [name must not be empty, spec must be present]"},
      {"v2 several problems",
       v2 + "metadata:\n  name: p\nspec:\n  architectures: []\n  schemas:\n    languages: [rust]\n", "",
       "invalid v2alpha1 project file: [repository must not be empty, architectures must not be empty, "
       "schemas.languages[0]: \"rust\" is not a supported schema language; set it to one of [go json kcl python]]"},
  };
  for (const auto& c : cases) {
    auto got = ParseText(c.text);
    if (!c.want_version.empty()) {
      // ASSERT leaves the whole test, so later cases do not run after it; it is needed here
      // because the lines below dereference the result.
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->version, c.want_version) << c.name;
      // The version test and the filled member must agree, since callers pick V1 or V2 by asking
      // IsV1 or IsV2.
      EXPECT_EQ(got->IsV1(), got->V1.has_value()) << c.name;
      EXPECT_EQ(got->IsV2(), got->V2.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    if (c.want_error.ends_with("...")) {
      // Cuts the three dots and compares the rest as a prefix, so "failed to parse project file:
      // ..." requires the text up to and including the blank after the colon. The detail from the
      // YAML or JSON library stays unpinned.
      EXPECT_TRUE(got.error().Message().starts_with(c.want_error.substr(0, c.want_error.size() - 3)))
          << c.name << ": " << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
    }
  }
}

TEST(ParseVersionedTest, MissingFile) {
  auto fsys = fs::NewMemMapFs();
  auto got = ParseVersioned(*fsys, "sub/morvane.yaml");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with(R"(failed to read project file "sub/morvane.yaml": )"))
      << got.error().Message();
  // The wrapped error must keep its cause, so that a caller can tell an absent file from a
  // malformed one.
  EXPECT_TRUE(Is(got.error(), fs::kNotExist));
}

// The paths block names only apis, so functions must stay empty instead of becoming "functions",
// the value ConvertToV2 would supply.
TEST(ParseVersionedTest, NoDefaults) {
  auto got = ParseText("apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: p\n"
                       "spec:\n  repository: r\n  paths:\n    apis: src\n");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->V2->spec->crossplane);
  EXPECT_FALSE(got->V2->spec->architectures.Present());
  EXPECT_EQ(got->V2->spec->paths->functions, "");
}

// Returns a value, which rules out ASSERT macros here; a failed parse is recorded by EXPECT and an
// empty project is handed back instead of dereferencing the error.
v1alpha1::Project V1WithoutCrossplane() {
  auto got = ParseText("apiVersion: meta.dev.morvane.io/v1alpha1\nkind: Project\nmetadata:\n  name: p\n"
                       "spec:\n  repository: r\n");
  EXPECT_TRUE(got);
  return got ? *got->V1 : v1alpha1::Project{};
}

TEST(ConvertToV2Test, GivesTheCallersProjectAConstraint) {
  v1alpha1::Project v1 = V1WithoutCrossplane();
  auto v2 = ConvertToV2(v1);
  ASSERT_TRUE(v2);
  // The parsed project had no crossplane block, so its presence now shows that the conversion
  // changed the caller's object.
  ASSERT_TRUE(v1.spec->crossplane);
  EXPECT_EQ(v1.spec->crossplane->version, ">=v1.19.0 || >=v2.0.0-rc.0");
  EXPECT_EQ(v2->spec->crossplane->version, ">=v1.19.0 || >=v2.0.0-rc.0");
  // The fifth path, operations, has no counterpart in v1alpha1 and can only come from the
  // defaults.
  EXPECT_EQ(*v2->spec->paths, (v2alpha1::ProjectPaths{"apis", "functions", "examples", "tests", "operations"}));
  EXPECT_EQ(v2->spec->architectures.Get(), (std::vector<std::string>{"amd64", "arm64"}));
  EXPECT_EQ(v2->type_meta.api_version, kVersionV2Alpha1);
}

// The default depends on whether the crossplane block exists, not on its version text: an emplaced
// block with an empty version is left as it is.
TEST(ConvertToV2Test, KeepsAnEmptyConstraint) {
  v1alpha1::Project v1 = V1WithoutCrossplane();
  v1.spec->crossplane.emplace();
  auto v2 = ConvertToV2(v1);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->spec->crossplane->version, "");
}

TEST(ConvertToV2Test, ProjectWithoutSpecStillGetsItsConstraint) {
  // Built by hand because ParseVersioned refuses a project without a spec; the conversion must
  // create the spec before it can hold the constraint.
  v1alpha1::Project v1;
  v1.metadata.name = "p";
  auto v2 = ConvertToV2(v1);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->spec->crossplane->version, ">=v1.19.0 || >=v2.0.0-rc.0");
}

TEST(ConvertToV2WithoutDefaultsTest, LeavesInputAndAddsNothing) {
  v1alpha1::Project v1 = V1WithoutCrossplane();
  // A full copy taken beforehand, so that a change to any compared field of the input shows up,
  // not just one to crossplane.
  const v1alpha1::Project before = v1;
  auto v2 = ConvertToV2WithoutDefaults(v1);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v1, before);
  EXPECT_FALSE(v2->spec->crossplane);
  EXPECT_FALSE(v2->spec->paths);
}

TEST(ConvertToV1Test, DropsOperations) {
  v2alpha1::Project v2;
  v2.metadata.name = "p";
  // Supplies a spec with all five paths; converting back keeps four of them. The constraint is
  // carried over as v2alpha1 sets it, without the ">=v1.19.0" alternative that ConvertToV2 gives.
  v2.Default();
  auto v1 = ConvertToV1(v2);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->type_meta.api_version, kVersionV1Alpha1);
  EXPECT_EQ(*v1->spec->paths, (v1alpha1::ProjectPaths{"apis", "functions", "examples", "tests"}));
  EXPECT_EQ(v1->spec->crossplane->version, ">=v2.0.0-rc.0");
}

}  // namespace
}  // namespace qo::project
