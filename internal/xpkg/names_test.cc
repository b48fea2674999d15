/*
 * Pins the exact results and error texts of the naming functions, mostly by running tables of
 * inputs through them. The string functions are called directly, while the folder search runs on
 * an in-memory file system that a small helper fills first. The path filter from source.h is
 * checked here too. An expected empty string means an empty label in one table but a valid
 * reference in another.
 */
#include "internal/xpkg/names.h"

#include <gtest/gtest.h>

#include "internal/xpkg/source.h"
#include "testing/matchers/matchers.h"

namespace qo::xpkg {
namespace {

// Writes a file, making its folders.
Status Put(fs::Fs& fsys, std::string_view path, std::string_view text) {
  QO_TRY(fsys.MkdirAll(fs::Dir(path), 0755));
  return fs::WriteFile(fsys, path, text, 0644);
}

TEST(ToDNSLabelTest, Cases) {
  struct Case {
    std::string in, want;
  };
  // "My_Function" loses "M", "_" and "F", which leaves "y" and "unction". In the row with 62 "b",
  // the "-" sits at byte 62, where it is dropped, and "cde" starts at byte 63, past the part
  // looked at. "a..b" shows that neighbouring "-" are not merged.
  for (const Case& c : std::vector<Case>{
           {"function-auto-ready", "function-auto-ready"},
           {"My_Function", "yunction"},
           {"acme/fn:v1.2", "acme-fn-v1-2"},
           {"a..b", "a--b"},
           {".abc", "abc"},
           {"abc-", "abc"},
           {std::string(70, 'a'), std::string(63, 'a')},
           {"ALLUPPER", ""},
           {std::string(62, 'b') + "-cde", std::string(62, 'b')},
           {"caf\xc3\xa9-x", "caf-x"},
       }) {
    EXPECT_EQ(ToDNSLabel(c.in), c.want) << c.in;
  }
  // The 16-character hash is cut to 12; below, the 60-character name is cut to 50 and the short
  // hash stays whole. The longest ID is thus 50 + 1 + 12 = 63, the label limit.
  EXPECT_EQ(FriendlyID("provider-family-aws", "0123456789abcdef"), "provider-family-aws-0123456789ab");
  EXPECT_EQ(FriendlyID(std::string(60, 'n'), "abc"), std::string(50, 'n') + "-abc");
}

TEST(BuildPathTest, ReplacesTheLastExtension) {
  EXPECT_EQ(BuildPath("out", "package.tar"), "out/package.xpkg");
  EXPECT_EQ(BuildPath("out", "package"), "out/package.xpkg");
  // A dot in the folder name must not be taken for the start of the extension, even when the name
  // itself has none.
  EXPECT_EQ(BuildPath("out.d", "a.b.c"), "out.d/a.b.xpkg");
  EXPECT_EQ(BuildPath("out.d", "pkg"), "out.d/pkg.xpkg");
}

TEST(ValidDepTest, References) {
  struct Case {
    std::string ref, want;  // want "" is valid
  };
  for (const Case& c : std::vector<Case>{
           {"xpkg.example.io/acme/provider-aws:v1.2.0", ""},
           {"xpkg.example.io/acme/provider-aws", ""},
           {"xpkg.example.io/acme/provider-aws@>=v1.0.0", ""},
           {"xpkg.example.io/acme/provider-aws:>=v1.0.0", ""},
           {"xpkg.example.io/acme/provider-aws@sha256:" + std::string(64, 'a'), ""},
           {"", "invalid package dependency supplied: empty package name"},
           {"xpkg.example.io/acme/provider-aws@",
            "invalid package dependency supplied: invalid package reference \"xpkg.example.io/acme/provider-aws@\""},
           {"xpkg.example.io/acme/provider-aws@sha256:abc",
            "invalid package dependency supplied: invalid digest version constraint: "},
           {"acme/provider-aws@v1.0.0", "invalid package dependency supplied: could not parse package repository: "},
           {"xpkg.example.io/acme/provider-aws@!!", "invalid package dependency supplied: invalid SemVer constraint: "},
       }) {
    SCOPED_TRACE(c.ref);
    auto [ok, err] = ValidDep(c.ref);
    EXPECT_EQ(ok, c.want.empty());
    if (!c.want.empty()) {
      ASSERT_TRUE(err);
      // Just the start is compared, because several expected texts stop at the colon before the
      // detailed reason.
      EXPECT_TRUE(err->Message().starts_with(c.want)) << err->Message();
    }
  }
}

TEST(FindXpkgInDirTest, OneTwoOrNone) {
  auto fsys = fs::NewMemMapFs();
  ASSERT_TRUE(Put(*fsys, "one/a.xpkg", ""));
  ASSERT_TRUE(Put(*fsys, "one/a.txt", ""));
  ASSERT_TRUE(Put(*fsys, "two/a.xpkg", ""));
  ASSERT_TRUE(Put(*fsys, "two/b.xpkg", ""));
  ASSERT_TRUE(Put(*fsys, "none/a.txt", ""));
  auto one = FindXpkgInDir(*fsys, "one");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(*one, "a.xpkg");
  auto two = FindXpkgInDir(*fsys, "two");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "directory contains multiple compiled crossplane packages");
  auto none = FindXpkgInDir(*fsys, "none");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "directory does not contain a compiled crossplane package");
  auto missing = FindXpkgInDir(*fsys, "missing");
  ASSERT_FALSE(missing);
  // A missing folder keeps the listing error's kind and is not reported as a folder without a
  // package.
  EXPECT_TRUE(Is(missing.error(), fs::kNotExist));
}

TEST(SkipContainsTest, SkipsPathsHoldingTheText) {
  auto skip = SkipContains(".qo/");
  fs::FileInfo info;
  EXPECT_THAT(skip("pkg/.qo/examples.yaml", info), IsOkAndHolds(true));
  EXPECT_THAT(skip("pkg/crds/a.yaml", info), IsOkAndHolds(false));
}

}  // namespace
}  // namespace qo::xpkg
