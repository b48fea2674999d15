/*
 * Checks the formatting, quoting and unquoting functions against exact expected strings, mostly
 * through tables of cases. Each table is walked by one loop that compares with EXPECT_EQ, so a
 * failing case does not stop the ones after it. Errors in a format are checked as ordinary output,
 * since Sprintf reports them in its text, while Unquote reports bad input as nullopt.
 */
#include "lib/template/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qo::lib_template {
namespace {

// Wraps the elements as a list value, so that a table row can nest a list among plain arguments.
Value List(std::vector<Value> v) { return Value(ValueList(std::move(v))); }

// Argument indexes are the least obvious rows. In "%[2]*[1]d|" with 12 and 5, the second operand
// is the width and the first the value, giving three spaces and 12. An index also moves the
// position: after "%[2]s" the next plain "%s" wants a third operand and reports MISSING. "%[1]d"
// with two operands prints just 1, with no EXTRA report.
TEST(FormatTest, Sprintf) {
  struct Case {
    const char* format;
    std::vector<Value> args;
    const char* want;
  };
  // The smallest int64 is written as a subtraction because its magnitude does not fit a signed
  // 64-bit literal. It guards the sign handling, where negating the value would overflow.
  const Case cases[] = {
      // strings
      {"%s|%v|%q", {"a\"b", "x", "a\"b\n"}, "a\"b|x|\"a\\\"b\\n\""},
      {"%10s|%-10s|%.2s", {"abc", "abc", "abcdef"}, "       abc|abc       |ab"},
      {"%5.1s|%05s", {"héllo", "ab"}, "    h|000ab"},
      {"%x|%X|% x|%#x", {"hi", "hi", "hi", "hi"}, "6869|6869|68 69|0x6869"},
      {"%q|%+q|%#q", {"é\x01", "é", "a`b"}, "\"é\\x01\"|\"\\u00e9\"|\"a`b\""},
      {"%#q", {"ab"}, "`ab`"},
      {"%q", {"\xff"}, "\"\\xff\""},
      // integers
      {"%d|%5d|%-5d|%05d", {42, 42, 42, -42}, "42|   42|42   |-0042"},
      {"%+d|% d|%x|%X|%#x|%o|%#o|%O|%b", {5, 5, 255, 255, 255, 8, 8, 8, 5}, "+5| 5|ff|FF|0xff|10|010|0o10|101"},
      {"%c|%q|%U|%#U", {65, 65, 0x1F600, 65}, "A|'A'|U+1F600|U+0041 'A'"},
      {"%.3d|%.0d|%8.3d", {7, 0, -7}, "007||    -007"},
      {"%v", {Value(static_cast<int64_t>(-9223372036854775807 - 1))}, "-9223372036854775808"},
      // floats
      {"%v|%v|%v|%v", {1.5, 1e6, 123456.0, 1e-5}, "1.5|1e+06|123456|1e-05"},
      {"%v|%v", {1e21, 0.1 + 0.2}, "1e+21|0.30000000000000004"},
      {"%f|%.2f|%5.2f|%-8.3f|%08.3f", {3.14159, 3.14159, 3.14159, 3.14159, -3.14159},
       "3.141590|3.14| 3.14|3.142   |-003.142"},
      {"%e|%E|%.2e", {1234.5678, 1234.5678, 1234.5678}, "1.234568e+03|1.234568E+03|1.23e+03"},
      {"%g|%g|%.3g|%G", {100000.0, 1234567.0, 1234567.0, 1e-7}, "100000|1.234567e+06|1.23e+06|1E-07"},
      {"%+.1f|% .1f", {2.0, 2.0}, "+2.0| 2.0"},
      {"%x|%X|%.2x|%x", {1.0, 3.0, 1.0 / 3, 1024.0}, "0x1p+00|0X1.8P+01|0x1.55p-02|0x1p+10"},
      {"%v|%v|%v", {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), NAN},
       "+Inf|-Inf|NaN"},
      {"%5.1f|%v", {-0.0, -0.0}, " -0.0|-0"},
      // booleans and nil
      {"%t|%v|%5t", {true, false, true}, "true|false| true"},
      {"%v|%d|%s", {Value::Nil(), Value::Nil(), Value::Nil()}, "<nil>|%!d(<nil>)|%!s(<nil>)"},
      // containers
      {"%v", {List({1, "a", Value::Nil(), 2.5})}, "[1 a <nil> 2.5]"},
      {"%d", {List({1, 2})}, "[1 2]"},
      {"%q", {List({"a", "b"})}, "[\"a\" \"b\"]"},
      {"%v", {Value(ValueMap{{"b", 2}, {"a", List({1})}})}, "map[a:[1] b:2]"},
      {"%#v", {Value(ValueMap{{"a", 1}, {"b", "x"}})}, "map[string]interface {}{\"a\":1, \"b\":\"x\"}"},
      {"%#v|%#v", {List({1, "x"}), "s"}, "[]interface {}{1, \"x\"}|\"s\""},
      {"%d", {List({"x"})}, "[%!d(string=x)]"},
      {"%T|%T|%T|%T|%T", {1, 1.5, "s", List({}), Value(ValueMap{})},
       "int|float64|string|[]interface {}|map[string]interface {}"},
      // errors
      {"%d", {"x"}, "%!d(string=x)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%f", {5}, "%!f(int=5)"},
      {"%d %d", {1}, "1 %!d(MISSING)"},
      {"%d", {1, "a", Value::Nil()}, "1%!(EXTRA string=a, <nil>)"},
      {"%", {}, "%!(NOVERB)"},
      {"%z", {1}, "%!z(int=1)"},
      {"%5d", {"x"}, "%!d(string=    x)"},
      {"100%%", {}, "100%"},
      // width and precision from arguments, argument indexes
      {"%*d|%-*d|%.*f", {5, 1, 3, 2, 2, 3.14159}, "    1|2  |3.14"},
      {"%*d", {"x", 1}, "%!(BADWIDTH)1"},
      {"%[2]d %[1]d", {1, 2}, "2 1"},
      {"%[3]d", {1, 2}, "%!d(BADINDEX)"},
      {"%[1]d %d", {1, 2}, "1 2"},
      {"%[2]*[1]d|", {12, 5}, "   12|"},
      {"%[3]2d", {1, 2, 3}, "%!d(BADINDEX)"},
      {"%[2]s %[2]s %s", {"a", "b"}, "b b %!s(MISSING)"},
      {"%[1]d", {1, 2}, "1"},
  };
  for (const auto& c : cases) {
    // Adds the format string to any failure message, since all rows share one assertion.
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Sprintf(c.format, c.args), c.want);
  }
}

