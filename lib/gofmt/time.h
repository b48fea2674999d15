// RFC 3339 timestamps as Go's time package reads and writes them
// (time.RFC3339 "2006-01-02T15:04:05Z07:00" and time.RFC3339Nano
// "2006-01-02T15:04:05.999999999Z07:00").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace qo::gofmt {

// The kind of timestamp parse errors (Go's *time.ParseError).
inline constexpr ErrorKind kTimeParseError{"*time.ParseError"};

// An instant with the UTC offset it was written in. Years 0..9999 and beyond
// fit (system_clock time points cover only about 1678..2262).
struct Time {
  int64_t unix_seconds = 0;  // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;         // 0..999999999
  int32_t offset = 0;        // seconds east of UTC, for display

  // The same instant displayed in UTC.
  Time UTC() const { return Time{unix_seconds, nanos, 0}; }
  // Same instant, whatever the offsets.
  bool Equal(const Time& o) const { return unix_seconds == o.unix_seconds && nanos == o.nanos; }
  bool operator==(const Time&) const = default;
  bool Before(const Time& o) const {
    return unix_seconds < o.unix_seconds || (unix_seconds == o.unix_seconds && nanos < o.nanos);
  }
  // this - o, saturated at the Duration range as Go's Time.Sub does.
  std::chrono::nanoseconds Sub(const Time& o) const;
  // The instant `d` later (earlier when negative), same offset.
  Time Add(std::chrono::nanoseconds d) const;

  static Time FromTimePoint(std::chrono::system_clock::time_point tp, int32_t offset = 0);
  // Saturates at the clock's range.
  std::chrono::system_clock::time_point ToTimePoint() const;
};

// The current time, in UTC.
Time Now();

// Reads an RFC 3339 timestamp the way Go's time.Parse(time.RFC3339, s) does:
// "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.123+02:00" (a fraction of any
// length is accepted; digits past nanoseconds are dropped). Errors follow
// Go's texts, e.g. `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot
// parse "x" as "2006"` or `parsing time "2024-13-01T00:00:00Z": month out of
// range`.
Result<Time> ParseRFC3339(std::string_view s);
// The same, with the RFC3339Nano layout named in errors.
Result<Time> ParseRFC3339Nano(std::string_view s);

// "2006-01-02T15:04:05Z07:00": seconds only; "Z" for a zero offset.
std::string FormatRFC3339(const Time& t);
// "2006-01-02T15:04:05.999999999Z07:00": the fraction without trailing
// zeros, and without the point when it is zero.
std::string FormatRFC3339Nano(const Time& t);

// The same for a clock time point, written in UTC.
std::string FormatRFC3339(std::chrono::system_clock::time_point tp);
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point tp);

}  // namespace qo::gofmt
