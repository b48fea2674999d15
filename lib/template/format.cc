#include "lib/template/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/gofmt/formatter.h"
#include "lib/gofmt/quote.h"
#include "lib/gofmt/strconv.h"

namespace qo::lib_template {

namespace {

constexpr std::string_view kLowerHex = gofmt::kLowerHexDigits;
constexpr std::string_view kUpperHex = gofmt::kUpperHexDigits;

}  // namespace


// Runes, quoting and float text are Go's strconv and unicode rules, which
// lib/gofmt implements; the template package re-exports them under its own
// names for its printer and parser.

std::pair<char32_t, int> DecodeRune(std::string_view s) {
  const gofmt::DecodedRune r = gofmt::DecodeRune(s);
  return {r.rune, r.width};
}

void AppendRune(std::string& out, char32_t r) { gofmt::AppendRune(out, r); }

bool IsPrint(char32_t r) { return gofmt::IsPrint(r); }

bool IsLetter(char32_t r) { return gofmt::IsLetter(r); }

bool IsDigit(char32_t r) { return gofmt::IsDigit(r); }

std::string Quote(std::string_view s, bool ascii_only) {
  return ascii_only ? gofmt::QuoteToASCII(s) : gofmt::Quote(s);
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  return ascii_only ? gofmt::QuoteRuneToASCII(r) : gofmt::QuoteRune(r);
}

std::optional<std::string> Unquote(std::string_view s) {
  auto r = gofmt::Unquote(s);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// ---------------------------------------------------------------------------
// Floats.

std::string FormatFloat(double f, char fmt, int prec) { return gofmt::FormatFloat(f, fmt, prec); }

// ---------------------------------------------------------------------------
// The printer.

namespace {

using Flags = gofmt::FormatFlags;

class Printer : public gofmt::Formatter {
 public:
  void BadVerb(char32_t verb, const Value* v) {
    buf += "%!";
    AppendRune(buf, verb);
    buf += '(';
    if (v != nullptr && v->IsValid() && !v->IsNil()) {
      buf += v->Unboxed().TypeName();
      buf += '=';
      // The flags stay in force, as in Go ("%!d(string=    x)" for "%5d").
      PrintValue(*v, 'v', 0);
    } else {
      buf += "<nil>";
    }
    buf += ')';
  }

  // Go's handleMethods: a Stringer object formats its String() text.
  bool HandleMethods(const Value& v, char32_t verb) {
    if (v.kind() != Kind::kObject) return false;
    if (f.sharp_v) return false;
    switch (verb) {
      case 'v': case 's': case 'x': case 'X': case 'q': break;
      default: return false;
    }
    auto s = v.AsObject().String();
    if (!s) return false;
    FmtString(*s, verb);
    return true;
  }

  void FmtString(std::string_view s, char32_t verb) {
    switch (verb) {
      case 'v':
        if (f.sharp_v) {
          FmtQ(s);
        } else {
          FmtS(s);
        }
        break;
      case 's': FmtS(s); break;
      case 'x': FmtSx(s, kLowerHex); break;
      case 'X': FmtSx(s, kUpperHex); break;
      case 'q': FmtQ(s); break;
      default: {
        Value tmp{std::string(s)};
        BadVerb(verb, &tmp);
      }
    }
  }

  void FmtIntVerb(const Value& v, char32_t verb) {
    bool is_signed = v.kind() == Kind::kInt;
    uint64_t u = v.kind() == Kind::kInt ? static_cast<uint64_t>(v.AsInt()) : v.AsUint();
    switch (verb) {
      case 'v':
        if (f.sharp_v && !is_signed) {
          bool old = f.sharp;
          f.sharp = true;
          FmtInteger(u, 16, false, verb, kLowerHex);
          f.sharp = old;
        } else {
          FmtInteger(u, 10, is_signed, verb, kLowerHex);
        }
        break;
      case 'd': FmtInteger(u, 10, is_signed, verb, kLowerHex); break;
      case 'b': FmtInteger(u, 2, is_signed, verb, kLowerHex); break;
      case 'o':
      case 'O': FmtInteger(u, 8, is_signed, verb, kLowerHex); break;
      case 'x': FmtInteger(u, 16, is_signed, verb, kLowerHex); break;
      case 'X': FmtInteger(u, 16, is_signed, verb, kUpperHex); break;
      case 'c': FmtC(u); break;
      case 'q': FmtQc(u); break;
      case 'U': FmtUnicode(u); break;
      default: BadVerb(verb, &v);
    }
  }

  void FmtFloatVerb(const Value& v, char32_t verb) {
    double x = v.AsFloat();
    switch (verb) {
      case 'v': FmtFloat(x, 64, 'g', -1); break;
      case 'g':
      case 'G': FmtFloat(x, 64, static_cast<char>(verb), -1); break;
      case 'f':
      case 'e':
      case 'E': FmtFloat(x, 64, static_cast<char>(verb), 6); break;
      case 'F': FmtFloat(x, 64, 'f', 6); break;
      case 'b':
      case 'x':
      case 'X': FmtFloat(x, 64, static_cast<char>(verb), -1); break;
      default: BadVerb(verb, &v);
    }
  }

  // `type` is the Go type %#v names.
  void PrintMap(const ValueMap& m, std::string_view type, char32_t verb, int depth) {
    if (f.sharp_v) {
      buf += type;
      buf += '{';
    } else {
      buf += "map[";
    }
    bool first = true;
    for (const auto& [k, e] : m) {
      if (!first) buf += f.sharp_v ? ", " : " ";
      first = false;
      PrintValue(Value(k), verb, depth + 1);
      buf += ':';
      PrintValue(e, verb, depth + 1);
    }
    buf += f.sharp_v ? '}' : ']';
  }

  void PrintList(const ValueList& l, std::string_view type, char32_t verb, int depth) {
    if (f.sharp_v) {
      buf += type;
      buf += '{';
    } else {
      buf += '[';
    }
    bool first = true;
    for (const Value& e : l) {
      if (!first) buf += f.sharp_v ? ", " : " ";
      first = false;
      PrintValue(e, verb, depth + 1);
    }
    buf += f.sharp_v ? '}' : ']';
  }

  void PrintValue(const Value& v, char32_t verb, int depth) {
    if (depth > 0 && HandleMethods(v, verb)) return;
    switch (v.kind()) {
      case Kind::kInvalid:
        if (depth == 0) {
          buf += "<invalid reflect.Value>";
        } else if (verb == 'v') {
          buf += "<nil>";
        } else {
          BadVerb(verb, nullptr);
        }
        return;
      case Kind::kNil:
        if (depth == 0 && verb != 'v') {
          BadVerb(verb, nullptr);
        } else {
          Pad("<nil>");
        }
        return;
      case Kind::kBool:
        if (verb == 't' || verb == 'v') {
          FmtBoolean(v.AsBool());
        } else {
          BadVerb(verb, &v);
        }
        return;
      case Kind::kInt:
      case Kind::kUint:
        FmtIntVerb(v, verb);
        return;
      case Kind::kFloat:
        FmtFloatVerb(v, verb);
        return;
      case Kind::kString:
        FmtString(v.AsString(), verb);
        return;
      case Kind::kMap:
        PrintMap(v.AsMap(), "map[string]interface {}", verb, depth);
        return;
      case Kind::kList:
        PrintList(v.AsList(), "[]interface {}", verb, depth);
        return;
      case Kind::kFunc:
        FmtPointer(v.AsFunc().fn ? &v.AsFunc() : nullptr, verb, &v);
        return;
      case Kind::kObject: {
        const Object& obj = v.AsObject();
        std::string type = obj.TypeName();
        if (const std::string* bytes = obj.Bytes();
            bytes && (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
          FmtString(*bytes, verb);
          return;
        }
        if (const ValueMap* m = obj.Elements()) {
          PrintMap(*m, type, verb, depth);
          return;
        }
        if (const ValueList* l = obj.Items()) {
          PrintList(*l, type, verb, depth);
          return;
        }
        bool pointer = !type.empty() && type[0] == '*';
        if (pointer && depth > 0) {
          FmtPointer(&obj, verb, &v);
          return;
        }
        if (pointer) buf += '&';
        if (f.sharp_v) buf += pointer ? type.substr(1) : type;
        buf += '{';
        bool first = true;
        for (const auto& [name, e] : obj.Fields()) {
          if (!first) buf += f.sharp_v ? ", " : " ";
          first = false;
          if (f.plus_v || f.sharp_v) {
            buf += name;
            buf += ':';
          }
          PrintValue(e, verb, depth + 1);
        }
        buf += '}';
        return;
      }
    }
  }

  void FmtPointer(const void* p, char32_t verb, const Value* v) {
    switch (verb) {
      case 'v':
      case 'p':
      case 'x':
      case 'X':
        break;
      default:
        BadVerb(verb, v);
        return;
    }
    auto u = reinterpret_cast<uintptr_t>(p);
    if (verb == 'v' && u == 0) {
      Pad("<nil>");
      return;
    }
    bool old = f.sharp;
    f.sharp = verb != 'x' && verb != 'X' ? true : !f.sharp;
    FmtInteger(u, 16, false, verb, verb == 'X' ? kUpperHex : kLowerHex);
    f.sharp = old;
  }

  void PrintArg(const Value& arg, char32_t verb) {
    if (!arg.IsValid() || arg.IsNil()) {
      if (verb == 'T' || verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerb(verb, nullptr);
      }
      return;
    }
    if (verb == 'T') {
      FmtS(arg.Unboxed().TypeName());
      return;
    }
    if (HandleMethods(arg, verb)) return;
    PrintValue(arg.Unboxed(), verb, 0);
  }
};

bool TooLarge(int x) { return x > 1000000 || x < -1000000; }

// Reads a decimal number at s[start:end).
bool ParseNum(std::string_view s, size_t start, size_t end, int& num, size_t& newi) {
  num = 0;
  bool isnum = false;
  if (start >= end) {
    newi = end;
    return false;
  }
  for (newi = start; newi < end && s[newi] >= '0' && s[newi] <= '9'; ++newi) {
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

}  // namespace

std::string Sprint(std::span<const Value> args) {
  Printer p;
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_string = args[i].kind() == Kind::kString;
    if (i > 0 && !is_string && !prev_string) p.buf += ' ';
    p.f = Flags{};
    p.PrintArg(args[i], 'v');
    prev_string = is_string;
  }
  return std::move(p.buf);
}

std::string Sprintln(std::span<const Value> args) {
  Printer p;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) p.buf += ' ';
    p.f = Flags{};
    p.PrintArg(args[i], 'v');
  }
  p.buf += '\n';
  return std::move(p.buf);
}

std::string Sprintf(std::string_view format, std::span<const Value> a) {
  Printer p;
  size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  bool reordered = false;
  bool good_arg_num = true;

  auto arg_number = [&](size_t i, bool& found) -> size_t {
    found = false;
    if (i >= end || format[i] != '[') return i;
    reordered = true;
    // [n]
    std::string_view rest = format.substr(i);
    size_t wid = 1;
    bool ok = false;
    int index = 0;
    if (rest.size() >= 3) {
      for (size_t j = 1; j < rest.size(); ++j) {
        if (rest[j] == ']') {
          int width = 0;
          size_t newi = 0;
          bool isnum = ParseNum(rest, 1, j, width, newi);
          wid = j + 1;
          if (isnum && newi == j) {
            ok = true;
            index = width - 1;
          }
          break;
        }
      }
    }
    if (ok && index >= 0 && static_cast<size_t>(index) < a.size()) {
      arg_num = static_cast<size_t>(index);
      found = true;
      return i + wid;
    }
    good_arg_num = false;
    found = ok;
    return i + wid;
  };

  auto int_from_arg = [&](int& num) -> bool {
    bool is_int = false;
    num = 0;
    if (arg_num < a.size()) {
      const Value& v = a[arg_num];
      if (v.kind() == Kind::kInt || v.kind() == Kind::kUint) {
        num = static_cast<int>(v.AsInt());
        is_int = static_cast<int64_t>(num) == v.AsInt();
      }
      ++arg_num;
      if (TooLarge(num)) {
        num = 0;
        is_int = false;
      }
    }
    return is_int;
  };

  size_t i = 0;
  while (i < end) {
    good_arg_num = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) p.buf.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;
    p.f = Flags{};
    bool simple_done = false;
    for (; i < end; ++i) {
      char c = format[i];
      bool flag = true;
      switch (c) {
        case '#': p.f.sharp = true; break;
        case '0': p.f.zero = !p.f.minus; break;
        case '+': p.f.plus = true; break;
        case '-':
          p.f.minus = true;
          p.f.zero = false;
          break;
        case ' ': p.f.space = true; break;
        default: flag = false;
      }
      if (flag) continue;
      if (c >= 'a' && c <= 'z' && arg_num < a.size()) {
        if (c == 'v') {
          p.f.sharp_v = p.f.sharp;
          p.f.sharp = false;
          p.f.plus_v = p.f.plus;
          p.f.plus = false;
        }
        p.PrintArg(a[arg_num], static_cast<char32_t>(c));
        ++arg_num;
        ++i;
        simple_done = true;
      }
      break;
    }
    if (simple_done) continue;

    i = arg_number(i, after_index);

    if (i < end && format[i] == '*') {
      ++i;
      p.f.wid_present = int_from_arg(p.f.wid);
      if (!p.f.wid_present) p.buf += "%!(BADWIDTH)";
      if (p.f.wid < 0) {
        p.f.wid = -p.f.wid;
        p.f.minus = true;
        p.f.zero = false;
      }
      after_index = false;
    } else {
      size_t newi = i;
      p.f.wid_present = ParseNum(format, i, end, p.f.wid, newi);
      i = newi;
      if (after_index && p.f.wid_present) good_arg_num = false;
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num = false;
      i = arg_number(i, after_index);
      if (i < end && format[i] == '*') {
        ++i;
        p.f.prec_present = int_from_arg(p.f.prec);
        if (p.f.prec < 0) {
          p.f.prec = 0;
          p.f.prec_present = false;
        }
        if (!p.f.prec_present) p.buf += "%!(BADPREC)";
        after_index = false;
      } else {
        size_t newi = i;
        p.f.prec_present = ParseNum(format, i, end, p.f.prec, newi);
        i = newi;
        if (!p.f.prec_present) {
          p.f.prec = 0;
          p.f.prec_present = true;
        }
      }
    }

    if (!after_index) i = arg_number(i, after_index);

    if (i >= end) {
      p.buf += "%!(NOVERB)";
      break;
    }

    auto [verb, size] = DecodeRune(format.substr(i));
    i += static_cast<size_t>(size);

    if (verb == '%') {
      p.buf += '%';
    } else if (!good_arg_num) {
      p.buf += "%!";
      AppendRune(p.buf, verb);
      p.buf += "(BADINDEX)";
    } else if (arg_num >= a.size()) {
      p.buf += "%!";
      AppendRune(p.buf, verb);
      p.buf += "(MISSING)";
    } else {
      if (verb == 'v') {
        p.f.sharp_v = p.f.sharp;
        p.f.sharp = false;
        p.f.plus_v = p.f.plus;
        p.f.plus = false;
      }
      p.PrintArg(a[arg_num], verb);
      ++arg_num;
    }
  }

  if (!reordered && arg_num < a.size()) {
    p.f = Flags{};
    p.buf += "%!(EXTRA ";
    for (size_t j = arg_num; j < a.size(); ++j) {
      if (j > arg_num) p.buf += ", ";
      const Value& arg = a[j];
      if (!arg.IsValid() || arg.IsNil()) {
        p.buf += "<nil>";
      } else {
        p.buf += arg.Unboxed().TypeName();
        p.buf += '=';
        p.PrintArg(arg, 'v');
      }
    }
    p.buf += ')';
  }
  return std::move(p.buf);
}

}  // namespace qo::lib_template
