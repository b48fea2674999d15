/*
 * Turns a format string and operands into text. RunPrintf drives a PrintfRun, which copies literal
 * text, parses each directive into the shared flags `f`, and asks the operands object to print;
 * that object can call back into the Fmt methods, which read `f` and append to `buf`. Most of
 * these end in Pad, which applies the width, so flags must be set before a Fmt method is called.
 * Methods that switch off zero padding for their own output put the flag back, leaving `f` as the
 * directive set it.
 */
#include "lib/gofmt/formatter.h"

#include <algorithm>

#include "lib/gofmt/quote.h"
#include "lib/gofmt/strconv.h"

namespace qo::gofmt {

namespace {
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr char32_t kRuneError = 0xFFFD;
}  // namespace

// The lower bound of 1 on the step keeps the loop moving even if a decoded width were 0.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<size_t>(std::max(DecodeRune(s).width, 1)));
    ++n;
  }
  return n;
}

// Zero and negative counts write nothing, so callers may pass width minus length without checking
// which is larger.
void Formatter::WritePadding(int n) {
  if (n <= 0) return;
  buf.append(static_cast<size_t>(n), f.zero ? '0' : ' ');
}

void Formatter::Pad(std::string_view s) {
  if (!f.wid_present || f.wid == 0) {
    buf += s;
    return;
  }
  // Width counts runes, not bytes: "é" takes two bytes but one column, so a width of 3 adds two
  // pad characters.
  int width = f.wid - static_cast<int>(RuneCount(s));
  if (!f.minus) {
    WritePadding(width);
    buf += s;
  } else {
    buf += s;
    WritePadding(width);
  }
}

// Returns a view into `s`, cut on a rune boundary: with precision 2, "héllo" keeps "hé", which is
// three bytes. A precision beyond the end returns all of `s`.
std::string_view Formatter::Truncate(std::string_view s) const {
  if (!f.prec_present) return s;
  size_t i = 0;
  for (int n = 0; i < s.size(); ++n) {
    if (n == f.prec) return s.substr(0, i);
    i += static_cast<size_t>(std::max(DecodeRune(s.substr(i)).width, 1));
  }
  return s;
}

// Writes straight into `buf` instead of going through Pad, so the final width has to be worked out
// first. `digits` must have the prefix letter at index 16, after the sixteen digits.
void Formatter::FmtSx(std::string_view s, std::string_view digits) {
  int length = static_cast<int>(s.size());
  // Precision limits input bytes here, not runes or output digits.
  if (f.prec_present && f.prec < length) length = f.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f.space) {
      // With both flags each byte gets its own 0x and the separators are added: three bytes make 6
      // digits, doubled to 12, plus 2 spaces, 14 in all, as in "0x61 0x62 0x63".
      if (f.sharp) width *= 2;
      width += length - 1;
    } else if (f.sharp) {
      width += 2;
    }
  } else {
    // With no bytes to show, not even the # prefix is written, just the padding.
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
  // Cutting before quoting makes the precision count source runes; the quotes and escapes come on
  // top.
  s = Truncate(s);
  if (f.sharp && CanBackquote(s)) {
    Pad("`" + std::string(s) + "`");
    return;
  }
  Pad(f.plus ? QuoteToASCII(s) : Quote(s));
}

// Builds the number backwards, lowest digit first, then zeros, prefix and sign, and reverses it
// once at the end. `base` must be at least 2 for the digit loop to finish.
void Formatter::FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negating as unsigned is defined for every value, including the smallest int64_t, whose
  // magnitude 2^63 fits in uint64_t but not in int64_t.
  if (negative) u = 0 - u;
  int prec = 0;
  if (f.prec_present) {
    prec = f.prec;
    // An explicit precision of 0 prints the value 0 as nothing but spaces to the width, without
    // digit or sign.
    if (prec == 0 && u == 0) {
      bool old_zero = f.zero;
      f.zero = false;
      WritePadding(f.wid);
      f.zero = old_zero;
      return;
    }
  } else if (f.zero && !f.minus && f.wid_present) {
    // The 0 flag is turned into a minimum digit count so that the zeros land after the sign. For
    // 42 with a width of 5 and a plus flag, `prec` becomes 4 and the result is "+0042". The #
    // prefix is not deducted and adds to the width.
    prec = f.wid;
    if (negative || f.plus || f.space) --prec;
  }
  std::string out;
  do {
    out += digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  while (static_cast<int>(out.size()) < prec) out += '0';
  // Prefixes go in reversed, so "b0" reads "0b" in the end. Octal adds a zero only if the number
  // does not already start with one.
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
  // Zeros were already added as digits; more of them from Pad would stand before the sign, so the
  // remaining width is filled with spaces.
  bool old_zero = f.zero;
  f.zero = false;
  Pad(out);
  f.zero = old_zero;
}

