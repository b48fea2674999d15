/*
 * Pins the text of Sprintf, Sprint, Sprintln and GoErrorf to what Go's fmt prints, for correct
 * calls and for mistaken ones. The larger tests build a table whose rows call the formatter while
 * the array is being initialised, and one loop then compares result and expected text. A failing
 * row therefore shows the two strings but not the format that produced them. The GoErrorf tests
 * also inspect the kind and causes of the returned error, because two errors with equal text can
 * differ in what they wrap.
 */
#include "lib/gofmt/sprintf.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>

#include <gtest/gtest.h>

namespace qo::gofmt {
namespace {

TEST(Sprintf, MessagesWithGoVerbs) {
  EXPECT_EQ(Sprintf("function %d: name %q is already used by function %d", 1, "fn-a", 0),
            R"(function 1: name "fn-a" is already used by function 0)");
  EXPECT_EQ(Sprintf("schemas.languages[%d]: %q is not a supported schema language; set it to one of %v", 1, "yaml",
                    std::vector<std::string>{"go", "json", "kcl", "python"}),
            R"(schemas.languages[1]: "yaml" is not a supported schema language; set it to one of [go json kcl python])");
  // A doubled percent sign prints one and uses up no operand, so the std::string still belongs to
  // %s.
  EXPECT_EQ(Sprintf("100%% of %s", std::string("it")), "100% of it");
  EXPECT_EQ(Sprintf("no verbs"), "no verbs");
}

TEST(Sprintf, Integers) {
  // The sign counts towards the width and zeros go after it, so %05d of -42 is -0042. A minus flag
  // cancels zero padding, which is why %-05d of 7 ends in spaces. Precision 0 with value 0 prints
  // nothing, hence the two adjacent bars in "007|   007||". A negative star width, as in the last
  // row, means left-justified in its absolute value.
  const std::pair<std::string, std::string> cases[] = {
      {Sprintf("%d|%v", -42, int64_t{7}), "-42|7"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%-05d|", 7), "7    |"},
      {Sprintf("%+d|%+v|% d", 5, 5, 5), "+5|5| 5"},
      {Sprintf("%.3d|%6.3d|%.0d|", 7, 7, 0), "007|   007||"},
      {Sprintf("%x|%#x|%X|%#X", 255, 255, 255, 255), "ff|0xff|FF|0XFF"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%o|%#o|%O|%b|%#b", 8, 8, 8, 5, 5), "10|010|0o10|101|0b101"},
      {Sprintf("%c|%q|%+q|%U|%#U", 65, 'A', 0x263a, 0x1F600, 0x263a), "A|'A'|'\\u263a'|U+1F600|U+263A '\u263a'"},
      {Sprintf("%q", '\n'), R"('\n')"},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%*d|%-*d|%*d|", 5, 42, 5, 42, -5, 42), "   42|42   |42   |"},
  };
  // EXPECT_EQ does not stop the loop, so a single run reports all the wrong rows.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Sprintf, Floats) {
  // %g and %v switch to an exponent between 100000 and 1e6. The 0.1f operand has to be formatted
  // as a float, since its value widened to double would print many more digits. Infinity ignores
  // the zero flag, so %05f pads +Inf with a space. 1.96875 is 1.f8 in hexadecimal, and rounding it
  // to one digit carries into the exponent, which gives 0x1.0p+01.
  const std::pair<std::string, std::string> cases[] = {
      {Sprintf("%f|%.2f|%8.3f|%-8.3f|", 3.14159, 3.14159, 3.14159, 3.14159), "3.141590|3.14|   3.142|3.142   |"},
      {Sprintf("%08.3f|%+.1f|% .1f", -3.14159, 2.0, 2.0), "-003.142|+2.0| 2.0"},
      {Sprintf("%e|%E|%.2e", 1234.5678, 1234.5678, 1234.5678), "1.234568e+03|1.234568E+03|1.23e+03"},
      {Sprintf("%g|%v|%G|%.3g", 1e6, 1e6, 1e-7, 1234.0), "1e+06|1e+06|1E-07|1.23e+03"},
      {Sprintf("%v|%v|%v", 0.5, 100000.0, 0.1f), "0.5|100000|0.1"},
      {Sprintf("%f|%+f|%f|%5.1f|%05f", std::nan(""), HUGE_VAL, -HUGE_VAL, std::nan(""), HUGE_VAL),
       "NaN|+Inf|-Inf|  NaN| +Inf"},
      {Sprintf("%.*f", 2, 3.14159), "3.14"},
      {Sprintf("%F", 1.5), "1.500000"},
      {Sprintf("%x|%X|%.1x|%b", 12.0, 12.0, 1.96875, 1.0), "0x1.8p+03|0X1.8P+03|0x1.0p+01|4503599627370496p-52"},
      {Sprintf("%#.0f|%#g|%#.3g|%#g|%#e", 3.0, 1.0, 2.5, 1e-7, 2.0), "3.|1.00000|2.50|1.00000e-07|2.000000e+00"},
      {Sprintf("%#x|%#.0e", 1.0, 5.0), "0x1.0000p+00|5.e+00"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Sprintf, Strings) {
  const std::pair<std::string, std::string> cases[] = {
      {Sprintf("%10s|%-10s|", "abc", "abc"), "       abc|abc       |"},
      {Sprintf("%.2s|%5.1s|%5s", "h\u00e9llo", "h\u00e9llo", "\u263a"), "h\u00e9|    h|    \u263a"},
      {Sprintf("%x|% x|%#x|%# x|%X", "hi", "hi", "hi", "hi", "hi"), "6869|68 69|0x6869|0x68 0x69|6869"},
      {Sprintf("%q|%+q|%#q|%#q", "a\"b", "\u00e9", "abc", "a`b"), "\"a\\\"b\"|\"\\u00e9\"|`abc`|\"a`b\""},
      {Sprintf("%8q|%-8q|", "a", "a"), "     \"a\"|\"a\"     |"},
      {Sprintf("%.3q", "abcdef"), "\"abc\""},
      {Sprintf("%#v|%v", "x", "x"), "\"x\"|x"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Sprintf, CompositesAndTypes) {
  // The keys are given as b, a to show that the output follows the map's key order, not the order
  // of insertion.
  const std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  const auto doc = nlohmann::json::parse(R"({"b": [1, "x", null], "a": null, "c": 1.5})");
  // A verb is applied to the elements of a container, so %d on the map reports its string keys as
  // mistakes and still prints the int values. A null differs by position: at the top level %d
  // gives %!d(<nil>), while inside a list it prints a plain <nil>.
  const std::pair<std::string, std::string> cases[] = {
      {Sprintf("%v|%d", m, m), "map[a:1 b:2]|map[%!d(string=a):1 %!d(string=b):2]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), R"(["a" "b"])"},
      {Sprintf("%03d", std::vector<int>{1, 2}), "[001 002]"},
      {Sprintf("%v", doc), "map[a:<nil> b:[1 x <nil>] c:1.5]"},
      {Sprintf("%d", nlohmann::json::parse("[1, null]")), "[1 <nil>]"},
      {Sprintf("%v|%d|%s", nlohmann::json(), nlohmann::json(), std::optional<int>()), "<nil>|%!d(<nil>)|%!s(<nil>)"},
      {Sprintf("%T|%T|%T|%T|%T", "x", 5, int64_t{5}, 1.5, 0.5f), "string|int|int64|float64|float32"},
      {Sprintf("%T|%T|%T|%T", std::vector<std::string>{}, m, doc, nlohmann::json()),
       "[]string|map[string]int|map[string]interface {}|<nil>"},
      {Sprintf("%v|%t|%d", true, false, true), "true|false|%!d(bool=true)"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Sprintf, MistakesPrintAsGoDoes) {
  // A verb that does not fit yields %!verb(type=value), and formatting carries on after it. A bad
  // star operand is used up all the same: in the last row "x" is taken as the width and reported,
  // then 42 is printed without one. Leftover operands are collected in one EXTRA note at the end.
  const std::pair<std::string, std::string> cases[] = {
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%z", 5), "%!z(int=5)"},
      {Sprintf("%s and %s", "a"), "a and %!s(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("%d %s", 1, "a", true, 2.5), "1 a%!(EXTRA bool=true, float64=2.5)"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
      {Sprintf("%*d", "x", 42), "%!(BADWIDTH)42"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Expected values printed by Go's fmt: testdata/sprintf_go.go holds the same
// cases (go run lib/gofmt/testdata/sprintf_go.go prints them).
TEST(Sprintf, MatchesGoOnWidthsPrecisionsAndBytes) {
  using Bytes = std::vector<uint8_t>;
  // Flags apply inside a mistake report, so %05s of true becomes 0true. A star width of 10000000
  // is refused with BADWIDTH and the operand still prints, whereas an oversized number written in
  // the format ends the formatting with NOVERB and leaves 42 as an extra. Width 1000000 is still
  // accepted. Bytes count as text for %s, %q, %x and %X, but as a list of numbers for %v, %d, %o
  // and %t.
  const std::pair<std::string, std::string> cases[] = {
      // Width, precision and flags inside a wrong verb's report.
      {Sprintf("%5d", "foo"), "%!d(string=  foo)"},
      {Sprintf("%-5d|", "foo"), "%!d(string=foo  )|"},
      {Sprintf("%.1d", "foo"), "%!d(string=f)"},
      {Sprintf("%+d", 1.5), "%!d(float64=+1.5)"},
      {Sprintf("%.2d", 3.14159), "%!d(float64=3.1)"},
      {Sprintf("%6t", 7), "%!t(int=     7)"},
      {Sprintf("%05s", true), "%!s(bool=0true)"},
      {Sprintf("%3d", std::vector<std::string>{"a", "b"}), "[%!d(string=  a) %!d(string=  b)]"},
      // Widths and precisions from uint operands.
      {Sprintf("%*d", 4u, 42), "  42"},
      {Sprintf("%*d", uint64_t{4}, 42), "  42"},
      {Sprintf("%.*f", uint8_t{2}, 3.14159), "3.14"},
      {Sprintf("%*d", uint64_t{1} << 63, 42), "%!(BADWIDTH)42"},
      {Sprintf("%*d", int64_t{10000000}, 42), "%!(BADWIDTH)42"},
      {Sprintf("%*d", "4", 42), "%!(BADWIDTH)42"},
      {Sprintf("%-*d|", 3u, 42), "42 |"},
      {Sprintf("%*d|", -1000001, 42), "%!(BADWIDTH)42|"},
      {Sprintf("%0*d|", -3, 42), "42 |"},
      // Negative and bad precisions.
      {Sprintf("%.*d", -1, 42), "%!(BADPREC)42"},
      {Sprintf("%.*s|", -1, "abc"), "%!(BADPREC)abc|"},
      {Sprintf("%.*d", 10000001, 42), "%!(BADPREC)42"},
      {Sprintf("%.*d", "x", 42), "%!(BADPREC)42"},
      // Width and precision numbers too long to be used end the format.
      {Sprintf("%2147483648d", 42), "%!(NOVERB)%!(EXTRA int=42)"},
      {Sprintf("%-2147483648d", 42), "%!(NOVERB)%!(EXTRA int=42)"},
      {Sprintf("%.2147483648d", 42), "%!(NOVERB)%!(EXTRA int=42)"},
      {Sprintf("%100000000d|tail", 42), "%!(NOVERB)%!(EXTRA int=42)"},
      {Sprintf("%.100000000d|tail", 42), "%!(NOVERB)%!(EXTRA int=42)"},
      {Sprintf("%1000000d|"), "%!d(MISSING)|"},
      // []byte operands.
      {Sprintf("%s", Bytes{'h', 'e', 'l', 'l', 'o'}), "hello"},
      {Sprintf("%q", Bytes{'a', '"', 'b', '\n'}), "\"a\\\"b\\n\""},
      {Sprintf("%x", Bytes{'h', 'i'}), "6869"},
      {Sprintf("%X", Bytes{0xab, 0x01}), "AB01"},
      {Sprintf("% x", Bytes{'h', 'i'}), "68 69"},
      {Sprintf("%#x", Bytes{'h', 'i'}), "0x6869"},
      {Sprintf("%v", Bytes{'h', 'i'}), "[104 105]"},
      {Sprintf("%d", Bytes{'h', 'i'}), "[104 105]"},
      {Sprintf("%o", Bytes{'h', 'i'}), "[150 151]"},
      {Sprintf("%8s|", Bytes{'a', 'b', 'c'}), "     abc|"},
      {Sprintf("%.2s", Bytes{'a', 'b', 'c'}), "ab"},
      {Sprintf("%T", Bytes{'a', 'b', 'c'}), "[]uint8"},
      {Sprintf("%t", Bytes{'a'}), "[%!t(uint8=97)]"},
      {Sprintf("%s", Bytes{}), ""},
      {Sprintf("%x", Bytes{}), ""},
      {Sprintf("%s %s", Bytes{'a'}), "a %!s(MISSING)"},
      {Sprintf("%s", "a", Bytes{'b'}), "a%!(EXTRA []uint8=[98])"},
      {Sprintf("%s", std::vector<std::byte>{std::byte{'o'}, std::byte{'k'}}), "ok"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Argument indexes as Go's fmt reads them (texts from go1.x's fmt.Sprintf):
// an index picks the operand of the verb, width or precision after it, and
// the next unindexed verb takes the operand after that; an index leaves
// extra operands unreported.
TEST(Sprintf, ArgumentIndexesMatchGo) {
  // Named fields take the place of the pairs used above; got is filled by the formatter during
  // initialisation.
  struct Case {
    std::string got, want;
  };
  // In %[2]*[1]d the width 5 comes from the second operand and the value 12 from the first. An
  // index has to stand directly before its verb or star, so digits after it, as in %[3]2d, make it
  // a BADINDEX. After %[2]s the next plain %s wants operand 3, which is missing here. Operand 2 of
  // %[1]d goes unreported because an index was used.
  const Case cases[] = {
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[3]d", 1, 2), "%!d(BADINDEX)"},
      {Sprintf("%[1]d %d", 1, 2), "1 2"},
      {Sprintf("%[2]*[1]d|", 12, 5), "   12|"},
      {Sprintf("%[1]*.[2]*[3]f|", 8, 2, 3.14159), "    3.14|"},
      {Sprintf("%[3]2d", 1, 2, 3), "%!d(BADINDEX)"},
      {Sprintf("%[3].2d", 1, 2, 3), "%!d(BADINDEX)"},
      {Sprintf("%[0]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[x]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[-1]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[1]", 1), "%!(NOVERB)"},
      {Sprintf("%[1]d", 1, 2), "1"},
      {Sprintf("%d %d %[1]q", 'a', 'b'), "97 98 'a'"},
      {Sprintf("%[2]s %[2]s %s", "a", "b"), "b b %!s(MISSING)"},
      {Sprintf("%[1]v %[1]T", 2.5), "2.5 float64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  const Error inner = New("inner");
  // The wrapped error is the second operand although its verb comes first, so the cause has to be
  // found through the index and not by counting verbs.
  const Error e = GoErrorf("outer: %[2]w (%[1]d)", 7, inner);
  EXPECT_EQ(e.Message(), "outer: inner (7)");
  EXPECT_TRUE(Is(e, inner));
}

TEST(Sprintf, DurationsPrintTheirText) {
  using namespace std::chrono;
  // The operands have four different chrono types, yet they print as one Go duration type. %d
  // gives the count in nanoseconds, so one second is 1000000000.
  EXPECT_EQ(Sprintf("%v|%s|%q|%d", seconds(90), milliseconds(500), minutes(2), seconds(1)),
            "1m30s|500ms|\"2m0s\"|1000000000");
  // A width pads the duration's text, and a verb that does not fit reports that text under the Go
  // type name.
  EXPECT_EQ(Sprintf("%T|%8v|%t", seconds(1), seconds(1), seconds(1)), "time.Duration|      1s|%!t(time.Duration=1s)");
  EXPECT_EQ(Sprintf("%v", std::vector<Duration>{seconds(1), hours(1)}), "[1s 1h0m0s]");
}

TEST(Sprint, SpacesOnlyBetweenNonStrings) {
  // Sprint puts a space between two neighbours only when neither is a string: 1 and 2 are
  // separated, while 2 and "c" are not.
  EXPECT_EQ(Sprint("a", "b", 1, 2, "c", 3.5, true), "ab1 2c3.5 true");
  EXPECT_EQ(Sprint(), "");
  // An Error is not a string operand, so it is separated from the 7 after it.
  EXPECT_EQ(Sprint(New("boom"), 7), "boom 7");
  // Sprintln differs from Sprint in separating strings too and in ending with a newline.
  EXPECT_EQ(Sprintln("a", "b", 1, std::vector<int>{1, 2}), "a b 1 [1 2]\n");
  EXPECT_EQ(Sprintln(), "\n");
}

TEST(Sprintf, Errors) {
  const Error err = New("boom \"x\"");
  // %q quotes the error's message, which escapes the quotes already in it.
  EXPECT_EQ(Sprintf("failed: %v|%s|%q", err, err, err), R"(failed: boom "x"|boom "x"|"boom \"x\"")");
}

TEST(GoErrorf, WrapsWithW) {
  const Error base = New("boom");
  const Error one = GoErrorf("failed to read project file %q: %w", "a.yaml", base);
  EXPECT_EQ(one.Message(), R"(failed to read project file "a.yaml": boom)");
  // Kinds are compared by address, because it is the constant itself that identifies a kind.
  EXPECT_EQ(&one.Kind(), &kWrapError);
  EXPECT_TRUE(Is(one, base));
  // This has to be an ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(one.Unwrap().has_value());
  EXPECT_TRUE(one.Unwrap()->SameAs(base));

  const Error other = New("bang");
  // A second %w changes the kind to kWrapErrors, and Is then has to search both causes.
  const Error two = GoErrorf("%w, then %w", base, other);
  EXPECT_EQ(two.Message(), "boom, then bang");
  EXPECT_EQ(&two.Kind(), &kWrapErrors);
  EXPECT_TRUE(Is(two, base));
  EXPECT_TRUE(Is(two, other));

  // %v copies the text of the error and records no cause, so Is finds nothing although the message
  // reads the same.
  const Error plain = GoErrorf("count %d: %v", 3, base);
  EXPECT_EQ(plain.Message(), "count 3: boom");
  EXPECT_EQ(&plain.Kind(), &kPlainError);
  EXPECT_FALSE(Is(plain, base));

  // %w of something that is not an error is a mistake, not a cause.
  const Error bad = GoErrorf("x %w", 5);
  EXPECT_EQ(bad.Message(), "x %!w(int=5)");
  EXPECT_TRUE(bad.Causes().empty());
}

}  // namespace
}  // namespace qo::gofmt
