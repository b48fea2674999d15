/*
 * Tests the URI forms, the conversions between offsets and positions, the filling of spans and the
 * walk along UTF-16 columns. Most tests run a table of cases, with the input as the failure
 * message and an empty error text where success is expected. The contents are a few bytes long, so
 * each expected number can be counted by hand.
 */
#include "internal/span/span.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/matchers/matchers.h"

namespace qo::span {
namespace {

// Each case takes one direction, from an editor's URI or from a path. The two drive cases and the
// two "my file" cases arrive at the same text from different sides, which is what lets URIs serve
// as keys.
TEST(URITest, PathsAndEditorURIsMeetInOneForm) {
  struct Case {
    std::string in;
    bool from_uri;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"file:///c%3A/Work/a.yaml", true, "file:///C:/Work/a.yaml"},
           {"c:/Work/a.yaml", false, "file:///C:/Work/a.yaml"},
           {"file://work/a.yaml", true, "file:///work/a.yaml"},
           {"/work/my file.yaml", false, "file:///work/my%20file.yaml"},
           {"file:///work/my%20file.yaml", true, "file:///work/my%20file.yaml"},
           {"/w/a?b#c%d!'()*[]é.yaml", false, "file:///w/a%3Fb%23c%25d%21%27%28%29%2A%5B%5D%C3%A9.yaml"},
           {"/w/-_.~$&+,:;=@", false, "file:///w/-_.~$&+,:;=@"},
           {"untitled:Untitled-1", true, "untitled:Untitled-1"},
           {"file:///w/bad%zzescape", true, "file:///w/bad%zzescape"},
           {"", false, ""},
       }) {
    // The bad escape "%zz" must come back untouched; escaping it again would turn its "%" into
    // "%25".
    URI got = c.from_uri ? URIFromURI(c.in) : URIFromPath(c.in);
    EXPECT_EQ(got.str(), c.want) << c.in;
  }
}

TEST(URITest, RelativeAndGorootPathsBecomeAbsolute) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The expected text joins the working directory in unescaped, so this holds only when that
  // directory has no characters that need escaping.
  EXPECT_EQ(URIFromPath("a.yaml").str(), "file://" + std::string(cwd) + "/a.yaml");
  ::setenv("GOROOT", "/opt/go", 1);
  // The lower-case name shows that the variable is matched without regard to case.
  EXPECT_EQ(URIFromPath("$goroot/src/x.go").str(), "file:///opt/go/src/x.go");
  ::unsetenv("GOROOT");
  // With the variable removed, the built-in folder takes its place. The test leaves GOROOT unset
  // for whatever runs after it in this process.
  EXPECT_EQ(URIFromPath("$GOROOT/src/x.go").str(), "file:///usr/lib/go/src/x.go");
}

TEST(URITest, Filename) {
  struct Case {
    std::string uri;
    std::string want;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"file:///work/my%20file.yaml", "/work/my file.yaml", ""},
           {"file:///c:/Work/a.yaml", "C:/Work/a.yaml", ""},
           {"", "", ""},
           {"https://example.com/a.yaml", "", R"(only file URIs are supported, got "https" from "https://example.com/a.yaml")"},
       }) {
    // Built directly, without URIFromURI, so the lower-case "c:" reaches Filename and its own
    // upper-casing is tested.
    URI u(c.uri);
    auto got = u.Filename();
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.uri;
      EXPECT_EQ(got.error().Message(), c.error);
      // A failed result has no value to compare, so the case ends here.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_TRUE(URIFromPath("/a b").IsFile());
  EXPECT_THAT(URIFromPath("/a b/c").Filename(), IsOkAndHolds("/a b/c"));
}