void Formatter::FmtC(uint64_t c) {
  std::string s;
  // The range check is done on the full 64 bits, since narrowing first could turn a huge number
  // into a valid rune.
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
  // Four digits are the minimum and a precision can only raise it: 0x41 gives U+0041, and with #
  // also its character, "U+0041 'A'".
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
  // From here on num[0] is a sign and the number starts at num[1]; the code below relies on this
  // and drops an unwanted plus at the end.
  if (num[0] != '-' && num[0] != '+') num = "+" + num;
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  // Infinity and NaN are padded with spaces, as zeros before them would not read as a number. NaN
  // loses its added sign unless a plus or space flag asked for one.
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
    // `digits` is the number of significant digits still owed. For 1 under 'g' without a precision
    // it starts at 6, the "1" lowers it to 5, and the point and five zeros give "1.00000".
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false, saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
        continue;
      }
      // The exponent is set aside so the zeros go before it. In hexadecimal forms 'e' is a digit
      // of the mantissa, so there only 'p' ends it.
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') saw_nonzero = true;
      if (saw_nonzero) --digits;
    }
    if (!has_point) {
      // A lone "0" never sets `saw_nonzero`, yet it counts as one digit, so it is subtracted here.
      if (num.size() == 2 && num[1] == '0') --digits;
      num += '.';
    }
    if (digits > 0) num.append(static_cast<size_t>(digits), '0');
    num += tail;
  }
  if (f.plus || num[0] != '+') {
    // Zeros belong between sign and digits: "+3.14" at width 8 becomes "+0003.14". Handing the
    // whole text to Pad would put them before the sign.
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

namespace {

// The bound applies to widths and precisions and keeps a format string or operand from requesting
// enormous padding.
bool TooLarge(int x) { return x > 1000000 || x < -1000000; }

// A decimal number at s[start:end) (Go's parsenum). A number too long to be
// one makes Go give up on the rest of the directive: `newi` moves to `end`.
bool ParseNum(std::string_view s, size_t start, size_t end, int& num, size_t& newi) {
  num = 0;
  bool isnum = false;
  if (start >= end) {
    newi = end;
    return false;
  }
  for (newi = start; newi < end && s[newi] >= '0' && s[newi] <= '9'; ++newi) {
    // Tested before each further digit, so `num` is at most 1000000 when multiplied by ten and the
    // int cannot overflow.
    if (TooLarge(num)) {
      num = 0;
      newi = end;
      return false;
    }
    num = num * 10 + (s[newi] - '0');
    isnum = true;
  }
  return isnum;
}

// One run of the directive loop (Go's pp.doPrintf state).
class PrintfRun {
 public:
  // The operand count is read once here, so the operands must not change in number during the run.
  // References and the format view are kept, and must outlive the object.
  PrintfRun(Formatter& out, std::string_view format, PrintfOperands& operands)
      : out_(out), format_(format), end_(format.size()), operands_(operands), count_(operands.size()) {}

  void Run();

 private:
  // An argument index "[n]" at format_[i:] (Go's argNumber): moves arg_num_
  // to it and returns the index after it; `found` tells whether one was read.
  size_t ArgNumber(size_t i, bool& found);
  // The operand at arg_num_ as width or precision, consumed.
  std::optional<int> IntFromArg();
  void Report(char32_t verb, std::string_view what);

  Formatter& out_;
  std::string_view format_;
  size_t end_;
  PrintfOperands& operands_;
  size_t count_;
  // The next operand to use; an argument index moves it, and later directives continue from there.
  size_t arg_num_ = 0;
  // Set by the first '[' seen in an index position and kept for the whole run, even if that index
  // was bad; it suppresses the EXTRA report.
  bool reordered_ = false;
  // Reset for each directive; once false, the verb is reported as BADINDEX and no operand is
  // printed.
  bool good_arg_num_ = true;
};

size_t PrintfRun::ArgNumber(size_t i, bool& found) {
  found = false;
  if (i >= end_ || format_[i] != '[') return i;
  reordered_ = true;
  std::string_view rest = format_.substr(i);
  // Without a closing bracket just the '[' is skipped. "[2]" instead gives a width of 3 and index
  // 1.
  size_t wid = 1;
  bool ok = false;
  int index = 0;
  if (rest.size() >= 3) {
    for (size_t j = 1; j < rest.size(); ++j) {
      if (rest[j] != ']') continue;
      int n = 0;
      size_t newi = 0;
      bool isnum = ParseNum(rest, 1, j, n, newi);
      wid = j + 1;
      if (isnum && newi == j) {
        ok = true;
        index = n - 1;  // indexes count from 1
      }
      break;
    }
  }
  // `arg_num_` moves only for an index within range, so a bad one leaves the position for later
  // directives unchanged.
  if (ok && index >= 0 && static_cast<size_t>(index) < count_) {
    arg_num_ = static_cast<size_t>(index);
    found = true;
    return i + wid;
  }
  good_arg_num_ = false;
  found = ok;
  return i + wid;
}

std::optional<int> PrintfRun::IntFromArg() {
  if (arg_num_ >= count_) return std::nullopt;
  // The operand is consumed even when it proves not to be a usable integer.
  std::optional<int> n = operands_.Int(arg_num_++);
  if (n && TooLarge(*n)) return std::nullopt;
  return n;
}

void PrintfRun::Report(char32_t verb, std::string_view what) {
  out_.buf += "%!";
  AppendRune(out_.buf, verb);
  out_.buf += '(';
  out_.buf += what;
  out_.buf += ')';
}

// Handles one stretch of literal text and one directive per pass. `after_index` means an index was
// read but not yet used by a star or verb, which is how misplaced indexes such as "%[3]2d" are
// noticed.
void PrintfRun::Run() {
  FormatFlags& f = out_.f;
  bool after_index = false;
  for (size_t i = 0; i < end_;) {
    good_arg_num_ = true;
    size_t lasti = i;
    while (i < end_ && format_[i] != '%') ++i;
    if (i > lasti) out_.buf.append(format_.substr(lasti, i - lasti));
    if (i >= end_) break;
    ++i;  // the '%'
    // Cleared so that nothing carries over from the previous directive.
    f = FormatFlags{};
    for (; i < end_; ++i) {
      char c = format_[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        f.zero = !f.minus;  // zeros pad on the left only
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }

    i = ArgNumber(i, after_index);

    // Width.
    if (i < end_ && format_[i] == '*') {
      ++i;
      std::optional<int> w = IntFromArg();
      f.wid_present = w.has_value();
      f.wid = w.value_or(0);
      if (!f.wid_present) out_.buf += "%!(BADWIDTH)";
      // A negative width operand means left alignment: -5 acts as width 5 with the - flag.
      if (f.wid < 0) {
        f.wid = -f.wid;
        f.minus = true;
        f.zero = false;
      }
      after_index = false;
    } else {
      size_t newi = i;
      f.wid_present = ParseNum(format_, i, end_, f.wid, newi);
      // After an overlong number this is the end of the format, so the directive ends in the
      // NOVERB report.
      i = newi;
      if (after_index && f.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    // Precision.
    if (i + 1 < end_ && format_[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      i = ArgNumber(i, after_index);
      if (i < end_ && format_[i] == '*') {
        ++i;
        std::optional<int> p = IntFromArg();
        // A negative precision makes no sense: it is reported like a bad one.
        f.prec_present = p.has_value() && *p >= 0;
        f.prec = f.prec_present ? *p : 0;
        if (!f.prec_present) out_.buf += "%!(BADPREC)";
        after_index = false;
      } else {
        size_t newi = i;
        f.prec_present = ParseNum(format_, i, end_, f.prec, newi);
        i = newi;
        // A point without digits means precision 0, which differs from having no precision.
        if (!f.prec_present) {
          f.prec = 0;
          f.prec_present = true;
        }
      }
    }

    // Reads the index that belongs to the verb, as the "[2]" in "%[1]*[2]d", unless one is already
    // waiting.
    if (!after_index) i = ArgNumber(i, after_index);

    if (i >= end_) {
      out_.buf += "%!(NOVERB)";
      break;
    }
    DecodedRune d = DecodeRune(format_.substr(i));
    char32_t verb = d.rune;
    i += static_cast<size_t>(d.width);

    if (verb == '%') {
      out_.buf += '%';  // takes no operand and ignores width and precision
    } else if (!good_arg_num_) {
      Report(verb, "BADINDEX");
    } else if (arg_num_ >= count_) {
      Report(verb, "MISSING");
    } else {
      // Under these verbs # and + select another form of the whole value, so they are moved aside
      // to keep the Fmt methods from applying them as number or quoting flags.
      if (verb == 'v' || verb == 'w') {
        f.sharp_v = f.sharp;
        f.sharp = false;
        f.plus_v = f.plus;
        f.plus = false;
      }
      operands_.Print(arg_num_++, verb);
    }
  }
  // Operands reached by index may be used in any order: only an unindexed
  // run reports the ones left over.
  if (!reordered_ && arg_num_ < count_) {
    // Leftover operands are shown plainly, not with the width or flags of the last directive.
    f = FormatFlags{};
    out_.buf += "%!(EXTRA ";
    for (size_t j = arg_num_; j < count_; ++j) {
      if (j > arg_num_) out_.buf += ", ";
      operands_.PrintExtra(j);
    }
    out_.buf += ')';
  }
}

}  // namespace

void RunPrintf(Formatter& out, std::string_view format, PrintfOperands& operands) {
  PrintfRun(out, format, operands).Run();
}

}  // namespace qo::gofmt
