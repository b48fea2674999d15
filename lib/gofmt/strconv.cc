/*
 * Converts integers and booleans to text and back with Go's rules and error texts. The public
 * parsers are thin wrappers: ParseUintAs does the digit work, ParseIntAs adds the sign and the
 * signed limits on top of it, and the name passed down appears in the error. Failures are built by
 * NumError, which keeps the reason as a cause so that callers can test for it. Formatting goes
 * through FormatUint, with FormatInt adding the minus sign.
 */
#include "lib/gofmt/strconv.h"

#include <algorithm>

namespace qo::gofmt {
namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Sets the bit that separates the ASCII cases. Other characters change too, but only letters land
// in a..z, so the result is fit for comparing with letters and for nothing else.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

Error SyntaxError(std::string_view fn, std::string_view s) { return NumError(fn, s, ErrSyntax()); }
Error RangeError(std::string_view fn, std::string_view s) { return NumError(fn, s, ErrRange()); }

// ParseUint's work, with the function name for errors and the original text.
Result<uint64_t> ParseUintAs(std::string_view fn, std::string_view s, int base, int bit_size,
                             uint64_t* range_value) {
  if (s.empty()) return Fail(SyntaxError(fn, s));
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // The size check demands something after the prefix. A bare "0x" therefore falls to the
      // octal branch, where x counts as digit 33 and is rejected.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        // For a lone "0" this leaves no characters, the loop below does not run and the result is
        // 0.
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Fail(NumError(fn, s0, New("invalid base " + Itoa(base))));
  }
  if (bit_size == 0) {
    bit_size = 64;
  } else if (bit_size < 0 || bit_size > 64) {
    return Fail(NumError(fn, s0, New("invalid bit size " + Itoa(bit_size))));
  }
  // The smallest n for which n * base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  // Shifting a 64-bit value by 64 is undefined, so the full size needs its own case. Size 8 gives
  // 255.
  const uint64_t max_val = bit_size == 64 ? UINT64_MAX : (uint64_t{1} << bit_size) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      // Underscores are skipped here and their placement is checked once at the end, against the
      // text with its prefix.
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return Fail(SyntaxError(fn, s0));
    }
    if (d >= base) return Fail(SyntaxError(fn, s0));
    if (n >= cutoff) {
      if (range_value) *range_value = max_val;
      return Fail(RangeError(fn, s0));
    }
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The first test catches wraparound at 64 bits, the second a narrower size: "256" in 8 bits
    // reaches 250 + 6, which is above 255.
    if (n1 < n || n1 > max_val) {
      if (range_value) *range_value = max_val;
      return Fail(RangeError(fn, s0));
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return Fail(SyntaxError(fn, s0));
  return n;
}

Result<int64_t> ParseIntAs(std::string_view fn, std::string_view s, int base, int bit_size) {
  if (s.empty()) return Fail(SyntaxError(fn, s));
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t range_value = 0;
  auto un = ParseUintAs(fn, s, base, bit_size, &range_value);
  uint64_t u;
  if (!un) {
    // A range error is not returned from here. The saturated value goes on to the signed limits
    // below, which report the text with its sign.
    if (!Is(un.error(), ErrRange())) {
      // Report the text with its sign, as given.
      return Fail(NumError(fn, s0, un.error().Causes().front()));
    }
    u = range_value;
  } else {
    u = *un;
  }
  // ParseUintAs replaced 0 only in its own copy, and the shift below would otherwise be by -1.
  if (bit_size == 0) bit_size = 64;
  // For 8 bits this is 128: too large as a positive value, but allowed after a minus.
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if (!neg && u >= cutoff) return Fail(RangeError(fn, s0));
  if (neg && u > cutoff) return Fail(RangeError(fn, s0));
  // The negation is done unsigned, so a magnitude of 2^63 becomes INT64_MIN without signed
  // overflow.
  if (neg) return static_cast<int64_t>(0 - u);
  return static_cast<int64_t>(u);
}

}  // namespace

// Whether the underscores in a number are placed as Go's syntax allows:
// only between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // The class of the previous character: ^ at the start, 0 for a digit or base prefix, _ for an
  // underscore and ! for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Error NumError(std::string_view func, std::string_view num, const Error& cause) {
  std::string msg = "strconv.";
  msg += func;
  msg += ": parsing ";
  AppendQuote(msg, num);
  msg += ": ";
  msg += cause.Message();
  return Error::Make(std::move(msg), {cause}, kNumError);
}

std::string FormatUint(uint64_t u, int base) {
  base = std::clamp(base, 2, 36);
  // Base 2 needs 64 places. Remainders come out lowest digit first, so the buffer is filled from
  // its end, and the do loop makes zero print as "0".
  char buf[65];
  int i = 65;
  do {
    buf[--i] = kDigits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  return std::string(buf + i, buf + 65);
}

std::string FormatInt(int64_t i, int base) {
  // Negating after the cast also works for INT64_MIN, which has no positive int64_t.
  if (i < 0) return "-" + FormatUint(0 - static_cast<uint64_t>(i), base);
  return FormatUint(static_cast<uint64_t>(i), base);
}

std::string Itoa(int64_t i) { return FormatInt(i, 10); }

std::string FormatBool(bool b) { return b ? "true" : "false"; }

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(SyntaxError("ParseBool", s));
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size) {
  return ParseUintAs("ParseUint", s, base, bit_size, nullptr);
}

Result<int64_t> ParseInt(std::string_view s, int base, int bit_size) {
  return ParseIntAs("ParseInt", s, base, bit_size);
}

Result<int64_t> Atoi(std::string_view s) { return ParseIntAs("Atoi", s, 10, 64); }

}  // namespace qo::gofmt
