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
// A default Time is Go's zero time, 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unix_seconds = kZeroUnixSeconds;  // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;                        // 0..999999999
  int32_t offset = 0;                       // seconds east of UTC, for display
  std::string zone;                         // zone abbreviation for display ("CET"); may be empty

  // Go's zero time, 0001-01-01T00:00:00Z: what an unset time reads as.
  static Time Zero() { return Time{}; }
  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }

  // The same instant displayed in UTC.
  Time UTC() const { return Time{unix_seconds, nanos, 0, {}}; }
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

// The same instant with the offset and zone abbreviation of the process's
// local time zone (the TZ environment variable, else the system's).
Time Local(const Time& t);
// The current time in the local time zone.
Time LocalNow();

// Go's predefined layouts.
inline constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kLayoutRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kLayoutDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kLayoutDateOnly = "2006-01-02";
inline constexpr std::string_view kLayoutTimeOnly = "15:04:05";
inline constexpr std::string_view kLayoutKitchen = "3:04PM";
inline constexpr std::string_view kLayoutANSIC = "Mon Jan _2 15:04:05 2006";
inline constexpr std::string_view kLayoutUnixDate = "Mon Jan _2 15:04:05 MST 2006";
inline constexpr std::string_view kLayoutRFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
inline constexpr std::string_view kLayoutRFC1123Z = "Mon, 02 Jan 2006 15:04:05 -0700";
// Go's Time.String layout.
inline constexpr std::string_view kLayoutString = "2006-01-02 15:04:05.999999999 -0700 MST";

// Go's Time.Format: the layout's reference-time elements (2006 06 01 1 Jan
// January 02 2 _2 002 __2 15 03 3 04 4 05 5 PM pm Mon Monday MST -0700
// -07:00 -07 -070000 -07:00:00, the Z forms, and .000/.999/,000/,999
// fractions) are replaced by `t`'s values in its own offset; other text is
// copied. MST prints the zone abbreviation, "UTC" for an unnamed zero offset,
// or "+0200" for other unnamed offsets.
std::string FormatLayout(const Time& t, std::string_view layout);

// Go's Time.String (without the monotonic clock reading):
// "2024-05-01 12:00:00.25 +0200 CEST".
std::string String(const Time& t);

// Reads an RFC 3339 timestamp the way Go's time.Parse(time.RFC3339, s) does:
// "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.123+02:00" (a fraction of any
// length is accepted; digits past nanoseconds are dropped). Errors follow
// Go's texts, e.g. `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot
// parse "x" as "2006"` or `parsing time "2024-13-01T00:00:00Z": month out of
// range`.
Result<Time> ParseRFC3339(std::string_view s);
// The same, with the RFC3339Nano layout named in errors.
Result<Time> ParseRFC3339Nano(std::string_view s);

// Go's time.ParseInLocation(layout, value, time.Local): the layout's
// reference-time elements (those FormatLayout writes) read from `value`.
// A value without zone information is read in the local zone; "MST"-style
// names other than "UTC", the local zone's and "GMT+N" read as offset 0
// under that name. Errors follow Go's texts, as ParseRFC3339's do.
Result<Time> ParseLayout(std::string_view layout, std::string_view value);

// "2006-01-02T15:04:05Z07:00": seconds only; "Z" for a zero offset.
std::string FormatRFC3339(const Time& t);
// "2006-01-02T15:04:05.999999999Z07:00": the fraction without trailing
// zeros, and without the point when it is zero.
std::string FormatRFC3339Nano(const Time& t);

// The same for a clock time point, written in UTC.
std::string FormatRFC3339(std::chrono::system_clock::time_point tp);
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point tp);

}  // namespace qo::gofmt