// The three contents differ at their end: one closes with a line feed, one is empty and one stops
// in the middle of a line. Their line starts are {0}, none, and {0, 3, 6}.
TEST(ConverterTest, PositionsAndOffsets) {
  auto two = NewContentConverter("a", "ab\n");
  auto empty = NewContentConverter("e", "");
  auto three = NewContentConverter("t", "ab\ncd\nef");
  struct Off {
    const Converter* c;
    int64_t offset;
    Position want;
  };
  for (const auto& o : std::vector<Off>{{&two, 3, {2, 1}},
                                        {&two, 0, {1, 1}},
                                        {&two, 2, {1, 3}},
                                        {&two, -5, {1, 1}},
                                        {&empty, 0, {1, 1}},
                                        {&three, 4, {2, 2}},
                                        {&three, 8, {4, 1}}}) {
    auto p = o.c->ToPosition(o.offset);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(*p, o.want) << o.offset;
  }
  // One past the size is the first offset that fails, as the size itself is the valid end of the
  // file.
  auto past = two.ToPosition(4);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Message(), "offset 4 is past the end of the file 3");

  struct Pos {
    const Converter* c;
    int64_t line, column;
    int64_t want;
    std::string error;
  };
  for (const auto& p : std::vector<Pos>{{&two, 2, 1, 3, ""},
                                        {&two, 1, 3, 2, ""},
                                        {&two, 2, 2, 0, "column is beyond end of file"},
                                        {&two, 3, 1, 0, "line is beyond end of file 2"},
                                        {&two, -1, 1, 0, "line is not valid"},
                                        {&two, 0, 1, 0, "line is not in file"},
                                        {&three, 1, 7, 6, ""},
                                        {&three, 3, 9, 0, "invalid pos"},
                                        {&empty, 1, 1, 0, ""}}) {
    auto got = p.c->ToOffset(p.line, p.column);
    if (!p.error.empty()) {
      ASSERT_FALSE(got) << p.line << ":" << p.column;
      EXPECT_EQ(got.error().Message(), p.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, p.want) << p.line << ":" << p.column;
  }
}

TEST(SpanTest, UpdateFillsWhatIsMissing) {
  auto conv = NewContentConverter("f", "ab\ncd\n");
  Span s = New(URI("file:///f"), NewPoint(0, 0, 4), NewPoint(0, 0, 5));
  ASSERT_TRUE(s.update(conv, true, false));
  EXPECT_EQ(s.Start().raw(), (PointValue{2, 2, 4}));
  EXPECT_EQ(s.End().raw(), (PointValue{2, 3, 5}));

  // The default Point is invalid, so New puts the start in its place, and both ends later receive
  // offset 3.
  Span p = New(URI("file:///f"), NewPoint(2, 1, 0), Point());
  EXPECT_FALSE(p.Start().HasOffset());  // an offset of 0 after the first line is no offset
  ASSERT_TRUE(p.update(conv, false, true));
  EXPECT_EQ(p.Start().raw(), (PointValue{2, 1, 3}));
  EXPECT_EQ(p.End().raw(), (PointValue{2, 1, 3}));

  Span invalid = InvalidSpan();
  // The check for validity comes before any conversion, so the converter's own errors cannot
  // appear here.
  auto st = invalid.update(conv, true, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot add information to an invalid span");
  auto off = Point().Offset();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "offset not set in {0 0 -1}");
}

TEST(UTF16Test, ColumnsCountSurrogatePairsTwice) {
  // "a😀b\nxy": the emoji is four bytes and two UTF-16 units.
  std::string content = "a\xF0\x9F\x98\x80" "b\nxy";
  struct Case {
    int64_t chr;
    PointValue want;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {1, {1, 1, 0}, ""},
           {2, {1, 2, 1}, ""},
           {3, {1, 2, 1}, ""},  // inside the pair: stops before it
           {4, {1, 6, 5}, ""},
           {5, {1, 7, 6}, ""},
           {9, {1, 7, 6}, ""},  // past the line's end: stops at the line feed
       }) {
    auto got = FromUTF16Column(NewPoint(1, 1, 0), c.chr, content);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->raw(), c.want) << c.chr;
  }
  auto last = FromUTF16Column(NewPoint(2, 1, 7), 5, content);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "FromUTF16Column: chr goes beyond the content");
  // The offset equals the length of 9, and that already counts as too far, since no character is
  // left to step over.
  auto beyond = FromUTF16Column(NewPoint(3, 1, 9), 2, content);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().Message(), "FromUTF16Column: offset (9) greater than length of content (9)");
  auto none = FromUTF16Column(Point(), 2, content);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "FromUTF16Column: point is missing offset");
}

}  // namespace
}  // namespace qo::span
