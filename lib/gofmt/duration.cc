#include "lib/gofmt/duration.h"

#include <cstdint>

#include "lib/gofmt/quote.h"
#include "lib/gofmt/strconv.h"

namespace qo::gofmt {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kLimit = uint64_t{1} << 63;

uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Writes the fraction v/10^prec (".12") before `w` in `buf`, without
// trailing zeros and without the point when it is zero; returns the new
// start and v/10^prec.
int FmtFrac(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail(New("time: invalid duration " + QuoteBytes(orig))); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past uint64 precision are read but ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return Fail(New("time: missing unit in duration " + QuoteBytes(orig)));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = UnitValue(unit_text);
    if (unit == 0) {
      return Fail(New("time: unknown unit " + QuoteBytes(unit_text) + " in duration " + QuoteBytes(orig)));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  if (neg) return Duration{static_cast<int64_t>(0 - d)};
  if (d > kLimit - 1) return invalid();
  return Duration{static_cast<int64_t>(d)};
}

std::string FormatDuration(Duration dur) {
  char buf[32];
  int w = sizeof buf;
  const int64_t n = dur.count();
  const bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    if (u < kMicrosecond) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5, the micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

std::string HumanDuration(Duration d) {
  const int64_t ns = d.count();
  // Truncation toward zero, as Go's int(d.Seconds()).
  const int64_t seconds = ns / static_cast<int64_t>(kSecond);
  if (seconds < -1) return "<invalid>";
  if (seconds < 0) return "0s";
  if (seconds < 60 * 2) return Itoa(seconds) + "s";
  const int64_t minutes = ns / static_cast<int64_t>(kMinute);
  if (minutes < 10) {
    const int64_t s = seconds % 60;
    if (s == 0) return Itoa(minutes) + "m";
    return Itoa(minutes) + "m" + Itoa(s) + "s";
  }
  if (minutes < 60 * 3) return Itoa(minutes) + "m";
  const int64_t hours = ns / static_cast<int64_t>(kHour);
  if (hours < 8) {
    const int64_t m = minutes % 60;
    if (m == 0) return Itoa(hours) + "h";
    return Itoa(hours) + "h" + Itoa(m) + "m";
  }
  if (hours < 48) return Itoa(hours) + "h";
  if (hours < 24 * 8) {
    const int64_t h = hours % 24;
    if (h == 0) return Itoa(hours / 24) + "d";
    return Itoa(hours / 24) + "d" + Itoa(h) + "h";
  }
  if (hours < 24 * 365 * 2) return Itoa(hours / 24) + "d";
  if (hours < 24 * 365 * 8) {
    const int64_t dy = hours / 24 % 365;
    if (dy == 0) return Itoa(hours / 24 / 365) + "y";
    return Itoa(hours / 24 / 365) + "y" + Itoa(dy) + "d";
  }
  return Itoa(hours / 24 / 365) + "y";
}

std::string ShortHumanDuration(Duration d) {
  const int64_t ns = d.count();
  const int64_t seconds = ns / static_cast<int64_t>(kSecond);
  if (seconds < -1) return "<invalid>";
  if (seconds < 0) return "0s";
  if (seconds < 60) return Itoa(seconds) + "s";
  const int64_t minutes = ns / static_cast<int64_t>(kMinute);
  if (minutes < 60) return Itoa(minutes) + "m";
  const int64_t hours = ns / static_cast<int64_t>(kHour);
  if (hours < 24) return Itoa(hours) + "h";
  if (hours < 24 * 365) return Itoa(hours / 24) + "d";
  return Itoa(hours / 24 / 365) + "y";
}

}  // namespace qo::gofmt
