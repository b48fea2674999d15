/*
 * Checks the integer and boolean conversions of strconv.h, both the values and the exact error
 * texts. The tables place inputs on either side of a limit, and the shorter tests look at what the
 * tables leave out: the cause inside an error, unsigned parsing and the function name that Atoi
 * reports. Results are checked for success or failure before their value or error is read.
 */
#include "lib/gofmt/strconv.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "testing/matchers/matchers.h"

namespace qo::gofmt {
namespace {

TEST(FormatInt, Bases) {
  struct Case {
    int64_t i;
    int base;
    std::string out;
  };
  // INT64_MIN is the row that breaks a formatter which negates the signed value first. Base 36 is
  // the largest base, and 35 is its last digit, z.
  const Case cases[] = {
      {0, 10, "0"},
      {-1, 10, "-1"},
      {12345, 10, "12345"},
      {INT64_MAX, 10, "9223372036854775807"},
      {INT64_MIN, 10, "-9223372036854775808"},
      {255, 16, "ff"},
      {-255, 16, "-ff"},
      {5, 2, "101"},
      {INT64_MIN, 2, "-1000000000000000000000000000000000000000000000000000000000000000"},
      {35, 36, "z"},
      {8, 8, "10"},
  };
  // The streamed input and base identify the row, since the compared strings alone would not.
  for (const auto& c : cases) EXPECT_EQ(FormatInt(c.i, c.base), c.out) << c.i << " base " << c.base;
  EXPECT_EQ(FormatUint(UINT64_MAX, 10), "18446744073709551615");
  EXPECT_EQ(FormatUint(UINT64_MAX, 16), "ffffffffffffffff");
  EXPECT_EQ(Itoa(-42), "-42");
  EXPECT_EQ(FormatBool(true), "true");
  EXPECT_EQ(FormatBool(false), "false");
}

TEST(ParseBool, GoAcceptedSet) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(s), true) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(s), false) << s;
  // Near misses: the accepted spellings are matched whole, so mixed case and a leading space are
  // both refused.
  for (const char* s : {"", "yes", "tRUE", "on", " true", "2"}) {
    auto r = ParseBool(s);
    // Stops the test here because the next line reads the error, which a successful result does
    // not have.
    ASSERT_FALSE(r.has_value()) << s;
    // The input can be pasted between plain quotes because none of these strings needs escaping.
    EXPECT_EQ(r.error().Message(), fmt::format("strconv.ParseBool: parsing \"{}\": invalid syntax", s));
  }
}

struct IntCase {
  std::string in;
  int base;
  int bits;
  // Compared only when the text parses; the failing rows hold 0 here.
  int64_t value;
  std::string error;  // empty when the text parses
};

