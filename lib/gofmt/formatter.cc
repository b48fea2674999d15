#include "lib/gofmt/formatter.h"

#include <algorithm>

#include "lib/gofmt/quote.h"
#include "lib/gofmt/strconv.h"

namespace qo::gofmt {

namespace {
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr char32_t kRuneError = 0xFFFD;
}  // namespace

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<size_t>(std::max(DecodeRune(s).width, 1)));
    ++n;
  }
  return n;
}

void Formatter::WritePadding(int n) {
  if (n <= 0) return;
  buf.append(static_cast<size_t>(n), f.zero ? '0' : ' ');
}

void Formatter::Pad(std::string_view s) {
  if (!f.wid_present || f.wid == 0) {
    buf += s;
    return;
  }
  int width = f.wid - static_cast<int>(RuneCount(s));
  if (!f.minus) {
    WritePadding(width);
    buf += s;
  } else {
    buf += s;
    WritePadding(width);
  }
}

std::string_view Formatter::Truncate(std::string_view s) const {
  if (!f.prec_present) return s;
  size_t i = 0;
  for (int n = 0; i < s.size(); ++n) {
    if (n == f.prec) return s.substr(0, i);
    i += static_cast<size_t>(std::max(DecodeRune(s.substr(i)).width, 1));
  }
  return s;
}

void Formatter::FmtSx(std::string_view s, std::string_view digits) {
  int length = static_cast<int>(s.size());
  if (f.prec_present && f.prec < length) length = f.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f.space) {
      if (f.sharp) width *= 2;
      width += length - 1;
    } else if (f.sharp) {
      width += 2;
    }
  } else {
    if (f.wid_present) WritePadding(f.wid);
    return;
  }
  if (f.wid_present && f.wid > width && !f.minus) WritePadding(f.wid - width);
  if (f.sharp) {
    buf += '0';
    buf += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    if (f.space && i > 0) {
      buf += ' ';
      if (f.sharp) {
        buf += '0';
        buf += digits[16];
      }
    }
    auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    buf += digits[c >> 4];
    buf += digits[c & 0xF];
  }
  if (f.wid_present && f.wid > width && f.minus) WritePadding(f.wid - width);
}

void Formatter::FmtQ(std::string_view s) {
  s = Truncate(s);
  if (f.sharp && CanBackquote(s)) {
    Pad("`" + std::string(s) + "`");
    return;
  }
  Pad(f.plus ? QuoteToASCII(s) : Quote(s));
}

void Formatter::FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = 0 - u;
  int prec = 0;
  if (f.prec_present) {
    prec = f.prec;
    if (prec == 0 && u == 0) {
      bool old_zero = f.zero;
      f.zero = false;
      WritePadding(f.wid);
      f.zero = old_zero;
      return;
    }
  } else if (f.zero && !f.minus && f.wid_present) {
    prec = f.wid;
    if (negative || f.plus || f.space) --prec;
  }
  std::string out;
  do {
    out += digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  while (static_cast<int>(out.size()) < prec) out += '0';
  if (f.sharp) {
    switch (base) {
      case 2: out += "b0"; break;
      case 8:
        if (out.back() != '0') out += '0';
        break;
      case 16:
        out += digits[16];
        out += '0';
        break;
      default: break;
    }
  }
  if (verb == 'O') out += "o0";
  if (negative) {
    out += '-';
  } else if (f.plus) {
    out += '+';
  } else if (f.space) {
    out += ' ';
  }
  std::reverse(out.begin(), out.end());
  bool old_zero = f.zero;
  f.zero = false;
  Pad(out);
  f.zero = old_zero;
}

void Formatter::FmtC(uint64_t c) {
  std::string s;
  AppendRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
  Pad(s);
}

void Formatter::FmtQc(uint64_t c) {
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  Pad(f.plus ? QuoteRuneToASCII(r) : QuoteRune(r));
}

void Formatter::FmtUnicode(uint64_t u) {
  std::string out = "U+";
  std::string hex = FormatUint(u, 16);
  for (auto& c : hex) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  int prec = std::max(4, f.prec_present ? f.prec : 0);
  for (int n = static_cast<int>(hex.size()); n < prec; ++n) out += '0';
  out += hex;
  if (f.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    out += " '";
    AppendRune(out, static_cast<char32_t>(u));
    out += '\'';
  }
  bool old_zero = f.zero;
  f.zero = false;
  Pad(out);
  f.zero = old_zero;
}

void Formatter::FmtFloat(double v, int size, char verb, int prec) {
  if (f.prec_present) prec = f.prec;
  std::string num = FormatFloat(v, verb, prec, size);
  if (num[0] != '-' && num[0] != '+') num = "+" + num;
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    bool old_zero = f.zero;
    f.zero = false;
    if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
    Pad(num);
    f.zero = old_zero;
    return;
  }
  if (f.sharp && verb != 'b') {
    // # always shows a decimal point and, for %g and %x, keeps the
    // significant digits up to the precision (6 when none is given).
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false, saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
        continue;
      }
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') saw_nonzero = true;
      if (saw_nonzero) --digits;
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') --digits;
      num += '.';
    }
    if (digits > 0) num.append(static_cast<size_t>(digits), '0');
    num += tail;
  }
  if (f.plus || num[0] != '+') {
    if (f.zero && f.wid_present && f.wid > static_cast<int>(num.size())) {
      buf += num[0];
      WritePadding(f.wid - static_cast<int>(num.size()));
      buf.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

}  // namespace qo::gofmt
