/*
 * Decides which YAML type a bare word reads as, and turns floats back into text. ResolvePlain
 * sorts the text by its first character, looks it up in a table of fixed words, and otherwise
 * tries signed integer, unsigned integer and float in that order; the first parser that accepts
 * the whole text wins, and failing all of them it is a string. The parsers report failure by
 * returning false and keep no state. PlainReadsAsString runs the same typing for the writing side
 * and adds two shape checks for values that ResolvePlain itself leaves as strings.
 */
#include "lib/yaml/resolve.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace qo::yaml {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Go's strconv.ParseUint(s, base, 64) for a string without sign or prefix.
bool ParseDigits(std::string_view s, int base, uint64_t* out) {
  // Refusing empty digits makes a lone sign or a bare "0x" fail instead of reading as zero.
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // Tests for overflow before multiplying, since the product would wrap silently. In base 10
    // with v at 1844674407370955161, a next digit of 5 gives exactly the largest uint64_t and
    // passes, while 6 lowers the limit to 1844674407370955160 and fails.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
    v = v * base + d;
  }
  *out = v;
  return true;
}

// Go's strconv.ParseUint(s, 0, 64) after the sign: base from the prefix.
bool ParseUnsignedBase0(std::string_view s, uint64_t* out) {
  // A lone "0" has no prefix and goes to the decimal parse. With more characters, "0x1F" gives 31
  // and "017" gives 15, while "08" fails because 8 is no octal digit.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') return ParseDigits(s.substr(2), 16, out);
    if (p == 'o' || p == 'O') return ParseDigits(s.substr(2), 8, out);
    if (p == 'b' || p == 'B') return ParseDigits(s.substr(2), 2, out);
    return ParseDigits(s.substr(1), 8, out);
  }
  return ParseDigits(s, 10, out);
}

// Go's strconv.ParseInt(s, 0, 64).
bool ParseInt64(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u;
  if (!ParseUnsignedBase0(s, &u)) return false;
  if (neg) {
    // Negative values reach one further than positive ones. The magnitude 2^63 gets its own case
    // because it does not fit int64_t, so it could not be negated after the cast.
    if (u > uint64_t{1} << 63) return false;
    *out = u == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
  } else {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(u);
  }
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool YAMLStyleFloat(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) i++;
  if (i < n && s[i] == '.') {
    i++;
    size_t d = i;
    while (i < n && IsDigit(s[i])) i++;
    if (i == d) return false;
  } else {
    size_t d = i;
    while (i < n && IsDigit(s[i])) i++;
    if (i == d) return false;
    if (i < n && s[i] == '.') {
      i++;
      while (i < n && IsDigit(s[i])) i++;
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    size_t d = i;
    while (i < n && IsDigit(s[i])) i++;
    if (i == d) return false;
  }
  return i == n;
}

// Parses a decimal float already known to be well formed; false when it
// overflows (Go reports a range error there and the scalar stays a string).
bool ParseDecimalFloat(std::string_view s, double* out) {
  const char* first = s.data();
  const char* last = s.data() + s.size();
  // std::from_chars takes a leading minus but not a plus. Reading *first needs non-empty text,
  // which YAMLStyleFloat has already ensured for the callers.
  if (*first == '+') first++;
  auto [ptr, ec] = std::from_chars(first, last, *out);
  if (ec == std::errc() && ptr == last) return true;
  // The out-of-range code covers results too large and too small alike, so strtod is asked again
  // to tell them apart: 1e999 comes back infinite and is refused, 1e-999 comes back as 0 and is
  // kept.
  if (ec != std::errc::result_out_of_range) return false;
  std::string copy(s);
  errno = 0;
  double v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) return false;
  *out = v;  // underflow: Go gives the nearest value, zero or subnormal
  return true;
}

