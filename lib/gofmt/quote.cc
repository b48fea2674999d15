/*
 * Converts between raw text and quoted literals, on top of a strict UTF-8 decoder and encoder.
 * Quoting walks the string, copies plain ASCII in runs and sends the rest through DecodeRune to
 * AppendEscapedRune, which decides between printing and escaping. Unquote goes the other way, one
 * UnquoteChar step at a time. Both directions depend on the width DecodeRune reports: 1 for a byte
 * of 0x80 or above marks invalid input. Quoting keeps such bytes as \x escapes instead of losing
 * them.
 */
#include "lib/gofmt/quote.h"

#include <utf8proc.h>

namespace qo::gofmt {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

// Excludes surrogates (0xD800 to 0xDFFF), which UTF-8 may not encode, and values above the last
// code point.
bool ValidRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= 0x10FFFF); }

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// The order of tests matters: quote and backslash are printable, so they must be escaped before
// the printable test lets them through. Only the quote in use is escaped; the other kind is
// copied.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // Control characters without a short escape get two hex digits, so 0x01 becomes \x01.
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  }
}

void AppendQuotedWith(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out += quote;
  // Each pass removes at least one byte. The run test also stops at bytes of 0x80 and above
  // whether char is signed (they are below 0x20) or unsigned (they are above 0x7F).
  while (!s.empty()) {
    // Runs of printable ASCII other than the quote and backslash go as they are.
    size_t run = 0;
    while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7F && s[run] != quote && s[run] != '\\') ++run;
    if (run > 0) {
      out.append(s.data(), run);
      s.remove_prefix(run);
      continue;
    }
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      AppendEscapedRune(out, c, quote, ascii_only);
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    // The original byte is written, not U+FFFD. A genuine U+FFFD in the text has width 3 and takes
    // the other branch.
    if (d.width == 1) {
      AppendHexByte(out, c);
    } else {
      AppendEscapedRune(out, d.rune, quote, ascii_only);
    }
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  out += quote;
}

// One character of a quoted literal body (Go's strconv.UnquoteChar). On
// success stores the value, whether it is a rune to encode as UTF-8 (as
// opposed to a single byte), and advances `s`.
bool UnquoteChar(std::string_view& s, char quote, char32_t& value, bool& multibyte) {
  multibyte = false;
  if (s.empty()) return false;
  auto c = static_cast<unsigned char>(s[0]);
  // An unescaped closing quote is not a character of the body. Inside the other kind of quotes it
  // is ordinary text.
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    DecodedRune d = DecodeRune(s);
    value = d.rune;
    multibyte = true;
    s.remove_prefix(static_cast<size_t>(d.width));
    return true;
  }
  if (c != '\\') {
    value = c;
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char e = s[1];
  // The backslash and its letter are gone before the escape is checked, so after a failure `s` may
  // be partly consumed and should not be used further.
  s.remove_prefix(2);
  switch (e) {
    case 'a': value = '\a'; return true;
    case 'b': value = '\b'; return true;
    case 'f': value = '\f'; return true;
    case 'n': value = '\n'; return true;
    case 'r': value = '\r'; return true;
    case 't': value = '\t'; return true;
    case 'v': value = '\v'; return true;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      // The digit count is fixed, so a short escape fails instead of taking fewer digits.
      if (s.size() < n) return false;
      char32_t v = 0;
      for (size_t j = 0; j < n; ++j) {
        int x = HexDigitValue(s[j]);
        if (x < 0) return false;
        // Eight digits of four bits exactly fill the 32 bits of `v`, so nothing is shifted out.
        v = (v << 4) | static_cast<char32_t>(x);
      }
      s.remove_prefix(n);
      if (e != 'x') {
        if (!ValidRune(v)) return false;
        multibyte = true;
      }
      value = v;
      return true;
    }
    case '0': case '1': case '2': case '3':
    case '4': case '5': case '6': case '7': {
      // Octal escapes have exactly three digits. They can reach 511, hence the later check that
      // the value fits a byte: \377 passes, \400 fails.
      char32_t v = static_cast<char32_t>(e - '0');
      if (s.size() < 2) return false;
      for (size_t j = 0; j < 2; ++j) {
        if (s[j] < '0' || s[j] > '7') return false;
        v = (v << 3) | static_cast<char32_t>(s[j] - '0');
      }
      s.remove_prefix(2);
      if (v > 255) return false;
      value = v;
      return true;
    }
    case '\\': value = '\\'; return true;
    case '\'':
    case '"':
      // Only the enclosing quote may be escaped, so \' is an error between double quotes.
      if (e != quote) return false;
      value = static_cast<char32_t>(e);
      return true;
    default:
      return false;
  }
}

}  // namespace

// Returns -1 for anything that is not a hex digit, so callers must test the sign before using the
// value.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One shared instance, built on the first call, so callers can compare an error against it.
const Error& ErrSyntax() {
  static const Error err = New("invalid syntax");
  return err;
}