TEST(ParseInt, ValuesAndErrors) {
  // At 8 bits the limits are tested as pairs, 127 with 128 and -128 with -129, as the negative
  // side reaches one further. The same text can change meaning with the base: "0x1F" is a syntax
  // error in base 10 and 31 in base 0. "08" fails in base 0 because its leading zero selects
  // octal, where 8 is not a digit.
  const IntCase cases[] = {
      {"0", 10, 64, 0, ""},
      {"-0", 10, 64, 0, ""},
      {"+12", 10, 64, 12, ""},
      {"-12", 10, 64, -12, ""},
      {"9223372036854775807", 10, 64, INT64_MAX, ""},
      {"-9223372036854775808", 10, 64, INT64_MIN, ""},
      {"9223372036854775808", 10, 64, 0, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 10, 64, 0,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999999", 10, 64, 0,
       R"(strconv.ParseInt: parsing "99999999999999999999999": value out of range)"},
      {"127", 10, 8, 127, ""},
      {"128", 10, 8, 0, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-128", 10, 8, -128, ""},
      {"-129", 10, 8, 0, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"2147483648", 10, 32, 0, R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"", 10, 64, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"x", 10, 64, 0, R"(strconv.ParseInt: parsing "x": invalid syntax)"},
      {"-", 10, 64, 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"1 ", 10, 64, 0, R"(strconv.ParseInt: parsing "1 ": invalid syntax)"},
      {"1_000", 10, 64, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x1F", 10, 64, 0, R"(strconv.ParseInt: parsing "0x1F": invalid syntax)"},
      {"ff", 16, 64, 255, ""},
      {"-FF", 16, 64, -255, ""},
      {"z", 36, 64, 35, ""},
      {"2", 2, 64, 0, R"(strconv.ParseInt: parsing "2": invalid syntax)"},
      // Base 0: the prefix chooses, and underscores may separate digits.
      {"0x1F", 0, 64, 31, ""},
      {"-0X1f", 0, 64, -31, ""},
      {"0b101", 0, 64, 5, ""},
      {"0o17", 0, 64, 15, ""},
      {"017", 0, 64, 15, ""},
      {"0", 0, 64, 0, ""},
      {"1_000", 0, 64, 1000, ""},
      {"0x_1f", 0, 64, 31, ""},
      {"_1", 0, 64, 0, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1__0", 0, 64, 0, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"1_", 0, 64, 0, R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      {"08", 0, 64, 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"0x", 0, 64, 0, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"12", 1, 64, 0, R"(strconv.ParseInt: parsing "12": invalid base 1)"},
      {"-12", 37, 64, 0, R"(strconv.ParseInt: parsing "-12": invalid base 37)"},
      {"12", 10, 65, 0, R"(strconv.ParseInt: parsing "12": invalid bit size 65)"},
      {"12", 10, 0, 12, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.base, c.bits);
    if (c.error.empty()) {
      // The streamed error is evaluated only when the assertion fails, so reading it for a
      // successful row does not happen.
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.value) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().Message(), c.error);
      // The kind is compared by address, separately from the message, since equal text does not
      // prove that NumError built it.
      EXPECT_EQ(&r.error().Kind(), &kNumError);
    }
  }
}

TEST(ParseInt, ErrorsCarryTheirCause) {
  EXPECT_TRUE(Is(ParseInt("x").error(), ErrSyntax()));
  EXPECT_FALSE(Is(ParseInt("x").error(), ErrRange()));
  // Twenty nines exceed both the signed and the unsigned 64-bit range, so the same text serves
  // both parsers.
  EXPECT_TRUE(Is(ParseInt("99999999999999999999").error(), ErrRange()));
  EXPECT_TRUE(Is(ParseUint("99999999999999999999").error(), ErrRange()));
}

TEST(ParseUint, ValuesAndErrors) {
  EXPECT_EQ(ParseUint("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(ParseUint("255", 10, 8).value(), 255u);
  EXPECT_THAT(ParseUint("256", 10, 8), HasErrorMessage(R"(strconv.ParseUint: parsing "256": value out of range)"));
  EXPECT_THAT(ParseUint("18446744073709551616"),
              HasErrorMessage(R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"));
  // ParseUint has no sign handling, so a sign is just a character that is no digit: a syntax
  // error, even for "+1" and not a range error for "-1".
  EXPECT_THAT(ParseUint("-1"), HasErrorMessage(R"(strconv.ParseUint: parsing "-1": invalid syntax)"));
  EXPECT_THAT(ParseUint("+1"), HasErrorMessage(R"(strconv.ParseUint: parsing "+1": invalid syntax)"));
}

TEST(Atoi, NamesItselfInErrors) {
  EXPECT_EQ(Atoi("-77").value(), -77);
  EXPECT_THAT(Atoi("abc"), HasErrorMessage(R"(strconv.Atoi: parsing "abc": invalid syntax)"));
  // Removing the sign leaves nothing to parse, and the message still has to show the "+" that was
  // given.
  EXPECT_THAT(Atoi("+"), HasErrorMessage(R"(strconv.Atoi: parsing "+": invalid syntax)"));
  // This value fits in uint64_t but not in int64_t, so it passes the unsigned parser and is
  // refused by the signed limit.
  EXPECT_THAT(Atoi("12345678901234567890"),
              HasErrorMessage(R"(strconv.Atoi: parsing "12345678901234567890": value out of range)"));
  // The text is quoted the Go way inside the message.
  EXPECT_THAT(Atoi("a\"\n"), HasErrorMessage(R"(strconv.Atoi: parsing "a\"\n": invalid syntax)"));
}

}  // namespace
}  // namespace qo::gofmt
