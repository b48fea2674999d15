/*
 * Checks the cutting of periods into windows and the naming of hours. The Windows helper drains an
 * iterator into "start/end" strings, so that a whole tiling can be compared with a literal list.
 */
#include "internal/usage/time/time.h"

#include <gtest/gtest.h>

namespace qo::usage::time {
namespace {

gofmt::Time T(std::string_view s) {
  auto t = gofmt::ParseRFC3339(s);
  EXPECT_TRUE(t) << s;
  return t ? *t : gofmt::Time{};
}

std::vector<std::string> Windows(std::string_view start, std::string_view end, std::chrono::hours w) {
  std::vector<std::string> out;
  auto it = NewWindowIterator(T(start), T(end), w);
  // A failure becomes the only entry, so expected errors are compared in the same way as expected
  // windows.
  if (!it) return {"error: " + it.error().Message()};
  while (it->More()) {
    auto r = it->Next();
    if (!r) return {"error: " + r.error().Message()};
    out.push_back(gofmt::FormatRFC3339(r->Start) + "/" + gofmt::FormatRFC3339(r->End));
  }
  // One call past the end must fail, which is checked for every range that the helper walks.
  auto done = it->Next();
  EXPECT_FALSE(done);
  if (!done) {
    EXPECT_EQ(done.error().Message(), "iterator is done");
  }
  return out;
}

TEST(WindowIteratorTest, CutsRangesIntoWholeHourWindows) {
  // Both ends are cut down to the hour, but the one-hour minimum is tested on the uncut times:
  // 01:30 passes and 01:29 fails.
  EXPECT_EQ(Windows("2024-01-01T00:30:00Z", "2024-01-01T01:30:00Z", std::chrono::hours(1)),
            std::vector<std::string>{"2024-01-01T00:00:00Z/2024-01-01T01:00:00Z"});
  EXPECT_EQ(Windows("2024-01-01T00:30:00Z", "2024-01-01T01:29:00Z", std::chrono::hours(1)),
            std::vector<std::string>{"error: time range must be at least 1h"});
  // Ten hours in steps of three leave a last window of one hour, ending at the range's end.
  EXPECT_EQ(Windows("2024-01-01T00:00:00Z", "2024-01-01T10:00:00Z", std::chrono::hours(3)),
            (std::vector<std::string>{"2024-01-01T00:00:00Z/2024-01-01T03:00:00Z",
                                      "2024-01-01T03:00:00Z/2024-01-01T06:00:00Z",
                                      "2024-01-01T06:00:00Z/2024-01-01T09:00:00Z",
                                      "2024-01-01T09:00:00Z/2024-01-01T10:00:00Z"}));
  auto month = Windows("2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z", std::chrono::hours(1));
  // January has 31 * 24 = 744 hours.
  ASSERT_EQ(month.size(), 744u);
  EXPECT_EQ(month.back(), "2024-01-31T23:00:00Z/2024-02-01T00:00:00Z");
  auto short_window = NewWindowIterator(T("2024-01-01T00:00:00Z"), T("2024-01-02T00:00:00Z"), std::chrono::minutes(59));
  ASSERT_FALSE(short_window);
  EXPECT_EQ(short_window.error().Message(), "window must be 1h or greater");
}

TEST(HourPrefixTest, NamesTheUTCDateAndHour) {
  EXPECT_EQ(HourPrefix("acme", T("2024-01-31T07:59:59Z")), "account=acme/date=2024-01-31/hour=07/");
  // The slash in the account stays as it is. The time lies before 1970, where rounding toward zero
  // would give the wrong hour.
  EXPECT_EQ(HourPrefix("a/b", T("1969-12-31T23:00:00Z")), "account=a/b/date=1969-12-31/hour=23/");
  // In UTC this is 23:00 on the day before.
  EXPECT_EQ(FormatDateUTC(T("2024-02-01T01:00:00+02:00")), "2024-01-31");
}

}  // namespace
}  // namespace qo::usage::time
