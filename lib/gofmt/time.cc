/*
 * Converts between instants and text in the way of Go's time package, for the RFC 3339 forms and
 * for free layouts. A Time holds seconds since 1970, nanoseconds and a zone offset; formatting
 * adds the offset and splits the sum into a date and a clock time, while parsing builds the civil
 * time and subtracts the offset. DaysFromCivil and CivilFromDays carry the calendar arithmetic for
 * both directions. Parse and Format are direct code for RFC 3339, whereas FormatLayout and
 * ParseLayout walk a layout token by token and have to recognise the same tokens. A parsed time
 * without a usable zone is read in the machine's local zone.
 */
#include "lib/gofmt/time.h"

#include <ctime>
#include <limits>
#include <optional>
#include <span>

#include "lib/gofmt/quote.h"

namespace qo::gofmt {
namespace {

// Parse uses the layout only to name it in error messages; it follows the same steps for both
// constants and accepts a fraction with either.
constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last in its year.
  y -= m <= 2;
  // Years are grouped in cycles of 400, after which the calendar repeats. The adjustment makes the
  // division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The day within the March-based year. (153 * k + 2) / 5 is the number of days before month k:
  // April is month 1 and gives 155 / 5 = 31, the length of March.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A cycle has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + doe - 719468;
}

// A calendar date with month 1..12 and day 1..31. The year can be zero or negative.
struct Civil {
  int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil. Day 0 becomes 719468, which is cycle 4, year 369 and day 306 of
// the March-based year; that is month 10, day 1, and so 1970-01-01.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out of the day count before dividing, since a plain division by 365 would
  // reach the next year too early.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February move back to the calendar year they belong to.
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month has to be in 1..12, because it indexes the table directly.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Rounds down where C++ division rounds towards zero. One second before 1970 is day -1 and not day
// 0, which keeps the remaining seconds in 0..86399.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Includes the bounds check, so callers may probe one past the end and simply get false.
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// A one- or two-digit number at the start of `s` (exactly two when `fixed`).
std::optional<int> GetNum(std::string_view& s, bool fixed) {
  // On failure the view is left as it was; it moves only past digits that were used.
  if (!IsDigitAt(s, 0)) return std::nullopt;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return std::nullopt;
    int v = s[0] - '0';
    s.remove_prefix(1);
    return v;
  }
  int v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return v;
}

// Nanoseconds from a fraction ".ddd" or ",ddd" of `n` bytes (separator
// included); digits past the ninth are dropped.
int ParseNanoseconds(std::string_view value, size_t n) {
  // Ten bytes are the separator and nine digits, as many as an int of nanoseconds can use.
  if (n > 10) n = 10;
  int ns = 0;
  for (size_t i = 1; i < n; ++i) ns = ns * 10 + (value[i] - '0');
  // Scales a short fraction up to nine digits: ".5" gives 5 and eight multiplications, so
  // 500000000.
  for (size_t i = n; i < 10; ++i) ns *= 10;
  return ns;
}

bool CommaOrPeriod(char c) { return c == '.' || c == ','; }

// The width counts digits and not the sign, so -5 with width 4 becomes -0005. Width 0 means no
// padding.
void AppendInt(std::string& out, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out += '-';
    // Unsigned negation also covers the smallest int64_t.
    u = 0 - u;
  }
  char buf[24];
  int w = sizeof buf;
  do {
    buf[--w] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int pad = width - (static_cast<int>(sizeof buf) - w); pad > 0; --pad) out += '0';
  out.append(buf + w, buf + sizeof buf);
}

std::string Format(const Time& t, bool nano) {
  // With the offset added, the rest can split the value as if it were UTC.
  const int64_t local = t.unix_seconds + t.offset;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secs = local - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  std::string out;
  out.reserve(36);
  AppendInt(out, c.year, 4);
  out += '-';
  AppendInt(out, c.month, 2);
  out += '-';
  AppendInt(out, c.day, 2);
  out += 'T';
  AppendInt(out, secs / 3600, 2);
  out += ':';
  AppendInt(out, secs / 60 % 60, 2);
  out += ':';
  AppendInt(out, secs % 60, 2);
  if (nano && t.nanos != 0) {
    char frac[10];
    int ns = t.nanos;
    // Filling from the right keeps the leading zeros: 5000000 nanoseconds become 005000000, which
    // is then trimmed to 005.
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    // The trim stops before the fraction is empty because nanos is not zero here.
    int n = 9;
    while (n > 0 && frac[n - 1] == '0') --n;
    out += '.';
    out.append(frac, static_cast<size_t>(n));
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    // The offset is printed in whole minutes, so any odd seconds in it do not appear.
    int zone = t.offset / 60;
    if (zone < 0) {
      out += '-';
      zone = -zone;
    } else {
      out += '+';
    }
    AppendInt(out, zone / 60, 2);
    out += ':';
    AppendInt(out, zone % 60, 2);
  }
  return out;
}

