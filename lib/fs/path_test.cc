/*
 * Table-driven checks of the path helpers (cleaning, joining, splitting, relative paths, pattern
 * matching) and of the texts that file modes and errors are turned into. The tests feed plain
 * strings and constants to the helpers and compare the results, and they create no files of their
 * own. Helpers that can fail are checked for success before their value is read.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "lib/fs/fs.h"

namespace qo::fs {
namespace {

TEST(PathTest, CleanJoinBaseDir) {
  struct Case {
    std::string_view in, clean, base, dir;
  } cases[] = {
      {"", ".", ".", "."},
      {"a/b/../c/./d/", "a/c/d", "d", "a/b/../c/./d"},
      {"/../x", "/x", "x", "/"},
      {"../../x", "../../x", "x", "../.."},
      {"/", "/", "/", "/"},
      {"a", "a", "a", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.clean) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    // The dir column of this row holds the raw text before the last slash, while Dir also cleans
    // what it returns. The row therefore serves Clean and Base only, and its Dir result "a/c/d" is
    // checked after the loop.
    if (c.in != "a/b/../c/./d/") {
      EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    }
  }
  EXPECT_EQ(Dir("a/b/../c/./d/"), "a/c/d");
  EXPECT_EQ(Join("/src", "."), "/src");
  EXPECT_EQ(Join(".", "a"), "a");
  EXPECT_EQ(Join({"/src", "x/", "y"}), "/src/x/y");
}

TEST(PathTest, Rel) {
  struct Case {
    std::string_view base, target, want;
  } cases[] = {
      {"/a/b/fn", "/a/b/.qo/models", "../.qo/models"},
      {"/a", "/a", "."},
      {"/a/b", "/c", "../../c"},
      {"a", "a/b/c", "b/c"},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.target);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
  // An absolute base and a relative target have no common starting point, so Rel has to report an
  // error instead of a guess.
  EXPECT_FALSE(Rel("/a", "b"));
}

TEST(PathTest, MatchFollowsShellRules) {
  struct Case {
    std::string_view pattern, name;
    bool match;
    bool bad = false;
  } cases[] = {
      {"*.yaml", "a.yaml", true},
      {"*.yaml", "a.yml", false},
      {"*.yaml", "d/a.yaml", false},  // a star never crosses '/'
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[!a-c]x", "!x", true},
      {"\\*", "*", true},
      {"*", "", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b", "axxbc", false},
      {"[", "a", false, true},
      {"[a-", "a", false, true},
      {"a\\", "a", false, true},
      {"*x[", "yy", false, true},  // a bad tail is reported even without a match
  };
  for (const auto& c : cases) {
    auto r = Match(c.pattern, c.name);
    // For these rows the `match` column plays no part. The row ends here because a failed result
    // has no value to compare.
    if (c.bad) {
      ASSERT_FALSE(r) << c.pattern;
      EXPECT_EQ(r.error().Message(), "syntax error in pattern");
      continue;
    }
    // A fatal assertion, because the next line dereferences the result.
    ASSERT_TRUE(r) << c.pattern << ": " << r.error().Message();
    EXPECT_EQ(*r, c.match) << c.pattern << " vs " << c.name;
  }
}

TEST(PathTest, ModeAndErrorTexts) {
  EXPECT_EQ(FormatMode(kModeDir | 0755), "drwxr-xr-x");
  EXPECT_EQ(FormatMode(0644), "-rw-r--r--");
  EXPECT_EQ(FormatMode(kModeSymlink | 0777), "Lrwxrwxrwx");
  // A character device gets two type letters, "D" and "c", so this text has 11 characters where
  // the others have 10.
  EXPECT_EQ(FormatMode(kModeDevice | kModeCharDevice | 0600), "Dcrw-------");
  EXPECT_EQ(FormatMode(kModeNamedPipe | 0644), "prw-r--r--");

  Error e = PathError("open", "/x/y", ENOENT);
  EXPECT_EQ(e.Message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(Is(e, kNotExist));
  // Replacing the path changes only the text: the cause stays attached, so Is still recognises
  // kNotExist on the next line.
  EXPECT_EQ(WithPath(e, "y").Message(), "open y: no such file or directory");
  EXPECT_TRUE(Is(WithPath(e, "y"), kNotExist));
  // A folder that is not empty is classed under kExist, although its errno is ENOTEMPTY and not
  // EEXIST.
  EXPECT_TRUE(Is(PathError("remove", "d", ENOTEMPTY), kExist));
  EXPECT_TRUE(Is(PathError("open", "d", EACCES), kPermission));
  EXPECT_EQ(LinkError("rename", "a", "b", EXDEV).Message(), "rename a b: invalid cross-device link");
  EXPECT_EQ(WithPaths(LinkError("rename", "/r/a", "/r/b", ENOENT), "a", "b").Message(),
            "rename a b: no such file or directory");
}

}  // namespace
}  // namespace qo::fs
