/*
 * Tables of inputs and expected results pin down the duration parser and the three duration
 * formatters. A loop in each table test makes the call and compares exactly, so one wrong
 * nanosecond or character fails the row. The tests share only the two extreme counts and the row
 * type for successful parses, so rows can be added or moved freely. One further test feeds parsed
 * text to FormatDuration, tying the two directions together.
 */
#include "lib/gofmt/duration.h"

#include <gtest/gtest.h>

namespace qo::gofmt {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The negative end reaches one nanosecond further than the positive end, so
// "-9223372036854775808ns" must parse although the same number without its sign must fail.
// Building a positive int64_t and negating it cannot reach kMinNs.
constexpr int64_t kMaxNs = INT64_MAX;
constexpr int64_t kMinNs = INT64_MIN;

struct ParseCase {
  std::string in;
  // Rows may use coarser chrono units, which convert to nanoseconds without loss.
  Duration want;
};

// Several rows guard precision. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the
// whole value must not pass through one. The 0.8301... hour row is about 2988372539827.72 ns and
// expects the fraction of a nanosecond dropped. "10.5s4m" shows that units may come in any order.
TEST(ParseDuration, Values) {
  const ParseCase cases[] = {
      {"0", Duration{0}},
      {"+0", Duration{0}},
      {"-0", Duration{0}},
      {"5s", seconds(5)},
      {"30s", seconds(30)},
      {"1478s", seconds(1478)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"-3s", seconds(-3)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.0s", seconds(1)},
      {"1.00s", seconds(1)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},  // micro sign
      {"12\u03bcs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"500ms", milliseconds(500)},
      {"14s", seconds(14)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"2h", hours(2)},
      {"1.5h", minutes(90)},
      {"1m30s", seconds(90)},
      {"3h30m", minutes(210)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"1h2m3.5s", hours(1) + minutes(2) + milliseconds(3500)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"52763797000ns", nanoseconds(52763797000)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254.740993ms", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", nanoseconds(kMaxNs)},
      {"9223372036854775.807us", nanoseconds(kMaxNs)},
      {"9223372036s854ms775us807ns", nanoseconds(kMaxNs)},
      {"-9223372036854775808ns", nanoseconds(kMinNs)},
      {"-9223372036854775.808us", nanoseconds(kMinNs)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", nanoseconds(2988372539827)},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    // The assertion ends the test on a rejected input, because the next line reads the value. The
    // error text is evaluated only when the assertion fails, which is when an error exists.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

// A missing number makes the whole text invalid, while a number with nothing after it lacks a
// unit. An unknown unit is reported with everything up to the next digit or the end, so "1m 30s"
// names "m " including its space. Range failures also read as invalid: 3000000h is 1.08e19 ns,
// above the limit of about 9.22e18.
TEST(ParseDuration, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"x", R"(time: invalid duration "x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5sec", R"(time: unknown unit "sec" in duration "1.5sec")"},
      {"1m 30s", R"(time: unknown unit "m " in duration "1m 30s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1\u00b5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999999s", R"(time: invalid duration "99999999999999999999999s")"},
  };
  for (const auto& [in, msg] : cases) {
    auto r = ParseDuration(in);
    // Stops before error() is read from a successful result; the parsed count is streamed only in
    // that case.
    ASSERT_FALSE(r.has_value()) << in << " gave " << r->count();
    EXPECT_EQ(r.error().Message(), msg);
  }
}

// Once a larger unit is printed, the smaller ones follow even when zero, as in "1h0m0s". The
// kMinNs row needs care because its magnitude does not fit in a positive int64_t.
TEST(FormatDuration, MatchesGo) {
  const std::pair<Duration, std::string> cases[] = {
      {Duration{0}, "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(2), "2\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(500), "500ms"},
      {microseconds(3300000), "3.3s"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1), "1h0m0s"},
      {hours(2) + seconds(1), "2h0m1s"},
      {hours(72) + minutes(3) + milliseconds(500), "72h3m0.5s"},
      {nanoseconds(kMaxNs), "2562047h47m16.854775807s"},
      {nanoseconds(kMinNs), "-2562047h47m16.854775808s"},
      {nanoseconds(-1), "-1ns"},
      {-seconds(90), "-1m30s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

// Only text already in FormatDuration's own form survives the round trip; "1.5h" would come back
// as "1h30m0s".
TEST(FormatDuration, ReadsBack) {
  for (const char* s : {"1h2m3.5s", "72h3m0.5s", "1.1\u00b5s", "-2562047h47m16.854775808s", "8m0.000000001s"}) {
    EXPECT_EQ(FormatDuration(ParseDuration(s).value()), s);
  }
}

// Rows sit on both sides of the switches in form: 119s against 2m, 9m59s against 10m, 179m against
// 3h, 7h59m against 8h, 47h against 2d, 7d23h against 8d, 729d against 2y and 7y364d against 8y. A
// second unit of zero is left out, and remainders are cut, not rounded. Negative input is cut
// toward zero too, so -1999 ms still reads "0s".
TEST(HumanDuration, KubectlAgeColumn) {
  const std::pair<Duration, std::string> cases[] = {
      {-seconds(3), "<invalid>"},
      {-seconds(2), "<invalid>"},
      {-milliseconds(1999), "0s"},
      {-seconds(1), "0s"},
      {Duration{0}, "0s"},
      {milliseconds(999), "0s"},
      {seconds(1), "1s"},
      {seconds(45), "45s"},
      {seconds(60), "60s"},
      {seconds(119), "119s"},
      {seconds(120), "2m"},
      {seconds(121), "2m1s"},
      {minutes(5) + seconds(10), "5m10s"},
      {minutes(9) + seconds(59), "9m59s"},
      {minutes(10), "10m"},
      {minutes(10) + seconds(30), "10m"},
      {minutes(12), "12m"},
      {minutes(179), "179m"},
      {hours(3), "3h"},
      {hours(2) + minutes(5), "125m"},
      {hours(3) + minutes(5), "3h5m"},
      {hours(7) + minutes(59), "7h59m"},
      {hours(8), "8h"},
      {hours(8) + minutes(59), "8h"},
      {hours(20), "20h"},
      {hours(47), "47h"},
      {hours(48), "2d"},
      {hours(51), "2d3h"},
      {hours(24 * 7 + 23), "7d23h"},
      {hours(24 * 8), "8d"},
      {hours(24 * 30), "30d"},
      {hours(24 * 729), "729d"},
      {hours(24 * 730), "2y"},
      {hours(24 * (365 * 3 + 45)), "3y45d"},
      {hours(24 * (365 * 8 - 1)), "7y364d"},
      {hours(24 * 365 * 8), "8y"},
      {hours(24 * 365 * 10 + 24 * 100), "10y"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(HumanDuration(d), want) << d.count();
}

// The remainder is dropped, never rounded up: 12m59s stays "12m" and 5h59m stays "5h". A year
// counts as 365 days, so 364 days still prints in days.
TEST(ShortHumanDuration, SingleUnit) {
  const std::pair<Duration, std::string> cases[] = {
      {-seconds(2), "<invalid>"},
      {-seconds(1), "0s"},
      {Duration{0}, "0s"},
      {seconds(45), "45s"},
      {seconds(59), "59s"},
      {seconds(60), "1m"},
      {minutes(12) + seconds(59), "12m"},
      {minutes(59), "59m"},
      {hours(5) + minutes(59), "5h"},
      {hours(23), "23h"},
      {hours(24 * 3), "3d"},
      {hours(24 * 364), "364d"},
      {hours(24 * 365), "1y"},
      {hours(24 * 365 * 2 + 24 * 200), "2y"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(ShortHumanDuration(d), want) << d.count();
}

}  // namespace
}  // namespace qo::gofmt
