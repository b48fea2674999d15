// Hours of usage: the half-open time range, the window iterator that cuts a
// billing period into windows, and the object-name prefix of one hour.
//
//   auto it = QO_TRY(NewWindowIterator(start, end, std::chrono::hours(1)));
//   while (it.More()) {
//     Range w = QO_TRY(it.Next());
//     std::string prefix = HourPrefix(account, w.Start);  // "account=a/date=2024-01-31/hour=07/"
//   }
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/gofmt/time.h"

namespace qo::usage::time {

// Start and every instant before End. JSON keys "start" and "end".
struct Range {
  gofmt::Time Start;
  gofmt::Time End;
  bool operator==(const Range&) const = default;
};

// "2024-01-31": the date of `t` in UTC.
std::string FormatDateUTC(const gofmt::Time& t);

// "account=%s/date=%s/hour=%02d/": the prefix of the usage objects of the
// hour that starts at `hour` (a UTC time), the account as given.
std::string HourPrefix(std::string_view account, const gofmt::Time& hour);

// `t` cut down to a whole hour (of UTC, as of every zone with a whole-hour
// offset).
gofmt::Time TruncateHour(const gofmt::Time& t);

// Consecutive windows of a whole number of hours that tile the hour-cut
// range from its start; the last may be shorter.
class WindowIterator {
 public:
  // Whether another window follows; once false it stays false.
  bool More() const;
  // The next window; "iterator is done" after the last.
  Result<Range> Next();

 private:
  friend Result<WindowIterator> NewWindowIterator(const gofmt::Time&, const gofmt::Time&,
                                                  std::chrono::nanoseconds);
  gofmt::Time cursor_;
  std::chrono::hours step_{1};
  gofmt::Time end_;
};

// Fails with "window must be 1h or greater" for a window under an hour and
// "time range must be at least 1h" when `end` lies before `start` plus one
// hour (compared before cutting to hours).
Result<WindowIterator> NewWindowIterator(const gofmt::Time& start, const gofmt::Time& end,
                                         std::chrono::nanoseconds window);

}  // namespace qo::usage::time
