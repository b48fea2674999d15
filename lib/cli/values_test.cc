#include "lib/cli/values.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qo::cli {
namespace {

TEST(ParseURLTest, AcceptsAndRejectsLikeGo) {
  struct Case {
    std::string in;
    bool ok;
    std::string scheme, host, path;
  };
  std::vector<Case> cases = {
      {"https://user@h.example:443/a/b?x=1#f", true, "https", "h.example:443", "/a/b"},
      {"HTTP://H", true, "http", "H", ""},
      {"relative/path", true, "", "", "relative/path"},
      {"/abs", true, "", "", "/abs"},
      {"http://[::1]:80/", true, "http", "[::1]:80", "/"},
      {"mailto:x@y", true, "mailto", "", "x@y"},
      {":nope", false, "", "", ""},
      {"http://h:port/", false, "", "", ""},
      {"http://h/%zz", false, "", "", ""},
      {"http://h/%4", false, "", "", ""},
      {"http://h/\x01", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseURL(c.in);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->path, c.path);
  }
}

TEST(ExpandPathTest, LongWorkingFolderStillGivesAnAbsolutePath) {
  // A working folder longer than any fixed buffer (PATH_MAX is 4096).
  char top[] = "/tmp/qo_expand_XXXXXX";
  ASSERT_NE(mkdtemp(top), nullptr);
  int back = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(back, 0);
  ASSERT_EQ(chdir(top), 0);
  const std::string seg(200, 'd');
  int depth = 0;
  for (; depth < 30; ++depth) {
    ASSERT_EQ(mkdir(seg.c_str(), 0700), 0);
    ASSERT_EQ(chdir(seg.c_str()), 0);
  }
  std::string got = ExpandPath("file.yaml");
  for (; depth > 0; --depth) {
    ASSERT_EQ(chdir(".."), 0);
    rmdir(seg.c_str());
  }
  ASSERT_EQ(fchdir(back), 0);
  close(back);
  rmdir(top);
  EXPECT_TRUE(got.starts_with(std::string(top) + "/" + seg + "/")) << got.substr(0, 80);
  EXPECT_TRUE(got.ends_with("/" + seg + "/file.yaml"));
  EXPECT_GT(got.size(), 6000u);
}

TEST(ParseBoolTest, GoForms) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* bad : {"", "yes", "tRue", "maybe"}) EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
}

TEST(SplitListTest, EscapedSeparator) {
  EXPECT_EQ(detail::SplitList("a,b\\,c,", ','), (std::vector<std::string>{"a", "b,c", ""}));
  EXPECT_EQ(detail::SplitList("a,b", 0), (std::vector<std::string>{"a,b"}));
  EXPECT_TRUE(detail::SplitList("", ',').empty());
}

}  // namespace
}  // namespace qo::cli
