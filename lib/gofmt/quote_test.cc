/*
 * Checks Go-style quoting and unquoting against tables of exact expected text. Quote and
 * QuoteToASCII run over one shared table, Unquote over one table of literals it must accept and
 * one it must reject, and a round-trip test then joins the two directions. Smaller tests cover
 * rune literals, printability, back-quoting and bytewise quoting. The tests share no state, so
 * they can run in any order.
 */
#include "lib/gofmt/quote.h"

#include <gtest/gtest.h>

namespace qo::gofmt {
namespace {

// One input with both expected literals, outer quotes included. The two differ only where a
// printable non-ASCII rune stays as it is in quoted but is escaped in ascii.
struct QuoteCase {
  std::string in;
  std::string quoted;
  std::string ascii;
};

// The raw strings use parentheses as delimiters, so R"("")" is just the two quote characters. The
// input with a NUL is built with an explicit length of 4, because a plain C string would end at
// the first byte.
TEST(Quote, MatchesGo) {
  const QuoteCase cases[] = {
      {"", R"("")", R"("")"},
      {"hello", R"("hello")", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"'single'", R"("'single'")", R"("'single'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")", R"("\x00\x01\x1f\x7f")"},
      {"caf\u00e9", "\"caf\u00e9\"", R"("caf\u00e9")"},
      {"\u263a", "\"\u263a\"", R"("\u263a")"},
      {"\U0001F600", "\"\U0001F600\"", R"("\U0001f600")"},
      // Non-printable runes: no-break space, soft hyphen (format), line
      // separator, byte-order mark, a private-use rune, an unassigned rune.
      {"\u00a0", R"("\u00a0")", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")", R"("\u00ad")"},
      {"\u2028", R"("\u2028")", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")", R"("\ufeff")"},
      {"\U000F0000", R"("\U000f0000")", R"("\U000f0000")"},
      {"\U000E0080", R"("\U000e0080")", R"("\U000e0080")"},
      {"\u0085", R"("\u0085")", R"("\u0085")"},
      // Invalid UTF-8: each bad byte alone.
      {"\xff", R"("\xff")", R"("\xff")"},
      {"a\xc3(b", R"("a\xc3(b")", R"("a\xc3(b")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")", R"("\xc0\xaf")"},              // overlong
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"("\xf4\x90\x80\x80")"},
      {"\xe2\x98", R"("\xe2\x98")", R"("\xe2\x98")"},  // truncated
      // A well-formed U+FFFD is printable.
      {"\ufffd", "\"\ufffd\"", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << c.quoted;
    EXPECT_EQ(QuoteToASCII(c.in), c.ascii) << c.ascii;
  }
}

// Only the delimiter in use is escaped: the single quote gets a backslash here, the double quote
// does not.
TEST(Quote, RuneLiterals) {
  EXPECT_EQ(QuoteRune('a'), "'a'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), "'\"'");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0x263a), "'\u263a'");
  EXPECT_EQ(QuoteRune(0xD800), "'\ufffd'");
  EXPECT_EQ(QuoteRune(0x110000), "'\ufffd'");
}

TEST(Quote, IsPrint) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_FALSE(IsPrint(0x7f));
  EXPECT_FALSE(IsPrint('\t'));
  EXPECT_TRUE(IsPrint(0x0301));  // combining mark
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_FALSE(IsPrint(0x110000));
}

// A complete literal, delimiters included, and the bytes it must read back as.
struct UnquoteCase {
  std::string in;
  std::string out;
};

// The spelling of a byte matters: \xff as an escape yields the single byte 0xff, a bare 0xff
// between double quotes becomes U+FFFD, and between back quotes it is kept. \x41 and \101 both
// give A, since octal 101 is 65.
TEST(Unquote, ValidLiterals) {
  const UnquoteCase cases[] = {
      {R"("")", ""},
      {R"("abc")", "abc"},
      {R"("a\"b")", "a\"b"},
      {R"("\a\b\f\n\r\t\v\\")", "\a\b\f\n\r\t\v\\"},
      {R"("\x41\101\u263a\U0001F600")", "AA\u263a\U0001F600"},
      {R"("\xff\377")", "\xff\xff"},
      {R"("'")", "'"},
      {"\"\u263a\"", "\u263a"},
      {"\"\xff\"", "\ufffd"},  // invalid UTF-8 reads as U+FFFD
      {"`raw \\n \"x\"`", "raw \\n \"x\""},
      {"`a\r\nb`", "a\nb"},
      {"`\xff`", "\xff"},
      {"'a'", "a"},
      {R"('\'')", "'"},
      {R"('"')", "\""},
      {R"('\x41')", "A"},
      {R"('\xff')", "\xff"},
      {R"('\u263a')", "\u263a"},
      {"'\u263a'", "\u263a"},
      {"''", ""},
  };
  for (const auto& c : cases) {
    auto got = Unquote(c.in);
    // Stops the test before the next line dereferences a result that holds no value.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

// Among the less obvious cases, \400 is octal for 256 and does not fit a byte, and surrogate
// escapes fail even when they come as a pair.
TEST(Unquote, RejectsMalformedLiterals) {
  const std::string cases[] = {
      "",       "\"",        "\"a",       "\"'",       "b\"",       R"("\")",      R"("\9")",
      R"("\19")", R"("\129")", R"('\')",    R"('\9')",   R"('\19')",  R"('\129')",   "'ab'",
      R"("\x1!")", R"("\U12345678")", R"("\z")", "`",   "`xxx",      "``x\r",       "`\"",
      R"("\'")", R"('\"')",   "\"\n\"",    "\"\\n\n\"", "'\n'",      R"("\udead")", R"("\ud83d\ude4f")",
      R"("\400")", "\"a\"b",   "abc",       "\"a\"\"",
  };
  for (const auto& in : cases) {
    auto got = Unquote(in);
    // The dereference in the message runs only when the assertion fails, which is when a value
    // exists.
    ASSERT_FALSE(got.has_value()) << in << " gave " << *got;
    EXPECT_TRUE(Is(got.error(), ErrSyntax()));
    EXPECT_EQ(got.error().Message(), "invalid syntax");
  }
}

// Invalid bytes survive the round trip because Quote writes them as \xHH, which Unquote turns back
// into single bytes.
TEST(Unquote, ReadsBackQuote) {
  const std::string samples[] = {"", "plain", "tab\tnew\nline", std::string("nul\0x", 5), "\xff\xfe bytes",
                                 "\u00a0\u2028\U0001F600", "quote\"back\\slash"};
  for (const auto& s : samples) {
    EXPECT_EQ(Unquote(Quote(s)).value(), s);
    EXPECT_EQ(Unquote(QuoteToASCII(s)).value(), s);
  }
}

TEST(Quote, CanBackquote) {
  EXPECT_TRUE(CanBackquote("abc\tdef \u263a"));
  EXPECT_FALSE(CanBackquote("a`b"));
  EXPECT_FALSE(CanBackquote("a\nb"));
  EXPECT_FALSE(CanBackquote("\x7f"));
  EXPECT_FALSE(CanBackquote("\xff"));
  EXPECT_FALSE(CanBackquote("\ufeff"));
}

// Works on bytes, not runes: U+00B5 comes out as \xc2\xb5, and a tab as \x09 where Quote would
// write \t.
TEST(Quote, QuoteBytesEscapesEveryNonASCIIByte) {
  EXPECT_EQ(QuoteBytes("1d"), R"("1d")");
  EXPECT_EQ(QuoteBytes("\u00b5x\t\"\\"), R"("\xc2\xb5x\x09\"\\")");
}

}  // namespace
}  // namespace qo::gofmt
