/*
 * Does the hour arithmetic of billing periods on Unix seconds, rounding down throughout so that
 * times before 1970 work too; NewWindowIterator checks and cuts the period, and More and Next then
 * walk it.
 */
#include "internal/usage/time/time.h"

#include <fmt/format.h>

namespace qo::usage::time {

namespace {

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division rounds toward zero, so a negative, inexact quotient is lowered by one: -3600 /
  // 86400 gives 0 and becomes -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string FormatDateUTC(const gofmt::Time& t) { return gofmt::FormatLayout(t.UTC(), "2006-01-02"); }

std::string HourPrefix(std::string_view account, const gofmt::Time& hour) {
  // The hour is taken in the time's own zone; callers pass UTC times.
  int64_t local = hour.unix_seconds + hour.offset;
  // Hours since 1970 less those of the whole days: at -3600 seconds this is -1 + 24 = 23.
  int64_t h = FloorDiv(local, 3600) - FloorDiv(local, 86400) * 24;
  return fmt::format("account={}/date={}/hour={:02d}/", account, FormatDateUTC(hour), h);
}

gofmt::Time TruncateHour(const gofmt::Time& t) {
  gofmt::Time out = t;
  out.unix_seconds = FloorDiv(t.unix_seconds, 3600) * 3600;
  out.nanos = 0;
  return out;
}

bool WindowIterator::More() const { return cursor_.Add(step_).Before(end_); }

Result<Range> WindowIterator::Next() {
  if (!More()) return Fail("iterator is done");
  cursor_ = cursor_.Add(step_);
  gofmt::Time stop = cursor_.Add(step_);
  if (end_.Before(stop)) stop = end_;
  return Range{cursor_, stop};
}

Result<WindowIterator> NewWindowIterator(const gofmt::Time& start, const gofmt::Time& end,
                                         std::chrono::nanoseconds window) {
  if (window < std::chrono::hours(1)) return Fail("window must be 1h or greater");
  if (end.Before(start.Add(std::chrono::hours(1)))) return Fail("time range must be at least 1h");
  WindowIterator it;
  // Part hours of the window are dropped, so 90 minutes step by one hour.
  it.step_ = std::chrono::duration_cast<std::chrono::hours>(window);
  it.end_ = TruncateHour(end);
  // Starts one step early because Next advances before it reads. At least one window is left after
  // the cut: 00:30 to 01:30 becomes 00:00 to 01:00.
  it.cursor_ = TruncateHour(start).Add(-it.step_);
  return it;
}

}  // namespace qo::usage::time
