/*
 * Checks RFC 3339 parsing and printing, the Time value and layout formatting against fixed texts
 * and numbers. Two tables drive the parser, one with inputs it must accept and one with exact
 * error texts, and a third runs layouts over a single time. The other tests get their Time values
 * mostly by parsing, so a broken parser also shows up as failures in arithmetic and formatting.
 * Only the local zone test changes process state, and it undoes its setting at the end.
 */
#include "lib/gofmt/time.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "testing/matchers/matchers.h"

namespace qo::gofmt {
namespace {

// One accepted input with the fields it must give. unix_seconds is the UTC instant, with the
// offset already taken out: 15:04:05-07:00 is 25200 seconds later than 15:04:05Z, so 1136214245
// becomes 1136239445.
struct ParseCase {
  std::string in;
  int64_t unix_seconds;
  // Counts forward from unix_seconds, also before 1970: 23:59:59.999 on the last day of 1969 is
  // second -1 plus 999000000.
  int32_t nanos;
  // Seconds east of UTC, so -07:00 is -25200.
  int32_t offset;
  std::string rfc3339;  // how it prints back
  // Keeps the fraction without trailing zeros: ",25" prints as ".25", and an all-zero fraction
  // disappears.
  std::string nano;
};

TEST(RFC3339, ParsesAndPrints) {
  // The last row crosses a date line: 00:30 on 1 March at +01:00 is 23:30 UTC on 29 February 2000.
  const ParseCase cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"2006-01-02T15:04:05Z", 1136214245, 0, 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05-07:00", 1136239445, 0, -25200, "2006-01-02T15:04:05-07:00",
       "2006-01-02T15:04:05-07:00"},
      {"2024-02-29T23:59:59+05:30", 1709231399, 0, 19800, "2024-02-29T23:59:59+05:30", "2024-02-29T23:59:59+05:30"},
      {"2024-05-01T10:00:00.5Z", 1714557600, 500000000, 0, "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5Z"},
      {"2024-05-01T10:00:00.123456789Z", 1714557600, 123456789, 0, "2024-05-01T10:00:00Z",
       "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T10:00:00.000000000Z", 1714557600, 0, 0, "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      // Digits past nanoseconds are dropped, not rounded.
      {"2024-05-01T10:00:00.1234567899Z", 1714557600, 123456789, 0, "2024-05-01T10:00:00Z",
       "2024-05-01T10:00:00.123456789Z"},
      // Go also reads a comma before the fraction and a one-digit hour.
      {"2024-05-01T10:00:00,25Z", 1714557600, 250000000, 0, "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.25Z"},
      {"2024-05-01T9:00:00Z", 1714554000, 0, 0, "2024-05-01T09:00:00Z", "2024-05-01T09:00:00Z"},
      // A zero offset prints as Z.
      {"2024-05-01T10:00:00+00:00", 1714557600, 0, 0, "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00-00:00", 1714557600, 0, 0, "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"1969-12-31T23:59:59.999Z", -1, 999000000, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
      {"2000-03-01T00:30:00+01:00", 951867000, 0, 3600, "2000-03-01T00:30:00+01:00", "2000-03-01T00:30:00+01:00"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    // Must stop the test on failure, as the lines below dereference t. The streamed text is
    // evaluated only then, so error() is not called on a good result.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->unix_seconds, c.unix_seconds) << c.in;
    EXPECT_EQ(t->nanos, c.nanos) << c.in;
    EXPECT_EQ(t->offset, c.offset) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.rfc3339) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.nano) << c.in;
    // The nano parser has to accept the same inputs, with or without a fraction, and give an equal
    // Time.
    auto n = ParseRFC3339Nano(c.in);
    ASSERT_TRUE(n.has_value()) << c.in;
    EXPECT_EQ(*n, *t);
  }
}

TEST(RFC3339, Errors) {
  // The quotes are part of the constant because the messages show the layout quoted.
  constexpr std::string_view L = R"("2006-01-02T15:04:05Z07:00")";
  // Two shapes of message are expected. A syntax mismatch names the layout, the input left at the
  // point of failure and the element wanted there: "2006-1-02..." stops at "1-02..." while looking
  // for "01". A well-formed field with a bad value, or text after the end, gives just the input
  // and the reason. The last row feeds a real newline, while its raw string expects the four
  // characters \x0a.
  const std::pair<std::string, std::string> cases[] = {
      {"", std::string(R"(parsing time "" as )") + std::string(L) + R"(: cannot parse "" as "2006")"},
      {"x", std::string(R"(parsing time "x" as )") + std::string(L) + R"(: cannot parse "x" as "2006")"},
      {"2006-01-02 15:04:05Z",
       std::string(R"(parsing time "2006-01-02 15:04:05Z" as )") + std::string(L) +
           R"(: cannot parse " 15:04:05Z" as "T")"},
      {"2006-1-02T15:04:05Z",
       std::string(R"(parsing time "2006-1-02T15:04:05Z" as )") + std::string(L) +
           R"(: cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02T15:04Z",
       std::string(R"(parsing time "2006-01-02T15:04Z" as )") + std::string(L) + R"(: cannot parse "Z" as ":")"},
      {"2006-01-02T15:04:05",
       std::string(R"(parsing time "2006-01-02T15:04:05" as )") + std::string(L) +
           R"(: cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05z",
       std::string(R"(parsing time "2006-01-02T15:04:05z" as )") + std::string(L) +
           R"(: cannot parse "z" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       std::string(R"(parsing time "2006-01-02T15:04:05+0700" as )") + std::string(L) +
           R"(: cannot parse "+0700" as "Z07:00")"},
      {"2006-01-02t15:04:05Z",
       std::string(R"(parsing time "2006-01-02t15:04:05Z" as )") + std::string(L) +
           R"(: cannot parse "t15:04:05Z" as "T")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-00-02T15:04:05Z", R"(parsing time "2006-00-02T15:04:05Z": month out of range)"},
      {"2006-01-32T15:04:05Z", R"(parsing time "2006-01-32T15:04:05Z": day out of range)"},
      {"2006-02-29T15:04:05Z", R"(parsing time "2006-02-29T15:04:05Z": day out of range)"},
      {"2006-04-31T15:04:05Z", R"(parsing time "2006-04-31T15:04:05Z": day out of range)"},
      {"2006-01-00T15:04:05Z", R"(parsing time "2006-01-00T15:04:05Z": day out of range)"},
      {"2006-01-02T24:04:05Z", R"(parsing time "2006-01-02T24:04:05Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+25:00", R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05Z\n", R"(parsing time "2006-01-02T15:04:05Z\x0a": extra text: "\x0a")"},
  };
  for (const auto& [in, msg] : cases) {
    auto r = ParseRFC3339(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().Message(), msg);
    // Kinds are told apart by address, so the error must refer to the kTimeParseError object
    // itself.
    EXPECT_EQ(&r.error().Kind(), &kTimeParseError);
  }
  // The nano parser quotes its own layout, with the nines, in the same kind of message.
  EXPECT_THAT(
      ParseRFC3339Nano("x"),
      HasErrorMessage(R"(parsing time "x" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "x" as "2006")"));
}

TEST(RFC3339, TimePoints) {
  using namespace std::chrono;
  // The quarter second shows which printer drops the fraction and which keeps it.
  const system_clock::time_point tp = system_clock::time_point(seconds(1714557600) + milliseconds(250));
  EXPECT_EQ(FormatRFC3339(tp), "2024-05-01T10:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(tp), "2024-05-01T10:00:00.25Z");
  // 12:00 at +02:00 is 10:00 UTC, the same instant as tp, so both comparisons below must hold
  // despite the offset.
  auto t = ParseRFC3339("2024-05-01T12:00:00.25+02:00").value();
  EXPECT_EQ(t.ToTimePoint(), tp);
  EXPECT_TRUE(t.Equal(Time::FromTimePoint(tp)));
  // UTC() moves the clock reading from 12:00 to 10:00 and leaves the instant alone.
  EXPECT_EQ(FormatRFC3339Nano(t.UTC()), "2024-05-01T10:00:00.25Z");
  // Before the epoch the fraction still counts forward from the second.
  const auto before = Time::FromTimePoint(system_clock::time_point(-milliseconds(1)));
  // Minus one millisecond splits into -1 s and +999000000 ns: the seconds round down, not toward
  // zero, which keeps nanos from going negative.
  EXPECT_EQ(before.unix_seconds, -1);
  EXPECT_EQ(before.nanos, 999000000);
  // Years the clock cannot hold saturate.
  EXPECT_THAT(ParseRFC3339("9999-01-01T00:00:00Z"),
              IsOkAndHolds(testing::Property(&Time::ToTimePoint, system_clock::time_point::max())));
  // Relies on a clock with fine ticks: 64-bit nanoseconds reach about 292 years either side of
  // 1970, whereas microseconds would reach year 1 and nothing would saturate.
  EXPECT_THAT(ParseRFC3339("0001-01-01T00:00:00Z"),
              IsOkAndHolds(testing::Property(&Time::ToTimePoint, system_clock::time_point::min())));
}

TEST(Time, Zero) {
  EXPECT_EQ(FormatRFC3339(Time::Zero()), "0001-01-01T00:00:00Z");
  EXPECT_THAT(ParseRFC3339("0001-01-01T00:00:00Z"), IsOkAndHolds(testing::Property(&Time::IsZero, true)));
  // 02:00 at +02:00 is midnight UTC, so IsZero goes by the instant and not by the clock reading.
  EXPECT_THAT(ParseRFC3339("0001-01-01T02:00:00+02:00"), IsOkAndHolds(testing::Property(&Time::IsZero, true)));
  EXPECT_THAT(ParseRFC3339("0001-01-01T00:00:00.1Z"), IsOkAndHolds(testing::Property(&Time::IsZero, false)));
  // A default-made Time is the zero time of year 1, which differs from one whose fields are all
  // set to 0.
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_FALSE((Time{0, 0, 0, {}}.IsZero()));  // the Unix epoch
}

TEST(Time, Arithmetic) {
  using namespace std::chrono;
  const Time created = ParseRFC3339("2024-05-01T10:00:00Z").value();
  // 13:05:10.5 at +02:00 is 11:05:10.5 UTC, two days after created's date: 48 h plus 1 h 5 min
  // 10.5 s gives the 49 h expected below.
  const Time now = ParseRFC3339Nano("2024-05-03T13:05:10.5+02:00").value();
  EXPECT_EQ(now.Sub(created), hours(49) + minutes(5) + milliseconds(10500));
  EXPECT_EQ(created.Sub(now), -(hours(49) + minutes(5) + milliseconds(10500)));
  EXPECT_TRUE(created.Before(now));
  EXPECT_FALSE(now.Before(created));
  // Going below a whole second borrows from the seconds, leaving 999 ms in the one before.
  EXPECT_EQ(FormatRFC3339Nano(created.Add(milliseconds(-1))), "2024-05-01T09:59:59.999Z");
  // 0.5 s plus 0.6 s carries into the seconds, 10 to 11, and the result keeps the +02:00 offset.
  EXPECT_EQ(FormatRFC3339Nano(now.Add(milliseconds(600))), "2024-05-03T13:05:11.1+02:00");
  // Differences beyond the Duration range saturate.
  const Time far = ParseRFC3339("9999-01-01T00:00:00Z").value();
  // Almost 8000 years do not fit in 64-bit nanoseconds; the sign of the difference picks the end
  // of the range.
  EXPECT_EQ(far.Sub(created), nanoseconds::max());
  EXPECT_EQ(created.Sub(far), nanoseconds::min());
}

// Layouts are written as the reference time itself would print, so formatting that time gives most
// of them back unchanged.
TEST(FormatLayout, ReferenceTime) {
  Time ref = ParseRFC3339("2006-01-02T15:04:05-07:00").value();
  // The input carries only a numeric offset, so the name that the MST element prints has to be set
  // by hand.
  ref.zone = "MST";
  // Rows that change show the special cases: "__2" pads the day of the year to three places,
  // "_2006" is an underscore and a year, Z07 prints the offset when it is not zero, and ".999"
  // vanishes for a zero fraction, leaving two spaces.
  const std::pair<std::string_view, std::string> cases[] = {
      {kLayoutANSIC, "Mon Jan  2 15:04:05 2006"},
      {kLayoutUnixDate, "Mon Jan  2 15:04:05 MST 2006"},
      {kLayoutRFC1123, "Mon, 02 Jan 2006 15:04:05 MST"},
      {kLayoutRFC1123Z, "Mon, 02 Jan 2006 15:04:05 -0700"},
      {kLayoutKitchen, "3:04PM"},
      {kLayoutRFC3339, "2006-01-02T15:04:05-07:00"},
      {kLayoutDateTime, "2006-01-02 15:04:05"},
      {kLayoutDateOnly, "2006-01-02"},
      {kLayoutTimeOnly, "15:04:05"},
      {"2006/01/02 15:04:05", "2006/01/02 15:04:05"},
      {"January 2, 2006 Monday", "January 2, 2006 Monday"},
      {"06 1 2 3 4 5 pm PM", "06 1 2 3 4 5 pm PM"},
      {"002 __2 _2006", "002   2 _2006"},
      {"-07 -0700 -07:00 -070000 -07:00:00", "-07 -0700 -07:00 -070000 -07:00:00"},
      {"Z07 Z0700 Z07:00", "-07 -0700 -07:00"},
      // Words that merely start like an element stay as they are.
      {"Janx Monx", "Janx Monx"},
      {".000 .999 .0x .00a", ".000  .0x .00a"},
  };
  for (const auto& [layout, want] : cases) EXPECT_EQ(FormatLayout(ref, layout), want) << layout;
}

TEST(FormatLayout, FractionsZonesAndDays) {
  Time t = ParseRFC3339("2024-12-31T09:08:07.123456789Z").value();
  // Zeros ask for a fixed number of digits and nines for at most that many. Extra digits are cut,
  // ten zeros still give nine digits, and a comma stays a comma.
  EXPECT_EQ(FormatLayout(t, ".000 .999 ,000 .9 .0000000000 .999999999"), ".123 .123 ,123 .1 .123456789 .123456789");
  // At offset zero Z07:00 prints "Z" but -07:00 prints "+00:00". 31 December is day 366 because
  // 2024 is a leap year.
  EXPECT_EQ(FormatLayout(t, "Z07:00 -07:00 MST 002 Monday 3PM 03pm"), "Z +00:00 UTC 366 Tuesday 9AM 09am");
  // Takes away exactly the .123456789, so ".000" prints zeros while ".999" drops its point too.
  EXPECT_EQ(FormatLayout(t.Add(std::chrono::milliseconds(-123) - std::chrono::nanoseconds(456789)),
                         "15:04:05.000|05.999"),
            "09:08:07.000|07");
  const Time plus2 = ParseRFC3339("2024-05-01T12:00:00.25+02:00").value();
  // With no zone name to print, the offset appears a second time in its place.
  EXPECT_EQ(String(plus2), "2024-05-01 12:00:00.25 +0200 +0200");
  EXPECT_EQ(String(plus2.UTC()), "2024-05-01 10:00:00.25 +0000 UTC");
  const Time neg = ParseRFC3339("1969-12-31T23:00:00-05:30").value();
  // In UTC this is already Thursday, 04:30 on 1 January 1970; the weekday must follow the local
  // clock.
  EXPECT_EQ(FormatLayout(neg, "Mon Z0700 Z070000"), "Wed -0530 -053000");
}

TEST(FormatLayout, LocalZone) {
  // POSIX zone strings count hours west of UTC, so "XST-3" lies three hours east. The C library
  // takes up the new value at tzset.
  setenv("TZ", "XST-3", 1);
  tzset();
  const Time t = Local(ParseRFC3339("2024-05-01T10:00:00Z").value());
  EXPECT_EQ(t.offset, 3 * 3600);
  EXPECT_EQ(t.zone, "XST");
  EXPECT_EQ(String(t), "2024-05-01 13:00:00 +0300 XST");
  EXPECT_EQ(FormatRFC3339(t), "2024-05-01T13:00:00+03:00");
  // Later tests in this process must not run in XST. The checks above are EXPECTs, so a failed one
  // still gets here.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace qo::gofmt