// Go's layout-driven parse, specialised to the RFC 3339 layouts: the same
// acceptance (one-digit hours, a comma before the fraction, offsets up to
// 24:60) and the same error texts.
Result<Time> Parse(std::string_view layout, std::string_view value) {
  // value shrinks as its parts are read, while the error messages quote the whole text.
  const std::string_view avalue = value;
  auto cannot = [&](std::string_view layout_elem, std::string_view value_elem) {
    return Fail(Error::Make("parsing time " + QuoteBytes(avalue) + " as " + QuoteBytes(layout) +
                                ": cannot parse " + QuoteBytes(value_elem) + " as " + QuoteBytes(layout_elem),
                            {}, kTimeParseError));
  };
  auto message = [&](std::string_view msg) {
    return Fail(Error::Make("parsing time " + QuoteBytes(avalue) + std::string(msg), {}, kTimeParseError));
  };
  auto out_of_range = [&](std::string_view what) {
    return message(": " + std::string(what) + " out of range");
  };
  auto literal = [&](char c) { return !value.empty() && value[0] == c; };

  // 2006
  if (value.size() < 4) return cannot("2006", value);
  int64_t year = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (!IsDigitAt(value, i)) return cannot("2006", value);
    year = year * 10 + (value[i] - '0');
  }
  value.remove_prefix(4);
  if (!literal('-')) return cannot("-", value);
  value.remove_prefix(1);
  // 01
  std::string_view hold = value;
  auto month = GetNum(value, true);
  if (!month) return cannot("01", hold);
  if (*month < 1 || *month > 12) return out_of_range("month");
  if (!literal('-')) return cannot("-", value);
  value.remove_prefix(1);
  // 02
  hold = value;
  auto day = GetNum(value, true);
  if (!day) return cannot("02", hold);
  // Only the upper bound is checked here. The length of the month is tested after the whole text
  // has been read, so that a later syntax error is reported first.
  if (*day > 31) return out_of_range("day");
  if (!literal('T')) return cannot("T", value);
  value.remove_prefix(1);
  // 15
  hold = value;
  // The hour is the one field that may have a single digit, as in "T3:04:05".
  auto hour = GetNum(value, false);
  if (!hour) return cannot("15", hold);
  if (*hour >= 24) return out_of_range("hour");
  if (!literal(':')) return cannot(":", value);
  value.remove_prefix(1);
  // 04
  hold = value;
  auto minute = GetNum(value, true);
  if (!minute) return cannot("04", hold);
  if (*minute >= 60) return out_of_range("minute");
  if (!literal(':')) return cannot(":", value);
  value.remove_prefix(1);
  // 05, with any fraction
  hold = value;
  auto second = GetNum(value, true);
  if (!second) return cannot("05", hold);
  if (*second >= 60) return out_of_range("second");
  int nanos = 0;
  // A separator without a digit after it is not taken as a fraction; it stays in the text and
  // fails the zone check below.
  if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigitAt(value, 1)) {
    size_t n = 2;
    while (IsDigitAt(value, n)) ++n;
    nanos = ParseNanoseconds(value, n);
    value.remove_prefix(n);
  }
  // Z07:00
  hold = value;
  int offset = 0;
  if (literal('Z')) {
    value.remove_prefix(1);
  } else {
    // A numeric zone has exactly six bytes, such as +05:30, with the colon at index 3. The size is
    // tested first so that the index is valid.
    if (value.size() < 6 || value[3] != ':') return cannot("Z07:00", hold);
    std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
    auto hr = GetNum(hh, true);
    auto mn = hr ? GetNum(mm, true) : std::nullopt;
    if (!hr || !mn) return cannot("Z07:00", hold);
    const char sign = value[0];
    value.remove_prefix(6);
    // The ranges are tested before the sign, so an offset with both faults is reported as out of
    // range.
    if (*hr > 24) return out_of_range("time zone offset hour");
    if (*mn > 60) return out_of_range("time zone offset minute");
    // In seconds: +05:30 gives (5 * 60 + 30) * 60 = 19800.
    offset = (*hr * 60 + *mn) * 60;
    if (sign == '-') {
      offset = -offset;
    } else if (sign != '+') {
      return cannot("Z07:00", hold);
    }
  }
  if (!value.empty()) return message(": extra text: " + QuoteBytes(value));
  // The month is known to be 1..12 by now, which DaysIn relies on. This is also where day 00 is
  // refused.
  if (*day < 1 || *day > DaysIn(*month, year)) return message(": day out of range");

  Time t;
  // The text gives local clock time, so the offset is taken away to reach UTC: 02:00 at +02:00 is
  // midnight UTC.
  t.unix_seconds = DaysFromCivil(year, *month, *day) * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second -
                   offset;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

}  // namespace

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp, int32_t offset) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Rounding down keeps nanos in 0..999999999 before 1970 as well: -1 nanosecond is second -1 with
  // 999999999 nanoseconds.
  const int64_t secs = FloorDiv(ns, 1'000'000'000);
  return Time{secs, static_cast<int32_t>(ns - secs * 1'000'000'000), offset, {}};
}

std::chrono::system_clock::time_point Time::ToTimePoint() const {
  using std::chrono::system_clock;
  // The sum below is computed in 64-bit nanoseconds, which span about 292 years either way. The
  // spare second leaves room for nanos, and times outside the span become the largest or smallest
  // time point.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (unix_seconds > kMaxSeconds) return system_clock::time_point::max();
  if (unix_seconds < -kMaxSeconds) return system_clock::time_point::min();
  const auto d = std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(d));
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  // Seconds times a billion can exceed 64 bits, so the product is made in 128 bits. Differences
  // that do not fit a nanosecond count are then held at its limits instead of wrapping.
  const __int128 d = static_cast<__int128>(unix_seconds - o.unix_seconds) * 1'000'000'000 + (nanos - o.nanos);
  if (d > std::numeric_limits<int64_t>::max()) return std::chrono::nanoseconds::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t ns = d.count();
  int64_t secs = unix_seconds + ns / 1'000'000'000;
  // The remainder has the sign of d. Both parts are shorter than a second, so one carry or borrow
  // is enough: 200 ms plus -300 ms gives -100 ms, which turns into 900 ms of the second before.
  int64_t n = nanos + ns % 1'000'000'000;
  if (n < 0) {
    n += 1'000'000'000;
    --secs;
  } else if (n >= 1'000'000'000) {
    n -= 1'000'000'000;
    ++secs;
  }
  // The offset and zone name are carried over unchanged; they are not looked up again for the new
  // instant.
  return Time{secs, static_cast<int32_t>(n), offset, zone};
}

Time Now() { return Time::FromTimePoint(std::chrono::system_clock::now()); }

// Keeps the instant and replaces only the offset and zone name, using the rules of the machine's
// zone that apply at that instant.
Time Local(const Time& t) {
  Time out = t;
  const time_t secs = static_cast<time_t>(t.unix_seconds);
  struct tm tm {};
  // When the system cannot break the time down, the result is the same instant in UTC.
  if (localtime_r(&secs, &tm) == nullptr) return t.UTC();
  out.offset = static_cast<int32_t>(tm.tm_gmtoff);
  // A missing name becomes an empty one, for which FormatLayout prints UTC or a numeric offset.
  out.zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return out;
}

Time LocalNow() { return Local(Now()); }

// Walks the layout once. At each position the token branches are tried, and a character that
// starts no token is copied as it is. The order of the branches matters: longer tokens come first,
// so that "2006" is not read as the day "2" and "15" is not read as the month "1".
std::string FormatLayout(const Time& t, std::string_view layout) {
  static constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};
  static constexpr std::string_view kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};
  const int64_t local = t.unix_seconds + t.offset;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secs = local - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  const int hour = static_cast<int>(secs / 3600), minute = static_cast<int>(secs / 60 % 60),
            second = static_cast<int>(secs % 60);
  // Day 0 was a Thursday, index 4 when Sunday is 0. Adding 7 after the first remainder keeps the
  // index positive before 1970: day -10 gives -6, then 1, a Monday.
  const int weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);
  const int yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;
  // substr allows a start equal to the size and cuts the length at the end, so a token that runs
  // past the layout just compares unequal.
  auto has = [&](size_t i, std::string_view tok) { return layout.substr(i, tok.size()) == tok; };
  // Used to leave words alone that merely begin like a short name, such as "Janet" or "Month".
  auto lower_at = [&](size_t i) { return i < layout.size() && layout[i] >= 'a' && layout[i] <= 'z'; };
  auto numeric_zone = [&](std::string& out, bool colon, bool with_minutes, bool with_seconds) {
    int zone = t.offset / 60;
    // zone holds whole minutes, while abs keeps the full offset in seconds for layouts that print
    // them.
    int abs = t.offset;
    if (zone < 0) {
      out += '-';
      zone = -zone;
      abs = -abs;
    } else {
      out += '+';
    }
    AppendInt(out, zone / 60, 2);
    if (colon) out += ':';
    if (with_minutes) AppendInt(out, zone % 60, 2);
    if (with_seconds) {
      if (colon) out += ':';
      AppendInt(out, abs % 60, 2);
    }
  };

  std::string out;
  out.reserve(layout.size() + 16);
  size_t i = 0;
  while (i < layout.size()) {
    const char ch = layout[i];
    if (ch == 'J' && has(i, "January")) {
      out += kMonths[c.month - 1];
      i += 7;
    } else if (ch == 'J' && has(i, "Jan") && !lower_at(i + 3)) {
      out += kMonths[c.month - 1].substr(0, 3);
      i += 3;
    } else if (ch == 'M' && has(i, "Monday")) {
      out += kDays[weekday];
      i += 6;
    } else if (ch == 'M' && has(i, "Mon") && !lower_at(i + 3)) {
      out += kDays[weekday].substr(0, 3);
      i += 3;
    } else if (ch == 'M' && has(i, "MST")) {
      // A stored name wins. Without one, offset zero prints as UTC, and another offset in the form
      // +0530.
      if (!t.zone.empty()) {
        out += t.zone;
      } else if (t.offset == 0) {
        out += "UTC";
      } else {
        numeric_zone(out, false, true, false);
      }
      i += 3;
    } else if (ch == '0' && has(i, "002")) {
      AppendInt(out, yday, 3);
      i += 3;
    } else if (ch == '0' && i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
      switch (layout[i + 1]) {
        case '1': AppendInt(out, c.month, 2); break;
        case '2': AppendInt(out, c.day, 2); break;
        // On a 12-hour clock both midnight and noon are 12, and 13 becomes 1.
        case '3': AppendInt(out, hour % 12 == 0 ? 12 : hour % 12, 2); break;
        case '4': AppendInt(out, minute, 2); break;
        case '5': AppendInt(out, second, 2); break;
        // The sign is dropped first, because a remainder of a negative year would be negative.
        default: AppendInt(out, (c.year < 0 ? -c.year : c.year) % 100, 2); break;
      }
      i += 2;
    } else if (ch == '1' && has(i, "15")) {
      AppendInt(out, hour, 2);
      i += 2;
    } else if (ch == '1') {
      AppendInt(out, c.month, 0);
      i += 1;
    } else if (ch == '2' && has(i, "2006")) {
      AppendInt(out, c.year, 4);
      i += 4;
    } else if (ch == '2') {
      AppendInt(out, c.day, 0);
      i += 1;
    } else if (ch == '_' && has(i, "_2") && !has(i, "_2006")) {
      // Pads with a space instead of a zero. For "_2006" this branch is skipped, so the underscore
      // is copied and the year is matched at the next position.
      if (c.day < 10) out += ' ';
      AppendInt(out, c.day, 0);
      i += 2;
    } else if (ch == '_' && has(i, "__2")) {
      // Pads the day of the year to three places: day 7 gets two spaces and day 42 gets one.
      if (yday < 100) out += ' ';
      if (yday < 10) out += ' ';
      AppendInt(out, yday, 0);
      i += 3;
    } else if (ch == '3') {
      AppendInt(out, hour % 12 == 0 ? 12 : hour % 12, 0);
      i += 1;
    } else if (ch == '4') {
      AppendInt(out, minute, 0);
      i += 1;
    } else if (ch == '5') {
      AppendInt(out, second, 0);
      i += 1;
    } else if (ch == 'P' && has(i, "PM")) {
      out += hour >= 12 ? "PM" : "AM";
      i += 2;
    } else if (ch == 'p' && has(i, "pm")) {
      out += hour >= 12 ? "pm" : "am";
      i += 2;
    } else if ((ch == '-' || ch == 'Z') &&
               (has(i + 1, "070000") || has(i + 1, "07:00:00") || has(i + 1, "0700") || has(i + 1, "07:00") ||
                has(i + 1, "07"))) {
      size_t n;
      bool colon = false, minutes = true, seconds = false;
      // The longer forms are tested first, since "070000" also begins with "0700" and "07". n
      // counts the leading - or Z too.
      if (has(i + 1, "070000")) {
        n = 7, seconds = true;
      } else if (has(i + 1, "07:00:00")) {
        n = 9, colon = true, seconds = true;
      } else if (has(i + 1, "0700")) {
        n = 5;
      } else if (has(i + 1, "07:00")) {
        n = 6, colon = true;
      } else {
        n = 3, minutes = false;
      }
      // A Z token prints the letter only for offset zero. A token starting with a minus prints
      // digits even then.
      if (ch == 'Z' && t.offset == 0) {
        out += 'Z';
      } else {
        numeric_zone(out, colon, minutes, seconds);
      }
      i += n;
    } else if ((ch == '.' || ch == ',') && i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9') &&
               [&] {
                 size_t j = i + 1;
                 while (j < layout.size() && layout[j] == layout[i + 1]) ++j;
                 // A run of equal digits followed by yet another digit is ordinary text and not a
                 // fraction.
                 return !(j < layout.size() && layout[j] >= '0' && layout[j] <= '9');
               }()) {
      const char digit = layout[i + 1];
      size_t j = i + 1;
      while (j < layout.size() && layout[j] == digit) ++j;
      const size_t n = std::min<size_t>(j - (i + 1), 9);
      if (digit == '0' || t.nanos != 0) {
        std::string frac;
        // Nine padded digits are cut to the wanted length, so the fraction is truncated and not
        // rounded: 123456789 under ".000" prints .123.
        AppendInt(frac, t.nanos, 9);
        frac.resize(n);
        if (digit == '9') {
          while (!frac.empty() && frac.back() == '0') frac.pop_back();
        }
        // With nines the trailing zeros go, and if no digit is left the separator goes as well:
        // 500 nanoseconds under ".999" print nothing.
        if (!frac.empty()) {
          out += ch;
          out += frac;
        }
      }
      // Moves past the whole run, also when it is longer than the nine digits that can be printed.
      i = j;
    } else {
      out += ch;
      i += 1;
    }
  }
  return out;
}

