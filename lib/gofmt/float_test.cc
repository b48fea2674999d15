/*
 * Pins down FormatFloat and ParseFloat with tables of exact strings, then ties them together. The
 * table tests fix the spelling for shortest, fixed-precision, hexadecimal and binary output, and
 * for accepted and rejected input. Two further tests look for disagreement instead of listing
 * answers: one parses shortest output back and wants the same double, the other compares random
 * values with snprintf. Comparisons of values are exact, without a tolerance, because a result one
 * bit away is a failure here.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <limits>

#include <gtest/gtest.h>

#include "lib/gofmt/strconv.h"

namespace qo::gofmt {
namespace {

// One row of the decimal tables. A `prec` of -1 asks for the fewest digits that still identify the
// value; zero or more is a digit count whose meaning depends on `fmt`.
struct FormatCase {
  double f;
  char fmt;
  int prec;
  std::string out;
};

TEST(FormatFloat, ShortestForms) {
  const FormatCase cases[] = {
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {1, 'g', -1, "1"},
      {-2.5, 'g', -1, "-2.5"},
      {0.1, 'g', -1, "0.1"},
      {0.1 + 0.2, 'g', -1, "0.30000000000000004"},
      {100000, 'g', -1, "100000"},
      {123456, 'g', -1, "123456"},
      // The exponent form takes over from a million and below 1e-4.
      {1e6, 'g', -1, "1e+06"},
      {1234567, 'g', -1, "1.234567e+06"},
      {1e21, 'g', -1, "1e+21"},
      {1e100, 'g', -1, "1e+100"},
      {0.0001, 'g', -1, "0.0001"},
      {0.00001, 'g', -1, "1e-05"},
      {1.5e-7, 'g', -1, "1.5e-07"},
      {1e-7, 'G', -1, "1E-07"},
      {5e-324, 'g', -1, "5e-324"},
      {std::numeric_limits<double>::max(), 'g', -1, "1.7976931348623157e+308"},
      {1234.5678, 'e', -1, "1.2345678e+03"},
      {0, 'e', -1, "0e+00"},
      {1.5, 'E', -1, "1.5E+00"},
      {1e21, 'f', -1, "1000000000000000000000"},
      {0.000001, 'f', -1, "0.000001"},
      {123.456, 'f', -1, "123.456"},
      {0, 'f', -1, "0"},
  };
  for (const auto& c : cases) {
    // The streamed inputs name the failing row, which the expected string alone may not do: "0"
    // stands in the table for both 'g' and 'f'.
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec), c.out) << c.f << " " << c.fmt << " " << c.prec;
  }
}

// For 'e' and 'f' the precision counts digits after the point, for 'g' significant digits.
// Rounding can carry into the exponent: 9.999 with two digits becomes 10.00 and is written
// 1.00e+01. A 'g' precision of 0 acts as 1, so 123 gives 1e+02.
TEST(FormatFloat, FixedPrecision) {
  const FormatCase cases[] = {
      {3.14159, 'f', 2, "3.14"},
      {2.5, 'f', 0, "2"},  // ties go to even
      {3.5, 'f', 0, "4"},
      {-1.005, 'f', 2, "-1.00"},  // 1.005 is just below 1.005 in binary
      {0, 'f', 3, "0.000"},
      {-1e-10, 'f', 3, "-0.000"},
      {1e20, 'f', 1, "100000000000000000000.0"},
      {1234.5678, 'e', 2, "1.23e+03"},
      {9.999, 'e', 2, "1.00e+01"},
      {0, 'e', 2, "0.00e+00"},
      {1, 'e', 0, "1e+00"},
      {1, 'e', 20, "1.00000000000000000000e+00"},
      {123456, 'g', 4, "1.235e+05"},
      {100, 'g', 4, "100"},
      {1.5, 'g', 4, "1.5"},
      {0.0001234, 'g', 2, "0.00012"},
      {1e-5, 'g', 3, "1e-05"},
      {123, 'g', 0, "1e+02"},
      {0, 'g', 3, "0"},
      {0.1, 'g', 20, "0.10000000000000000555"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec), c.out) << c.f << " " << c.fmt << " " << c.prec;
  }
}

// Infinities and NaN ignore the precision, and positive infinity keeps its plus sign. An unknown
// format letter comes back as a percent sign and that letter.
TEST(FormatFloat, SpecialValuesAndSizes) {
  EXPECT_EQ(FormatFloat(std::nan(""), 'g', -1), "NaN");
  EXPECT_EQ(FormatFloat(HUGE_VAL, 'f', 2), "+Inf");
  EXPECT_EQ(FormatFloat(-HUGE_VAL, 'e', -1), "-Inf");
  EXPECT_EQ(FormatFloat(1, 'z', -1), "%z");
  // A float's shortest form uses the float's own precision.
  EXPECT_EQ(FormatFloat(static_cast<float>(0.1), 'g', -1, 32), "0.1");
  // Widening the float to double keeps its rounding error, so at 64 bits more digits are needed to
  // identify it.
  EXPECT_EQ(FormatFloat(static_cast<float>(0.1), 'g', -1, 64), "0.10000000149011612");
  EXPECT_EQ(FormatFloat(16777216.0f, 'g', -1, 32), "1.6777216e+07");
}

TEST(FormatFloat, ShortestReadsBack) {
  // The samples include the smallest subnormal (5e-324) and the smallest normal double
  // (2.2250738585072014e-308), where the spacing of doubles makes shortest digits hard to get
  // right.
  const double samples[] = {0.1, 1.0 / 3, 2.0 / 3, 1e23, 123456789.123, 5e-324, 2.2250738585072014e-308, 1e-7};
  for (double f : samples) {
    for (char fmt : {'g', 'e', 'f'}) {
      std::string s = FormatFloat(f, fmt, -1);
      auto back = ParseFloat(s);
      ASSERT_TRUE(back.has_value()) << s;
      EXPECT_EQ(*back, f) << s;
    }
  }
}

// With a precision, Go's %e, %f and %g print what C's exact printf prints.
TEST(FormatFloat, FixedPrecisionAgreesWithExactPrintf) {
  // A constant seed lets a failing run be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double f;
    // Random bit patterns reach the whole exponent range, which a uniform distribution over values
    // would hardly do.
    std::memcpy(&f, &bits, sizeof f);
    // Infinities and NaN are skipped because printf spells them differently, for instance "inf"
    // against "+Inf".
    if (!std::isfinite(f)) continue;
    // Even rounds use a whole number from -1000000 to 999999 scaled by a power of two from -40 to
    // 39. Such values have short binary fractions, so exact ties in rounding turn up far more
    // often than with random bits.
    if (i % 2 == 0) f = std::ldexp(static_cast<double>(rng() % 2000000) - 1e6, static_cast<int>(rng() % 80) - 40);
    const int prec = static_cast<int>(rng() % 25);
    // The longest text is 'f' of a value near the double maximum: 309 digits, a sign, a point and
    // up to 24 decimals, well within the buffer.
    char buf[2048];
    for (char fmt : {'e', 'f', 'g'}) {
      // Builds "%.*e" and its siblings; the star takes the precision from the int argument.
      const char spec[] = {'%', '.', '*', fmt, '\0'};
      std::snprintf(buf, sizeof buf, spec, prec, f);
      ASSERT_EQ(FormatFloat(f, fmt, prec), buf) << f << " " << fmt << " " << prec;
    }
  }
}

struct ParseCase {
  std::string in;
  double value;
};

// 'x' writes a hexadecimal mantissa with a binary exponent, and 'b' an integer mantissa times a
// power of two: 1 is 4503599627370496 (2^52) times 2^-52. At 32 bits the mantissa of 1 is 2^23
// instead.
TEST(FormatFloat, BinaryAndHexForms) {
  struct Case {
    double f;
    char fmt;
    int prec;
    int bits;
    std::string out;
  };
  const Case cases[] = {
      {1, 'x', -1, 64, "0x1p+00"},
      {12, 'x', -1, 64, "0x1.8p+03"},
      {12, 'X', -1, 64, "0X1.8P+03"},
      {-0.1, 'x', -1, 64, "-0x1.999999999999ap-04"},
      {0, 'x', -1, 64, "0x0p+00"},
      {5e-324, 'x', -1, 64, "0x1p-1074"},
      {0x1p100, 'x', -1, 64, "0x1p+100"},
      {1, 'x', 3, 64, "0x1.000p+00"},
      // Rounding to the precision is half to even and may carry into the
      // exponent.
      {1.5, 'x', 0, 64, "0x1p+01"},
      {2.5, 'x', 0, 64, "0x1p+01"},
      {1.96875, 'x', 0, 64, "0x1p+01"},
      {1.96875, 'x', 1, 64, "0x1.0p+01"},
      {0.1, 'x', -1, 32, "0x1.99999ap-04"},
      {1, 'b', -1, 64, "4503599627370496p-52"},
      {-2, 'b', -1, 64, "-4503599627370496p-51"},
      {0, 'b', -1, 64, "0p-1074"},
      {1, 'b', -1, 32, "8388608p-23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec, c.bits), c.out);
  }
}

// Underscores between digits are accepted, hexadecimal input carries a 'p' exponent, and a value
// too small for a double yields zero, not an error.
TEST(ParseFloat, Values) {
  const ParseCase cases[] = {
      {"1.5", 1.5},         {"-2", -2},          {"+3", 3},           {"1e3", 1000},     {"1E+3", 1000},
      {"1e-3", 0.001},      {".5", 0.5},         {"5.", 5},           {"0x1p-2", 0.25},  {"0x1.8p1", 3},
      {"0X.8P1", 1},        {"-0x10p0", -16},    {"1_000.5", 1000.5}, {"0x_1p0", 1},     {"1e-400", 0},
      {"007", 7},           {"0.30000000000000004", 0.30000000000000004},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
  };
  for (const auto& c : cases) {
    auto r = ParseFloat(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.value) << c.in;
  }
  // Negative zero compares equal to zero, so only the sign bit can show that the sign survived.
  EXPECT_TRUE(std::signbit(ParseFloat("-0").value()));
}

TEST(ParseFloat, SpecialNames) {
  for (const char* s : {"inf", "Inf", "+INF", "infinity", "+Infinity"}) EXPECT_EQ(ParseFloat(s).value(), HUGE_VAL) << s;
  for (const char* s : {"-inf", "-Infinity"}) EXPECT_EQ(ParseFloat(s).value(), -HUGE_VAL) << s;
  // NaN is unequal to itself, hence isnan in place of EXPECT_EQ.
  for (const char* s : {"nan", "NaN", "NAN"}) EXPECT_TRUE(std::isnan(ParseFloat(s).value())) << s;
}

TEST(ParseFloat, Errors) {
  const std::string syntax[] = {"",   ".",   "e5",  "1e",    "1e+", "0x1",  "0x1p", "1.2.3", " 1", "1 ",
                                "1_", "_1",  "1__0", "+nan", "-nan", "infin", "0x",  "1p3",  "abc", "--1"};
  for (const auto& s : syntax) {
    auto r = ParseFloat(s);
    // `*r` is evaluated only if the assertion fails, which is when a value exists to print.
    ASSERT_FALSE(r.has_value()) << s << " gave " << *r;
    EXPECT_EQ(r.error().Message(), "strconv.ParseFloat: parsing " + Quote(s) + ": invalid syntax");
    EXPECT_TRUE(Is(r.error(), ErrSyntax()));
  }
  // Overflow is told apart from bad syntax by the wrapped error; 1.8e308 lies just above the
  // largest double.
  for (const char* s : {"1e400", "-1e400", "1.8e308"}) {
    auto r = ParseFloat(s);
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_EQ(r.error().Message(), fmt::format("strconv.ParseFloat: parsing \"{}\": value out of range", s));
    EXPECT_TRUE(Is(r.error(), ErrRange()));
  }
}

// With size 32 the text is rounded to float precision but returned as a double, so expected values
// are widened floats. The limit is where rounding would pass the largest float: 3.4028234e38 still
// rounds to it, 3.4028236e38 does not.
TEST(ParseFloat, FloatSize) {
  EXPECT_EQ(ParseFloat("0.1", 32).value(), static_cast<double>(0.1f));
  EXPECT_EQ(ParseFloat("3.4028234e38", 32).value(), static_cast<double>(std::numeric_limits<float>::max()));
  EXPECT_TRUE(Is(ParseFloat("3.4028236e38", 32).error(), ErrRange()));
  EXPECT_TRUE(Is(ParseFloat("1e39", 32).error(), ErrRange()));
}

}  // namespace
}  // namespace qo::gofmt
