// Floating-point text as Go's strconv writes and reads it.
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "lib/gofmt/strconv.h"

namespace qo::gofmt {
namespace {

// A decimal mantissa: the value is 0.d[0]d[1]... * 10^dp, without trailing
// zeros; nd == 0 means zero.
struct Digits {
  // ReadScientific writes here without a bounds check. FixedDigits is asked for at most 780 digits
  // and the shortest form needs far fewer, so raising that cap means enlarging this array as well.
  char d[800];
  int nd = 0;
  // Position of the decimal point relative to the first digit: 1250 is stored as "125" with nd 3
  // and dp 4, and 0.0125 as "125" with dp -1.
  int dp = 0;
};

// Reads to_chars' scientific output ("d.ddde+XX") into `digs`.
void ReadScientific(std::string_view text, Digits& digs) {
  digs.nd = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') digs.d[digs.nd++] = text[i];
  }
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over. The text must contain an
  // 'e', which holds for finite input.
  std::from_chars(text.data() + i + 1 + (text[i + 1] == '+'), text.data() + text.size(), exp);
  while (digs.nd > 0 && digs.d[digs.nd - 1] == '0') --digs.nd;
  // Scientific text has one digit before the point and Digits has none, hence the extra 1:
  // "1.25e+03" gives dp 4.
  digs.dp = digs.nd == 0 ? 0 : exp + 1;
}

// The shortest digits that read back as `f` (a float when `bit_size` is 32).
void ShortestDigits(double f, int bit_size, Digits& digs) {
  char buf[64];
  // The float overload matters: 0.1f yields "1e-01", while the same value widened to double would
  // need 17 digits.
  std::to_chars_result r = bit_size == 32
      ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific)
      : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  ReadScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), digs);
}

// `f` correctly rounded to `n` significant digits (n >= 1).
void FixedDigits(double f, int n, Digits& digs) {
  char buf[900];
  // The precision of to_chars counts digits after the point, so n significant digits are n - 1
  // here.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific, n - 1);
  ReadScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), digs);
}

// Writes one digit, then `prec` more, padding with zeros once the stored digits run out. Digits
// "125" with dp 4 and prec 4 give "1.2500e+03". Nothing is rounded here, so the digits must
// already be rounded.
void FmtE(std::string& out, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) out += '-';
  out += d.nd != 0 ? d.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(d.nd, prec + 1);
    if (i < m) {
      out.append(d.d + i, static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  // The exponent has at least two digits, and three when it reaches 100.
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

void FmtF(std::string& out, bool neg, const Digits& d, int prec) {
  if (neg) out += '-';
  if (d.dp > 0) {
    int m = std::min(d.nd, d.dp);
    out.append(d.d, static_cast<size_t>(m));
    for (; m < d.dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Index of the i-th digit after the point. Negative indexes are zeros between the point and
      // the first digit: "125" with dp -1 and prec 4 gives "0.0125".
      int j = d.dp + i - 1;
      out += (j >= 0 && j < d.nd) ? d.d[j] : '0';
    }
  }
}

// Sets the ASCII lower-case bit. Digits are unchanged and no non-letter becomes a letter, so
// comparing the result with a letter is exact.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Only `a` is folded, so `b` must be given in lower case.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != b[i]) return false;
  }
  return true;
}

// Checks `s` against Go's floating-point literal syntax (with optional sign)
// and returns it without underscores, or nothing when it does not match.
std::optional<std::string> CleanFloat(std::string_view s) {
  size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  // Requires a character after the prefix; a bare "0x" is scanned as decimal, stops at the 'x' and
  // fails the full-length check below.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool sawdot = false, sawdigits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawdot) break;
      sawdot = true;
    } else if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      sawdigits = true;
    } else {
      break;
    }
  }
  if (!sawdigits) return std::nullopt;
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // A digit must come first, so "1e" and "1e_5" fail here, although the loop below accepts later
    // underscores.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return std::nullopt;  // hexadecimal mantissas need an exponent
  }
  if (i != s.size()) return std::nullopt;
  // The loops above take underscores anywhere; their placement is judged on the original text,
  // before they are removed.
  if (underscores && !UnderscoreOK(s)) return std::nullopt;
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean += c;
  }
  return clean;
}

// strtod's decimal point follows the process locale; passing a fixed "C" locale keeps it a dot.
// The object is created once and kept for the life of the process.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}


// The sign, mantissa and binary exponent of `f` as stored: the value is
// mant × 2^(exp - mant_bits), with the implicit leading bit made explicit.
struct Bits {
  bool neg;
  uint64_t mant;
  int exp;
  int mant_bits;
};

Bits Decompose(double f, int bit_size) {
  Bits b{};
  int exp_bits, bias;
  uint64_t raw;
  if (bit_size == 32) {
    float g = static_cast<float>(f);
    uint32_t r;
    std::memcpy(&r, &g, sizeof r);
    raw = r;
    b.mant_bits = 23, exp_bits = 8, bias = -127;
  } else {
    std::memcpy(&raw, &f, sizeof raw);
    b.mant_bits = 52, exp_bits = 11, bias = -1023;
  }
  b.neg = (raw >> (b.mant_bits + exp_bits)) != 0;
  int exp = static_cast<int>(raw >> b.mant_bits) & ((1 << exp_bits) - 1);
  b.mant = raw & ((uint64_t{1} << b.mant_bits) - 1);
  if (exp == 0) {
    // Subnormals have no implicit bit and share the exponent of the smallest normal number, so a
    // stored 0 counts as 1.
    ++exp;  // subnormal
  } else {
    b.mant |= uint64_t{1} << b.mant_bits;
  }
  b.exp = exp + bias;
  return b;
}