TEST(FormatTest, SprintAndSprintln) {
  // The order matters: it puts numbers side by side, strings side by side, and a number after a
  // string. Sprint puts a space only between two non-strings, so "y" and 3 join but 3 and nil do
  // not.
  std::vector<Value> a = {1, 2, "x", "y", 3, Value::Nil(), List({1})};
  EXPECT_EQ(Sprint(a), "1 2xy3 <nil> [1]");
  EXPECT_EQ(Sprintln(a), "1 2 x y 3 <nil> [1]\n");
  // No operands must give an empty string, with no stray separator.
  EXPECT_EQ(Sprint({}), "");
}

TEST(FormatTest, QuoteAndUnquote) {
  EXPECT_EQ(Quote("a\tb\"\\\a\x7f\u00a0😀"), "\"a\\tb\\\"\\\\\\a\\x7f\\u00a0😀\"");
  EXPECT_EQ(Quote("é😀", true), "\"\\u00e9\\U0001f600\"");
  EXPECT_EQ(QuoteRune('\''), "'\\''");

  struct Case {
    const char* in;
    // An optional keeps a rejected input distinct from one that unquotes to an empty string.
    std::optional<std::string> want;
  };
  // Each quote style has its own rules. Backquoted text keeps its backslashes but loses carriage
  // returns, and a quote may be escaped only inside its own kind, so \' fails within double
  // quotes. A lone surrogate, a missing closing quote, two characters in single quotes and a raw
  // newline in double quotes fail too.
  const Case cases[] = {
      {R"("a\tb")", "a\tb"},
      {R"("\x41\101\u00e9\U0001F600")", "AAé😀"},
      {"`a\\n\r`", "a\\n"},
      {R"('a')", "a"},
      {R"("\'")", std::nullopt},
      {R"('\"')", std::nullopt},
      {R"("\q")", std::nullopt},
      {R"("\uD800")", std::nullopt},
      {R"("abc)", std::nullopt},
      {R"('ab')", std::nullopt},
      {"\"a\nb\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Unquote(c.in), c.want);
  }
}

}  // namespace
}  // namespace qo::lib_template
