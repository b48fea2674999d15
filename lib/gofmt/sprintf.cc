#include "lib/gofmt/sprintf.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "lib/gofmt/formatter.h"
#include "lib/gofmt/quote.h"
#include "lib/gofmt/strconv.h"

namespace qo::gofmt {

FormatArg::FormatArg(const nlohmann::json& v) { *this = FromJSON(v); }
FormatArg::FormatArg(const nlohmann::ordered_json& v) { *this = FromJSON(v); }

FormatArg::FormatArg(const Error& e) : kind_(Kind::kError), type_(e.Kind().name), s_(e.Message()), error_(e) {}

template <typename J>
FormatArg FormatArg::FromJSON(const J& v) {
  FormatArg a;
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      a = FormatArg(v.template get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      a = FormatArg(v.template get<int64_t>());
      a.type_ = "int";
      break;
    case nlohmann::json::value_t::number_unsigned:
      a = FormatArg(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      a = FormatArg(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      a = FormatArg(v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      a.kind_ = Kind::kList;
      a.type_ = "[]interface {}";
      for (const auto& e : v) a.items_.push_back(FromJSON(e));
      break;
    case nlohmann::json::value_t::object: {
      a.kind_ = Kind::kMap;
      a.type_ = "map[string]interface {}";
      std::vector<std::pair<const std::string*, const J*>> entries;
      for (auto it = v.begin(); it != v.end(); ++it) entries.emplace_back(&it.key(), &it.value());
      std::ranges::sort(entries, [](const auto& x, const auto& y) { return *x.first < *y.first; });
      for (const auto& [k, e] : entries) {
        a.items_.emplace_back(*k);
        a.items_.push_back(FromJSON(*e));
      }
      break;
    }
    default:
      break;  // null (and the rest) is nil
  }
  return a;
}

namespace {

using Flags = FormatFlags;
constexpr std::string_view kLower = kLowerHexDigits;
constexpr std::string_view kUpper = kUpperHexDigits;

class Printer : public Formatter {
 public:
  explicit Printer(bool wrap_errs) : wrap_errs_(wrap_errs) {}

  std::vector<size_t> wrapped;

  void Run(std::string_view format, std::span<const FormatArg> a);
  void PrintValue(const FormatArg& arg) {
    f = Flags{};
    PrintArg(arg, 'v', 0);
  }

 private:
  void BadVerb(char32_t verb, const FormatArg* arg);
  void PrintArg(const FormatArg& arg, char32_t verb, int depth);
  void FmtString(std::string_view s, char32_t verb, const FormatArg& arg);
  void FmtIntegerVerb(uint64_t v, bool is_signed, char32_t verb, const FormatArg& arg);
  void FmtFloatVerb(const FormatArg& arg, char32_t verb);

  bool wrap_errs_;
};

void Printer::BadVerb(char32_t verb, const FormatArg* arg) {
  buf += "%!";
  AppendRune(buf, verb);
  buf += '(';
  if (arg != nullptr && arg->kind() != FormatArg::Kind::kNil) {
    buf += arg->type();
    buf += '=';
    // The flags, width and precision stay in force: "%!d(string=  foo)" for %5d.
    PrintArg(*arg, 'v', 1);
  } else {
    buf += "<nil>";
  }
  buf += ')';
}

void Printer::FmtString(std::string_view s, char32_t verb, const FormatArg& arg) {
  switch (verb) {
    case 'v':
      if (f.sharp_v) {
        FmtQ(s);
      } else {
        Pad(Truncate(s));
      }
      return;
    case 's': Pad(Truncate(s)); return;
    case 'x': FmtSx(s, kLower); return;
    case 'X': FmtSx(s, kUpper); return;
    case 'q': FmtQ(s); return;
    default: BadVerb(verb, &arg); return;
  }
}

void Printer::FmtIntegerVerb(uint64_t v, bool is_signed, char32_t verb, const FormatArg& arg) {
  switch (verb) {
    case 'v':
      if (f.sharp_v && !is_signed) {
        bool sharp = f.sharp;
        f.sharp = true;
        FmtInteger(v, 16, false, 'v', kLower);
        f.sharp = sharp;
      } else {
        FmtInteger(v, 10, is_signed, verb, kLower);
      }
      return;
    case 'd': FmtInteger(v, 10, is_signed, verb, kLower); return;
    case 'b': FmtInteger(v, 2, is_signed, verb, kLower); return;
    case 'o':
    case 'O': FmtInteger(v, 8, is_signed, verb, kLower); return;
    case 'x': FmtInteger(v, 16, is_signed, verb, kLower); return;
    case 'X': FmtInteger(v, 16, is_signed, verb, kUpper); return;
    case 'c': FmtC(v); return;
    case 'q': FmtQc(v); return;
    case 'U': FmtUnicode(v); return;
    default: BadVerb(verb, &arg); return;
  }
}

void Printer::FmtFloatVerb(const FormatArg& arg, char32_t verb) {
  const int size = arg.float_bits();
  switch (verb) {
    case 'v': FmtFloat(arg.f(), size, 'g', -1); return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': FmtFloat(arg.f(), size, static_cast<char>(verb), -1); return;
    case 'f':
    case 'e':
    case 'E': FmtFloat(arg.f(), size, static_cast<char>(verb), 6); return;
    case 'F': FmtFloat(arg.f(), size, 'f', 6); return;
    default: BadVerb(verb, &arg); return;
  }
}

void Printer::PrintArg(const FormatArg& arg, char32_t verb, int depth) {
  using K = FormatArg::Kind;
  if (verb == 'T') {
    Pad(Truncate(arg.type()));
    return;
  }
  if (arg.has_text() && !f.sharp_v &&
      (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
    FmtString(arg.s(), verb, arg);
    return;
  }
  switch (arg.kind()) {
    case K::kNil:
      if (depth > 0 || verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerb(verb, nullptr);
      }
      return;
    case K::kBool:
      if (verb == 't' || verb == 'v') {
        Pad(arg.b() ? "true" : "false");
      } else {
        BadVerb(verb, &arg);
      }
      return;
    case K::kInt: FmtIntegerVerb(static_cast<uint64_t>(arg.i()), true, verb, arg); return;
    case K::kUint: FmtIntegerVerb(arg.u(), false, verb, arg); return;
    case K::kFloat: FmtFloatVerb(arg, verb); return;
    case K::kString: FmtString(arg.s(), verb, arg); return;
    case K::kError:
      if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
        FmtString(arg.s(), verb, arg);
      } else {
        BadVerb(verb, &arg);
      }
      return;
    case K::kList:
      if (arg.bytes() && (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
        // A byte slice prints as the string of its bytes under these verbs.
        FmtString(arg.s(), verb, arg);
        return;
      }
      buf += '[';
      for (size_t i = 0; i < arg.items().size(); ++i) {
        if (i > 0) buf += ' ';
        PrintArg(arg.items()[i], verb, depth + 1);
      }
      buf += ']';
      return;
    case K::kMap:
      buf += "map[";
      for (size_t i = 0; i + 1 < arg.items().size(); i += 2) {
        if (i > 0) buf += ' ';
        PrintArg(arg.items()[i], verb, depth + 1);
        buf += ':';
        PrintArg(arg.items()[i + 1], verb, depth + 1);
      }
      buf += ']';
      return;
  }
}

// A decimal number at format[i:], as width or precision. A number too long
// to be one makes Go give up on the rest of the format: `i` moves to its end.
bool ParseNum(std::string_view format, size_t& i, int& num) {
  bool present = false;
  num = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    if (num > 1000000) {
      num = 0;
      i = format.size();
      return false;
    }
    num = num * 10 + (format[i] - '0');
    present = true;
    ++i;
  }
  return present;
}

// A width or precision taken from an integer operand (Go's intFromArg):
// nothing when the operand is not an integer or its magnitude is above 10^6.
std::optional<int> IntFromArg(const FormatArg& arg) {
  int64_t n = 0;
  if (arg.kind() == FormatArg::Kind::kInt) {
    n = arg.i();
  } else if (arg.kind() == FormatArg::Kind::kUint && arg.u() <= 1000000) {
    n = static_cast<int64_t>(arg.u());
  } else {
    return std::nullopt;
  }
  if (n > 1000000 || n < -1000000) return std::nullopt;
  return static_cast<int>(n);
}

void Printer::Run(std::string_view format, std::span<const FormatArg> a) {
  size_t arg_num = 0;
  const size_t end = format.size();
  for (size_t i = 0; i < end;) {
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'
    f = Flags{};
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        f.zero = !f.minus;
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
    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      std::optional<int> w;
      if (arg_num < a.size()) w = IntFromArg(a[arg_num++]);
      f.wid_present = w.has_value();
      f.wid = w.value_or(0);
      if (!f.wid_present) buf += "%!(BADWIDTH)";
      if (f.wid < 0) {
        f.wid = -f.wid;
        f.minus = true;
        f.zero = false;
      }
    } else {
      f.wid_present = ParseNum(format, i, f.wid);
    }
    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        std::optional<int> p;
        if (arg_num < a.size()) p = IntFromArg(a[arg_num++]);
        // A negative precision makes no sense: it is reported like a bad one.
        f.prec_present = p.has_value() && *p >= 0;
        f.prec = f.prec_present ? *p : 0;
        if (!f.prec_present) buf += "%!(BADPREC)";
      } else {
        f.prec_present = ParseNum(format, i, f.prec);
        if (!f.prec_present) {
          f.prec = 0;
          f.prec_present = true;
        }
      }
    }
    if (i >= end) {
      buf += "%!(NOVERB)";
      break;
    }
    DecodedRune d = DecodeRune(format.substr(i));
    char32_t verb = d.rune;
    i += static_cast<size_t>(d.width);

    if (verb == '%') {
      buf += '%';
      continue;
    }
    if (arg_num >= a.size()) {
      buf += "%!";
      AppendRune(buf, verb);
      buf += "(MISSING)";
      continue;
    }
    const FormatArg& arg = a[arg_num++];
    if (verb == 'w') {
      if (!wrap_errs_ || arg.kind() != FormatArg::Kind::kError) {
        BadVerb(verb, &arg);
        continue;
      }
      wrapped.push_back(arg_num - 1);
      verb = 'v';
    }
    if (verb == 'v') {
      f.sharp_v = f.sharp;
      f.sharp = false;
      f.plus_v = f.plus;
      f.plus = false;
    }
    PrintArg(arg, verb, 0);
  }
  if (arg_num < a.size()) {
    f = Flags{};
    buf += "%!(EXTRA ";
    for (size_t i = arg_num; i < a.size(); ++i) {
      if (i > arg_num) buf += ", ";
      if (a[i].kind() == FormatArg::Kind::kNil) {
        buf += "<nil>";
      } else {
        buf += a[i].type();
        buf += '=';
        PrintArg(a[i], 'v', 0);
      }
    }
    buf += ')';
  }
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args) {
  Printer p(false);
  p.Run(format, args);
  return std::move(p.buf);
}

std::string SprintArgs(std::span<const FormatArg> args, bool line) {
  Printer p(false);
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool is_string = args[i].kind() == FormatArg::Kind::kString;
    if (i > 0 && (line || (!is_string && !prev_string))) p.buf += ' ';
    p.PrintValue(args[i]);
    prev_string = is_string;
  }
  if (line) p.buf += '\n';
  return std::move(p.buf);
}

Error ErrorfArgs(std::string_view format, std::span<const FormatArg> args) {
  Printer p(true);
  p.Run(format, args);
  if (p.wrapped.empty()) return New(std::move(p.buf));
  if (p.wrapped.size() == 1) return Error::Make(std::move(p.buf), {*args[p.wrapped[0]].error()}, kWrapError);
  std::vector<Error> causes;
  for (size_t idx : p.wrapped) causes.push_back(*args[idx].error());
  return Error::Make(std::move(p.buf), std::move(causes), kWrapErrors);
}

}  // namespace qo::gofmt