// Go's 'b' format: decimal mantissa, "p", binary exponent ("4503599627370496p-52").
std::string FmtB(const Bits& b) {
  std::string out = b.neg ? "-" : "";
  out += std::to_string(b.mant);
  out += 'p';
  int exp = b.exp - b.mant_bits;
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
  return out;
}

// Go's 'x' and 'X' formats: a normalised hexadecimal mantissa "0x1.8p+03",
// rounded half to even to `prec` hex digits (all needed digits when -1),
// with an exponent of at least two digits.
std::string FmtX(Bits b, int prec, char fmt) {
  uint64_t mant = b.mant;
  int exp = b.exp;
  if (mant == 0) exp = 0;
  // Puts the leading bit at bit 60, leaving 60 bits below it for 15 hex digits. The loop then
  // shifts subnormals up to the same position, lowering the exponent to match.
  mant <<= 60 - b.mant_bits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // `extra` holds the dropped bits, with 1 << 59 being exactly half. Mixing in the lowest kept
    // bit rounds a tie up only when that bit is odd. For 1.5 at prec 0 the kept 1 becomes 2, and
    // the carry step below turns it into "0x1p+01".
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out = b.neg ? "-" : "";
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  // Pushes the leading bit out of the word, so the next hex digit is in the top four bits.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += fmt == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

}  // namespace

std::string FormatFloat(double f, char fmt, int prec, int bit_size) {
  if (bit_size == 32) f = static_cast<float>(f);
  // NaN and infinities return before `fmt` is checked, so they print the same under any format.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (fmt == 'b') return FmtB(Decompose(f, bit_size));
  if (fmt == 'x' || fmt == 'X') return FmtX(Decompose(f, bit_size), prec, fmt);
  if (fmt != 'e' && fmt != 'E' && fmt != 'f' && fmt != 'g' && fmt != 'G') return std::string{'%', fmt};
  // signbit also catches negative zero, which a comparison with 0 would miss.
  const bool neg = std::signbit(f);
  const double a = std::fabs(f);
  std::string out;

  if (fmt == 'f' && prec >= 0) {
    // Fixed notation rounds at a position after the point, however many
    // digits that takes.
    if (neg) out += '-';
    // The largest double has 309 digits before the point, so 330 extra bytes leave room for them
    // and the point.
    std::string buf(static_cast<size_t>(prec) + 330, '\0');
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, prec);
    out.append(buf.data(), r.ptr);
    return out;
  }

  Digits digs;
  const bool shortest = prec < 0;
  if (shortest) {
    ShortestDigits(a, bit_size, digs);
    // Derives a precision that shows every shortest digit: 12.5 has nd 3 and dp 2, so 'e' gets 2
    // and 'f' gets 1.
    switch (fmt) {
      case 'e': case 'E': prec = std::max(digs.nd - 1, 0); break;
      case 'f': prec = std::max(digs.nd - digs.dp, 0); break;
      default: prec = digs.nd; break;
    }
  } else {
    int n = prec;
    if (fmt == 'e' || fmt == 'E') {
      n = prec + 1;
    } else if (prec == 0) {
      prec = n = 1;
    }
    if (a == 0) {
      digs.nd = 0;
      digs.dp = 0;
    } else {
      // A double has at most 767 significant decimal digits, so the cap loses nothing; FmtE
      // supplies further zeros.
      FixedDigits(a, std::min(n, 780), digs);
    }
  }

  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(out, neg, digs, prec, fmt);
      return out;
    case 'f':
      FmtF(out, neg, digs, prec);
      return out;
    default: {
      int eprec = prec;
      if (eprec > digs.nd && digs.nd >= digs.dp) eprec = digs.nd;
      // Shortest output switches to an exponent from a millionth upwards.
      if (shortest) eprec = 6;
      int exp = digs.dp - 1;
      // For shortest output 100000 stays fixed but 1000000 becomes "1e+06"; at the small end
      // 0.0001 stays fixed and 0.00001 becomes "1e-05".
      if (exp < -4 || exp >= eprec) {
        if (prec > digs.nd) prec = digs.nd;
        FmtE(out, neg, digs, prec - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      // Drops trailing zeros: 12.5 at prec 10 falls to 3 digits, of which 3 - 2 = 1 follows the
      // point.
      if (prec > digs.dp) prec = digs.nd;
      FmtF(out, neg, digs, std::max(prec - digs.dp, 0));
      return out;
    }
  }
}

Result<double> ParseFloat(std::string_view s, int bit_size) {
  static constexpr std::string_view kFn = "ParseFloat";
  {
    std::string_view t = s;
    double sign = 1;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      sign = t[0] == '-' ? -1 : 1;
      t.remove_prefix(1);
      if (EqualFold(t, "inf") || EqualFold(t, "infinity")) return sign * HUGE_VAL;
    } else if (EqualFold(t, "inf") || EqualFold(t, "infinity")) {
      return HUGE_VAL;
    } else if (EqualFold(t, "nan")) {
      return std::nan("");
    }
  }
  // The syntax is checked first because strtod accepts more than Go does, such as leading spaces.
  auto clean = CleanFloat(s);
  if (!clean) return Fail(NumError(kFn, s, ErrSyntax()));
  double value;
  if (bit_size == 32) {
    // Converting straight to float rounds once; going through double could round twice and miss
    // the nearest float.
    value = strtof_l(clean->c_str(), nullptr, CLocale());
  } else {
    value = strtod_l(clean->c_str(), nullptr, CLocale());
  }
  // Spelled-out infinities have already returned, so an infinity here means overflow. Underflow is
  // no error: "1e-400" gives 0.
  if (std::isinf(value)) return Fail(NumError(kFn, s, ErrRange()));
  return value;
}

}  // namespace qo::gofmt