std::string String(const Time& t) { return FormatLayout(t, kLayoutString); }

Result<Time> ParseRFC3339(std::string_view s) { return Parse(kRFC3339, s); }
Result<Time> ParseRFC3339Nano(std::string_view s) { return Parse(kRFC3339Nano, s); }

std::string FormatRFC3339(const Time& t) { return Format(t, false); }
std::string FormatRFC3339Nano(const Time& t) { return Format(t, true); }

std::string FormatRFC3339(std::chrono::system_clock::time_point tp) {
  return Format(Time::FromTimePoint(tp), false);
}
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point tp) {
  return Format(Time::FromTimePoint(tp), true);
}


namespace {

// The elements of a layout, as Go's nextStdChunk finds them.
enum class Std {
  // When parsing, the kZero forms need their full number of digits, the kUnder forms first skip
  // padding spaces, and plain forms such as kDay take one digit or two.
  kNone, kLongMonth, kMonth, kNumMonth, kZeroMonth, kLongWeekDay, kWeekDay, kDay, kUnderDay, kZeroDay,
  kUnderYearDay, kZeroYearDay, kHour, kHour12, kZeroHour12, kMinute, kZeroMinute, kSecond, kZeroSecond,
  // The kISO8601 forms come from tokens that start with Z and accept that letter in the value. The
  // kNum zone forms start with a minus and need a numeric offset.
  kLongYear, kYear, kPM, kpm, kTZ, kISO8601TZ, kISO8601SecondsTZ, kISO8601ShortTZ, kISO8601ColonTZ,
  kISO8601ColonSecondsTZ, kNumTZ, kNumSecondsTz, kNumShortTZ, kNumColonTZ, kNumColonSecondsTZ, kFracSecond0,
  kFracSecond9,
};

// The first token of a layout with the text around it. The views point into the layout that was
// passed in, so they are valid only as long as its characters are.
struct Chunk {
  std::string_view prefix;
  Std std = Std::kNone;
  std::string_view std_text;
  std::string_view suffix;
  // The number of digits in a fraction token, without its separator; 0 for other tokens.
  int frac_digits = 0;
};

bool StartsWithLowerCase(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// Finds the leftmost token, preferring the longest that starts at that position. A caller walks a
// layout by passing the returned suffix back in. The tokens have to stay the same as those in
// FormatLayout, or a layout would print one way and parse another.
Chunk NextStdChunk(std::string_view layout) {
  auto at = [&](size_t i, std::string_view tok) { return layout.substr(i, tok.size()) == tok; };
  for (size_t i = 0; i < layout.size(); ++i) {
    auto found = [&](Std s, size_t n) {
      return Chunk{layout.substr(0, i), s, layout.substr(i, n), layout.substr(i + n), 0};
    };
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return found(Std::kLongMonth, 7);
          if (!StartsWithLowerCase(layout.substr(i + 3))) return found(Std::kMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return found(Std::kLongWeekDay, 6);
          if (!StartsWithLowerCase(layout.substr(i + 3))) return found(Std::kWeekDay, 3);
        }
        if (at(i, "MST")) return found(Std::kTZ, 3);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std kStd[] = {Std::kZeroMonth, Std::kZeroDay, Std::kZeroHour12, Std::kZeroMinute,
                                         Std::kZeroSecond, Std::kYear};
          // The digits 1 to 6 pick the token: "01" is the month and "06" the two-digit year.
          return found(kStd[layout[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return found(Std::kZeroYearDay, 3);
        break;
      case '1':
        if (at(i, "15")) return found(Std::kHour, 2);
        return found(Std::kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return found(Std::kLongYear, 4);
        return found(Std::kDay, 1);
      case '_':
        if (at(i, "_2")) {
          // The underscore belongs to the literal text here, so the prefix is one longer and the
          // year starts after it.
          if (at(i, "_2006")) return Chunk{layout.substr(0, i + 1), Std::kLongYear, layout.substr(i + 1, 4),
                                           layout.substr(i + 5), 0};
          return found(Std::kUnderDay, 2);
        }
        if (at(i, "__2")) return found(Std::kUnderYearDay, 3);
        break;
      case '3': return found(Std::kHour12, 1);
      case '4': return found(Std::kMinute, 1);
      case '5': return found(Std::kSecond, 1);
      case 'P':
        if (at(i, "PM")) return found(Std::kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return found(Std::kpm, 2);
        break;
      case '-':
        // From longest to shortest, because "-0700" is also the start of "-070000".
        if (at(i, "-070000")) return found(Std::kNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return found(Std::kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return found(Std::kNumTZ, 5);
        if (at(i, "-07:00")) return found(Std::kNumColonTZ, 6);
        if (at(i, "-07")) return found(Std::kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return found(Std::kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return found(Std::kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return found(Std::kISO8601TZ, 5);
        if (at(i, "Z07:00")) return found(Std::kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return found(Std::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          if (!IsDigitAt(layout, j)) {
            // The token covers the separator and its digits, hence j - i, while frac_digits leaves
            // the separator out.
            Chunk c = found(ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9, j - i);
            c.frac_digits = static_cast<int>(j - (i + 1));
            return c;
          }
        }
        break;
      default: break;
    }
  }
  // Without a token the whole layout is literal text, which ParseLayout matches before it stops.
  return Chunk{layout, Std::kNone, {}, {}, 0};
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// The literal `prefix` at the start of `value`; runs of spaces match runs
// of spaces.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // Where the layout has a space, the value needs one too, unless the value has already ended.
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// The index of the name at the start of `value` (compared without case).
std::optional<int> Lookup(std::span<const std::string_view> names, std::string_view& value) {
  for (size_t i = 0; i < names.size(); ++i) {
    std::string_view n = names[i];
    // A value shorter than the name cannot match, and comparing anyway would read past its end.
    if (value.size() < n.size()) continue;
    bool same = true;
    for (size_t k = 0; k < n.size() && same; ++k) same = std::tolower(value[k]) == std::tolower(n[k]);
    if (same) {
      // The value moves only on a match, so a failed lookup leaves it whole for the error message.
      value.remove_prefix(n.size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// A zone abbreviation at the start of `value` ("PST", "CEST", "GMT+3"):
// its length, or nothing.
std::optional<size_t> ZoneNameLength(std::string_view value) {
  if (value.size() < 3) return std::nullopt;
  // These two names contain lower-case letters, which the scan for capitals below would not
  // accept.
  if (value.size() >= 4 && (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST")) return 4;
  if (value.substr(0, 3) == "GMT") {
    size_t n = 3;
    if (n < value.size() && (value[n] == '+' || value[n] == '-')) {
      size_t d = n + 1;
      while (d < value.size() && IsDigitAt(value, d)) ++d;
      // The sign counts only with digits behind it: "GMT+3" has length 5, but "GMT+" has length 3.
      if (d > n + 1) n = d;
    }
    return n;
  }
  if (value[0] == '+' || value[0] == '-') {
    size_t n = 1;
    while (n < value.size() && IsDigitAt(value, n)) ++n;
    // Some zones have a signed number for a name, either hours such as +03 or hours and minutes
    // such as +0330.
    if (n == 3 || n == 5) return n;
    return std::nullopt;
  }
  size_t n = 0;
  while (n < value.size() && value[n] >= 'A' && value[n] <= 'Z') ++n;
  if (n == 3) return 3;
  // Names of four or five letters must end in T, as CEST does; WITA is the one exception. Longer
  // runs of capitals are refused.
  if (n == 4 && (value[3] == 'T' || value.substr(0, 4) == "WITA")) return 4;
  if (n == 5 && value[4] == 'T') return 5;
  return std::nullopt;
}

}  // namespace

// Each round takes the next token from the layout, matches the literal text before it and reads
// one element from the value. The elements are only collected here: am and pm, the day of the year
// and the zone are combined after the loop, because a layout may give them in any order.
Result<Time> ParseLayout(std::string_view layout, std::string_view value) {
  static constexpr std::string_view kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                                     "July",    "August",   "September", "October", "November", "December"};
  static constexpr std::string_view kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
  static constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const std::string_view alayout = layout, avalue = value;
  auto cannot = [&](std::string_view layout_elem, std::string_view value_elem) {
    return Fail(Error::Make("parsing time " + QuoteBytes(avalue) + " as " + QuoteBytes(alayout) + ": cannot parse " +
                                QuoteBytes(value_elem) + " as " + QuoteBytes(layout_elem),
                            {}, kTimeParseError));
  };
  auto message = [&](std::string_view msg) {
    return Fail(Error::Make("parsing time " + QuoteBytes(avalue) + std::string(msg), {}, kTimeParseError));
  };

  int64_t year = 0;
  // -1 marks a month, day or day of the year that the layout did not give. The clock fields simply
  // start at zero.
  int month = -1, day = -1, yday = -1, hour = 0, minute = 0, second = 0, nanos = 0;
  bool pm = false, am = false, utc = false;
  // Optional, so that an explicit +00:00 differs from no offset at all.
  std::optional<int> zone_offset;
  std::string zone_name;
  while (true) {
    Chunk c = NextStdChunk(layout);
    std::string_view hold = value;
    // Skip has already moved value past the part that matched, so the message quotes the text from
    // the point of the mismatch.
    if (!Skip(value, c.prefix)) return cannot(c.prefix, value);
    if (c.std == Std::kNone) {
      if (!value.empty()) return message(": extra text: " + QuoteBytes(value));
      break;
    }
    layout = c.suffix;
    hold = value;
    std::string_view range;
    bool bad = false;
    // Reads a number into a field, or sets bad and leaves the field as it was. The error itself is
    // built after the switch, where the token text is at hand.
    auto num = [&](bool fixed, int& out) {
      auto v = GetNum(value, fixed);
      if (!v) {
        bad = true;
        return;
      }
      out = *v;
    };
    switch (c.std) {
      case Std::kYear: {
        if (value.size() < 2 || !IsDigitAt(value, 0) || !IsDigitAt(value, 1)) {
          bad = true;
          break;
        }
        int y = (value[0] - '0') * 10 + (value[1] - '0');
        value.remove_prefix(2);
        // Two-digit years from 69 on belong to the 1900s and lower ones to the 2000s: 69 is 1969
        // and 68 is 2068.
        year = y >= 69 ? 1900 + y : 2000 + y;
        break;
      }
      case Std::kLongYear:
        if (value.size() < 4 || !IsDigitAt(value, 0) || !IsDigitAt(value, 1) || !IsDigitAt(value, 2) ||
            !IsDigitAt(value, 3)) {
          bad = true;
          break;
        }
        year = std::stoi(std::string(value.substr(0, 4)));
        value.remove_prefix(4);
        break;
      case Std::kMonth:
      case Std::kLongMonth: {
        auto m = c.std == Std::kMonth ? Lookup(kShortMonths, value) : Lookup(kLongMonths, value);
        if (!m) {
          bad = true;
        } else {
          month = *m + 1;
        }
        break;
      }
      case Std::kNumMonth:
      case Std::kZeroMonth:
        num(c.std == Std::kZeroMonth, month);
        if (!bad && (month <= 0 || month > 12)) range = "month";
        break;
      case Std::kWeekDay:
      case Std::kLongWeekDay:
        // The weekday has to be a valid name, but it is not compared with the date.
        if (!(c.std == Std::kWeekDay ? Lookup(kShortDays, value) : Lookup(kLongDays, value))) bad = true;
        break;
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        // One padding space is allowed, matching what FormatLayout writes for a one-digit day.
        if (c.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        num(c.std == Std::kZeroDay, day);
        if (!bad && day > 31) range = "day";
        break;
      case Std::kUnderYearDay:
      case Std::kZeroYearDay: {
        // Up to two padding spaces, as FormatLayout writes for days below 10.
        for (int k = 0; k < 2; ++k) {
          if (c.std == Std::kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        size_t n = 0;
        while (n < 3 && IsDigitAt(value, n)) ++n;
        if (n == 0 || (c.std == Std::kZeroYearDay && n != 3)) {
          bad = true;
          break;
        }
        // One to three digits were checked above, so stoi gets a valid number.
        yday = std::stoi(std::string(value.substr(0, n)));
        value.remove_prefix(n);
        if (yday < 1 || yday > 366) range = "day-of-year";
        break;
      }
      case Std::kHour:
        num(false, hour);
        if (!bad && hour >= 24) range = "hour";
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        num(c.std == Std::kZeroHour12, hour);
        // The hour stays on the 12-hour clock here and is converted after the loop, since the PM
        // mark usually follows it.
        if (!bad && hour > 12) range = "hour";
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        num(c.std == Std::kZeroMinute, minute);
        if (!bad && minute >= 60) range = "minute";
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        num(c.std == Std::kZeroSecond, second);
        if (bad) break;
        if (second >= 60) {
          range = "second";
          break;
        }
        // A fraction the layout does not show is read too.
        if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigitAt(value, 1)) {
          Std next = NextStdChunk(layout).std;
          // If the layout's next token is itself a fraction, the digits are left for that token to
          // read.
          if (next == Std::kFracSecond0 || next == Std::kFracSecond9) break;
          size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          nanos = ParseNanoseconds(value, n);
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm: {
        if (value.size() < 2) {
          bad = true;
          break;
        }
        std::string_view p = value.substr(0, 2);
        bool upper = c.std == Std::kPM;
        // The case must be that of the layout: "PM" accepts PM and AM, but not pm.
        if (p == (upper ? "PM" : "pm")) {
          pm = true;
        } else if (p == (upper ? "AM" : "am")) {
          am = true;
        } else {
          bad = true;
        }
        if (!bad) value.remove_prefix(2);
        break;
      }
      case Std::kISO8601TZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonSecondsTZ:
      case Std::kNumTZ:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumSecondsTz:
      case Std::kNumColonSecondsTZ: {
        bool iso = c.std == Std::kISO8601TZ || c.std == Std::kISO8601ColonTZ || c.std == Std::kISO8601SecondsTZ ||
                   c.std == Std::kISO8601ShortTZ || c.std == Std::kISO8601ColonSecondsTZ;
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        // Parts that the token does not have count as zero.
        std::string_view sign, hh, mm = "00", ss = "00";
        bool colon = c.std == Std::kISO8601ColonTZ || c.std == Std::kNumColonTZ ||
                     c.std == Std::kISO8601ColonSecondsTZ || c.std == Std::kNumColonSecondsTZ;
        bool with_seconds = c.std == Std::kISO8601SecondsTZ || c.std == Std::kNumSecondsTz ||
                            c.std == Std::kISO8601ColonSecondsTZ || c.std == Std::kNumColonSecondsTZ;
        bool short_tz = c.std == Std::kISO8601ShortTZ || c.std == Std::kNumShortTZ;
        // The length of the token with its sign: +07 is 3, +0700 is 5, +07:00 is 6, +070000 is 7
        // and +07:00:00 is 9. It is checked before the fixed positions are read.
        size_t need = short_tz ? 3 : colon ? (with_seconds ? 9 : 6) : (with_seconds ? 7 : 5);
        if (value.size() < need) {
          bad = true;
          break;
        }
        if (colon && (value[3] != ':' || (with_seconds && value[6] != ':'))) {
          bad = true;
          break;
        }
        sign = value.substr(0, 1);
        hh = value.substr(1, 2);
        if (!short_tz) mm = value.substr(colon ? 4 : 3, 2);
        if (with_seconds) ss = value.substr(colon ? 7 : 5, 2);
        value.remove_prefix(need);
        auto h = GetNum(hh, true);
        auto m = GetNum(mm, true);
        auto s = GetNum(ss, true);
        if (!h || !m || !s || (sign != "+" && sign != "-")) {
          bad = true;
          break;
        }
        if (*h > 24) {
          range = "time zone offset hour";
        } else if (*m > 60) {
          range = "time zone offset minute";
        } else if (*s > 60) {
          range = "time zone offset second";
        }
        // Computed even when a part is out of range, as the range check after the switch returns
        // before it is used.
        int off = (*h * 60 + *m) * 60 + *s;
        zone_offset = sign == "-" ? -off : off;
        break;
      }
      case Std::kTZ: {
        // UTC is tested before the general names, as it needs no lookup in the local zone.
        if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
          value.remove_prefix(3);
          utc = true;
          break;
        }
        auto n = ZoneNameLength(value);
        if (!n) {
          bad = true;
          break;
        }
        zone_name = std::string(value.substr(0, *n));
        value.remove_prefix(*n);
        break;
      }
      case Std::kFracSecond0: {
        // The separator and exactly as many digits as the layout shows; fewer are an error.
        size_t ndigit = 1 + static_cast<size_t>(c.frac_digits);
        if (value.size() < ndigit || !CommaOrPeriod(value[0])) {
          bad = true;
          break;
        }
        for (size_t k = 1; k < ndigit; ++k) {
          if (!IsDigitAt(value, k)) bad = true;
        }
        if (bad) break;
        nanos = ParseNanoseconds(value, ndigit);
        value.remove_prefix(ndigit);
        break;
      }
      case Std::kFracSecond9: {
        // A fraction written with nines is optional, so its absence leaves nanos alone and is no
        // error.
        if (value.size() < 2 || !CommaOrPeriod(value[0]) || !IsDigitAt(value, 1)) break;
        size_t n = 1;
        while (n < 10 && IsDigitAt(value, n)) ++n;
        nanos = ParseNanoseconds(value, n);
        value.remove_prefix(n);
        break;
      }
      case Std::kNone: break;
    }
    // A range error takes precedence because it names the field, while the other error only quotes
    // the text.
    if (!range.empty()) return message(": " + std::string(range) + " out of range");
    if (bad) return cannot(c.std_text, hold);
  }
  // 12 PM is noon and stays 12, and 12 AM becomes 0.
  if (pm && hour < 12) hour += 12;
  if (am && hour == 12) hour = 0;
  if (yday >= 0) {
    int m = 0, d = 0;
    if (IsLeap(year) ? yday > 366 : yday > 365) return message(": day-of-year out of range");
    int left = yday;
    // Takes off whole months until the rest fits: day 60 leaves 29 after January, which is
    // February 29 in a leap year and March 1 in others.
    for (m = 1; m <= 12 && left > DaysIn(m, year); ++m) left -= DaysIn(m, year);
    d = left;
    // A month or day that was given as well has to agree with the date found from the day of the
    // year.
    if (month >= 0 && month != m) return message(": day-of-year does not match month");
    if (day >= 0 && day != d) return message(": day-of-year does not match day");
    month = m;
    day = d;
  } else {
    // Missing parts default to the first, so a layout with only a year gives January 1.
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  if (day < 1 || day > DaysIn(month, year)) return message(": day out of range");

  // The clock reading in seconds, as if it were UTC. The branches below turn it into an instant by
  // subtracting the offset they settle on.
  const int64_t civil = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  Time t;
  t.nanos = nanos;
  if (utc) {
    t.unix_seconds = civil;
    return t;
  }
  if (zone_offset) {
    t.unix_seconds = civil - *zone_offset;
    t.offset = *zone_offset;
    Time local = Local(t);
    // If the local zone has the same offset at that instant, the result takes its name too.
    // Otherwise the numeric offset is kept.
    if (local.offset == *zone_offset) return local;
    return t;
  }
  if (!zone_name.empty()) {
    t.unix_seconds = civil;
    Time local = Local(t);
    // An abbreviation has no offset of its own. When the local zone uses that name at this time,
    // its offset applies.
    if (local.zone == zone_name) {
      t.unix_seconds = civil - local.offset;
      return Local(t);
    }
    int offset = 0;
    // "GMT+3" carries its hours, here 10800 seconds. Any other unknown name keeps its text with
    // offset 0.
    if (zone_name.size() > 3 && zone_name.starts_with("GMT")) offset = std::stoi(zone_name.substr(3)) * 3600;
    t.unix_seconds = civil - offset;
    t.offset = offset;
    t.zone = zone_name;
    return t;
  }
  // The local zone's offset at that wall-clock time.
  t.unix_seconds = civil;
  int32_t offset = Local(t).offset;
  t.unix_seconds = civil - offset;
  // The offset is looked up again, because the subtraction has moved the instant.
  return Local(t);
}

}  // namespace qo::gofmt