struct Named {
  std::string_view text;
  Scalar::Type type;
  bool b;
  double f;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Words match exactly, so "yEs" is not a boolean. A new entry needs a first character that HintFor
// does not answer with kNone, and at most six characters, or ResolvePlain never compares it.
constexpr Named kNamed[] = {
    {"y", Scalar::Type::kBool, true, 0},       {"Y", Scalar::Type::kBool, true, 0},
    {"yes", Scalar::Type::kBool, true, 0},     {"Yes", Scalar::Type::kBool, true, 0},
    {"YES", Scalar::Type::kBool, true, 0},     {"true", Scalar::Type::kBool, true, 0},
    {"True", Scalar::Type::kBool, true, 0},    {"TRUE", Scalar::Type::kBool, true, 0},
    {"on", Scalar::Type::kBool, true, 0},      {"On", Scalar::Type::kBool, true, 0},
    {"ON", Scalar::Type::kBool, true, 0},      {"n", Scalar::Type::kBool, false, 0},
    {"N", Scalar::Type::kBool, false, 0},      {"no", Scalar::Type::kBool, false, 0},
    {"No", Scalar::Type::kBool, false, 0},     {"NO", Scalar::Type::kBool, false, 0},
    {"false", Scalar::Type::kBool, false, 0},  {"False", Scalar::Type::kBool, false, 0},
    {"FALSE", Scalar::Type::kBool, false, 0},  {"off", Scalar::Type::kBool, false, 0},
    {"Off", Scalar::Type::kBool, false, 0},    {"OFF", Scalar::Type::kBool, false, 0},
    {"", Scalar::Type::kNull, false, 0},       {"~", Scalar::Type::kNull, false, 0},
    {"null", Scalar::Type::kNull, false, 0},   {"Null", Scalar::Type::kNull, false, 0},
    {"NULL", Scalar::Type::kNull, false, 0},   {".nan", Scalar::Type::kFloat, false, kNaN},
    {".NaN", Scalar::Type::kFloat, false, kNaN}, {".NAN", Scalar::Type::kFloat, false, kNaN},
    {".inf", Scalar::Type::kFloat, false, kInf}, {".Inf", Scalar::Type::kFloat, false, kInf},
    {".INF", Scalar::Type::kFloat, false, kInf}, {"+.inf", Scalar::Type::kFloat, false, kInf},
    {"+.Inf", Scalar::Type::kFloat, false, kInf}, {"+.INF", Scalar::Type::kFloat, false, kInf},
    {"-.inf", Scalar::Type::kFloat, false, -kInf}, {"-.Inf", Scalar::Type::kFloat, false, -kInf},
    {"-.INF", Scalar::Type::kFloat, false, -kInf},
};

// The first characters that may start something other than a string.
enum Hint { kNone, kSign, kDigit, kNamedOnly, kDot };

// A cheap filter on the first character: text answered with kNone, such as "hello", skips both the
// table and the parsers.
Hint HintFor(std::string_view s) {
  if (s.empty()) return kNamedOnly;
  switch (s[0]) {
    case '+':
    case '-':
      return kSign;
    case '.':
      return kDot;
    case 'y': case 'Y': case 'n': case 'N': case 't': case 'T':
    case 'f': case 'F': case 'o': case 'O': case '~':
      return kNamedOnly;
    default:
      return IsDigit(s[0]) ? kDigit : kNone;
  }
}

Scalar String() { return Scalar{}; }

}  // namespace

Scalar ResolvePlain(std::string_view in) {
  Hint hint = HintFor(in);
  if (hint == kNone) return String();
  if (in.size() <= 6) {
    for (const Named& n : kNamed) {
      if (n.text == in) {
        Scalar s;
        s.type = n.type;
        s.b = n.b;
        s.f = n.f;
        return s;
      }
    }
  }
  switch (hint) {
    case kNamedOnly:
    case kNone:
      return String();
    case kDot: {
      // ^\.[0-9]+([eE][-+]?[0-9]+)?$ : what a float starting with '.' can be.
      Scalar s;
      // Underscores are not removed on this path, unlike for text that starts with a digit or
      // sign, so ".5" is a float and ".5_0" a string.
      if (YAMLStyleFloat(in) && in[0] == '.' && ParseDecimalFloat(in, &s.f)) {
        s.type = Scalar::Type::kFloat;
        return s;
      }
      return String();
    }
    case kSign:
    case kDigit: {
      // Timestamps (YYYY-...) never read as numbers below, so they stay strings.
      std::string plain;
      plain.reserve(in.size());
      // Underscores go first, so "1_000" reads as 1000. The leading sign or digit is kept, so
      // plain is never empty and plain[0] below is valid.
      for (char c : in) {
        if (c != '_') plain.push_back(c);
      }
      Scalar s;
      // The order decides the type: 9223372036854775807 is kInt, the next number up is kUint, and
      // 18446744073709551616 fits neither and falls through to a float. The same fall-through
      // makes "08" the float 8.
      if (ParseInt64(plain, &s.i)) {
        s.type = Scalar::Type::kInt;
        return s;
      }
      if (ParseUnsignedBase0(plain, &s.u) && plain[0] != '+' && plain[0] != '-') {
        s.type = Scalar::Type::kUint;
        return s;
      }
      if (YAMLStyleFloat(plain) && ParseDecimalFloat(plain, &s.f)) {
        s.type = Scalar::Type::kFloat;
        return s;
      }
      if (plain.starts_with("-0b")) {
        uint64_t u;
        if (ParseDigits(std::string_view(plain).substr(3), 2, &u) && u <= uint64_t{1} << 63) {
          s.type = Scalar::Type::kInt;
          s.i = u == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
          return s;
        }
      }
      return String();
    }
  }
  return String();
}

