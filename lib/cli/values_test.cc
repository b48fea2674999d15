#include "lib/cli/values.h"

#include <gtest/gtest.h>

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