const Error& ErrRange() {
  static const Error err = New("value out of range");
  return err;
}

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  // Checked before the cast to a signed 32-bit value, which very large inputs would turn negative.
  if (r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  if (r > 0x10FFFF) return false;
  // Accepts decimal digits of any script, but not other numerals such as superscript two, which
  // has a different category.
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (!ValidRune(r)) return false;
  // Lists letters, marks, numbers, punctuation and symbols. Separators are left out, so ASCII
  // space is the one printable space and U+00A0 gets escaped.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Callers rely on the width: 0 for empty input, 1 for ASCII or an invalid byte, 2 to 4 for a valid
// sequence. Errors consume a single byte, so decoding resumes at the very next one.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Includes the bounds check, so a sequence cut off at the end of `s` counts as invalid and is
  // not read past.
  auto cont = [&](size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  // Lead bytes C0 and C1 are left out because they could only spell ASCII in two bytes. C3 A9
  // decodes as 3 shifted left by 6, plus 0x29, which is 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {(static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    auto b1 = static_cast<unsigned char>(s[1]);
    if (b0 == 0xE0 && b1 < 0xA0) return {kRuneError, 1};  // overlong
    if (b0 == 0xED && b1 > 0x9F) return {kRuneError, 1};  // surrogate
    return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    auto b1 = static_cast<unsigned char>(s[1]);
    if (b0 == 0xF0 && b1 < 0x90) return {kRuneError, 1};  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return {kRuneError, 1};  // beyond U+10FFFF
    return {(static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3), 4};
  }
  // Reached by stray continuation bytes and by lead bytes that valid UTF-8 does not use.
  return {kRuneError, 1};
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    // With ASCII taken out first, a width of 1 below can only mean an invalid byte.
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.width == 1) return false;
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // Substitution ensures that the output is valid UTF-8 for every argument.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // The top four bits go in the lead byte, then six bits per byte: U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedWith(out, s, '"', false);
  return out;
}

void AppendQuote(std::string& out, std::string_view s) { AppendQuotedWith(out, s, '"', false); }

// Works byte by byte without decoding, so "é" comes out as \xc3\xa9 and a newline as \x0a, not \n.
std::string QuoteBytes(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      AppendHexByte(out, c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedWith(out, s, '"', true);
  return out;
}

std::string QuoteRune(char32_t r) {
  // Replacing first matters for the output: U+FFFD is printable and appears as itself, while an
  // invalid rune passed on would be written as an escape.
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', false);
  out += '\'';
  return out;
}

std::string QuoteRuneToASCII(char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', true);
  out += '\'';
  return out;
}

// A backquoted literal has no escapes, so everything in it must survive as plain text. Invalid
// UTF-8, the byte order mark, backquotes and control characters other than tab rule it out.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(d.width));
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    // A genuine U+FFFD was already accepted above as a wider rune, so this catches only invalid
    // bytes.
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

Result<std::string> Unquote(std::string_view in) {
  if (in.size() < 2) return Fail(ErrSyntax());
  char quote = in[0];
  // For backquotes this is the real end of the literal. For the other quotes it may be an escaped
  // one, so it merely proves a second quote exists and the loop below finds the true end.
  size_t close = in.find(quote, 1);
  if (close == std::string_view::npos) return Fail(ErrSyntax());
  if (quote == '`') {
    if (close + 1 != in.size()) return Fail(ErrSyntax());
    std::string out;
    out.reserve(close - 1);
    for (char c : in.substr(1, close - 1)) {
      // Carriage returns are dropped from raw literals, so the result can be shorter than the text
      // between the quotes.
      if (c != '\r') out += c;
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return Fail(ErrSyntax());

  std::string_view body = in.substr(1);
  std::string out;
  out.reserve(in.size());
  while (!body.empty() && body[0] != quote) {
    // A raw line break is refused; it has to be written as \n.
    if (body[0] == '\n') return Fail(ErrSyntax());
    char32_t value = 0;
    bool multibyte = false;
    if (!UnquoteChar(body, quote, value, multibyte)) return Fail(ErrSyntax());
    // Byte escapes are copied unencoded, so the result need not be valid UTF-8.
    if (value < 0x80 || !multibyte) {
      out += static_cast<char>(value);
    } else {
      AppendRune(out, value);
    }
    // Single quotes hold at most one character; with 'ab' the check below finds "b" where the
    // closing quote belongs and fails.
    if (quote == '\'') break;
  }
  if (body.empty() || body[0] != quote) return Fail(ErrSyntax());
  body.remove_prefix(1);
  // Text after the closing quote is an error, not a remainder handed back.
  if (!body.empty()) return Fail(ErrSyntax());
  return out;
}

}  // namespace qo::gofmt