namespace {

// Leaves i after the digits it read, also when it fails for finding fewer than min; callers give
// up then. With max 2, "123" yields 12 and the leftover 3 fails the caller's next check.
bool TakeDigits(std::string_view s, size_t& i, size_t min, size_t max, int* out) {
  size_t start = i;
  int v = 0;
  while (i < s.size() && i - start < max && IsDigit(s[i])) v = v * 10 + (s[i++] - '0');
  if (i - start < min) return false;
  *out = v;
  return true;
}

// The month indexes the table, so it must be within 1 to 12; IsTimestamp tests that first in the
// same condition. By the leap rule February has 29 days in 2000 and 28 in 1900.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

}  // namespace

bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  int year, month, day;
  if (!TakeDigits(s, i, 4, 4, &year) || i >= s.size() || s[i] != '-') return false;
  i++;
  if (!TakeDigits(s, i, 1, 2, &month) || i >= s.size() || s[i] != '-') return false;
  i++;
  if (!TakeDigits(s, i, 1, 2, &day)) return false;
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year)) return false;
  if (i == s.size()) return true;
  char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  int hour, minute, second;
  if (!TakeDigits(s, i, 1, 2, &hour) || i >= s.size() || s[i] != ':') return false;
  i++;
  if (!TakeDigits(s, i, 1, 2, &minute) || i >= s.size() || s[i] != ':') return false;
  i++;
  if (!TakeDigits(s, i, 1, 2, &second)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  // A point or comma is passed only when a digit follows. Otherwise i stays on it and the end
  // checks below refuse the text.
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && IsDigit(s[i + 1])) {
    i++;
    while (i < s.size() && IsDigit(s[i])) i++;
  }
  if (sep == ' ') return i == s.size();
  if (i == s.size()) return false;  // the T forms need a zone
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  i++;
  int zh, zm;
  if (!TakeDigits(s, i, 2, 2, &zh) || i >= s.size() || s[i] != ':') return false;
  i++;
  if (!TakeDigits(s, i, 2, 2, &zm)) return false;
  return i == s.size() && zh <= 24 && zm <= 60;
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool IsBase60Float(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) i++;
  if (i >= n || !IsDigit(s[i])) return false;
  i++;
  while (i < n && (IsDigit(s[i]) || s[i] == '_')) i++;
  int groups = 0;
  while (i < n && s[i] == ':') {
    i++;
    // [0-5]?[0-9]: one or two digits, the first of two at most 5.
    if (i < n && IsDigit(s[i])) {
      // A first digit above 5 is taken alone. In "1:60" the 6 makes a whole group and the 0 is
      // left over, so the final test fails; "190:20:30" gives two groups.
      if (i + 1 < n && IsDigit(s[i + 1]) && s[i] <= '5') {
        i += 2;
      } else {
        i += 1;
      }
    } else {
      return false;
    }
    groups++;
  }
  if (groups == 0) return false;
  if (i < n && s[i] == '.') {
    i++;
    while (i < n && (IsDigit(s[i]) || s[i] == '_')) i++;
  }
  return i == n;
}

// All three tests are needed: ResolvePlain already answers string for "2001-12-14" and
// "190:20:30", so it alone would not ask for quotes around them.
bool PlainReadsAsString(std::string_view text) {
  return ResolvePlain(text).type == Scalar::Type::kString && !IsTimestamp(text) &&
         !IsBase60Float(text);
}

namespace {

// Go's 'g' format with the shortest digits that read back as `v`: exponent
// form (d.ddde+XX, at least two exponent digits) when the decimal exponent is
// below -4 or at least 6, plain decimal otherwise.
template <typename F>
std::string FormatG(F v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that identify v within its own
  // type, which is why this is a template: the float 0.1f gives 0.1, where the same value widened
  // to double would need many more digits.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // [-]d[.ddd]e[+-]xx
  bool neg = false;
  if (sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  // Splits the number into bare digits and an exponent: 1234.5 arrives as 1.2345e+03 and becomes
  // "12345" with exp 3.
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::stoi(std::string(sci.substr(epos + 1)));
  // Strip trailing zeros the shortest form might carry (e.g. "0e+00").
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  int nd = static_cast<int>(digits.size());
  int eprec = 6;
  // 100000 has exponent 5 and stays plain; 1000000 has 6 and becomes 1e+06.
  if (exp < -4 || exp >= eprec) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  int dp = exp + 1;  // digits before the point
  // Small values need zeros after the point: 0.00012 has digits "12" and exp -4, so dp is -3 and
  // three zeros go before them.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, dp);
    out += '.';
    out += digits.substr(dp);
  }
  return out;
}

}  // namespace

std::string FormatFloatG(double v) { return FormatG(v); }
std::string FormatFloatG32(float v) { return FormatG(v); }

}  // namespace qo::yaml
