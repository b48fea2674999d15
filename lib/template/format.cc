/*
 * Prints template values by Go's fmt rules, choosing the output form by value kind and leaving
 * digits, padding and quoting to gofmt::Formatter. Sprint, Sprintln and Sprintf each build a fresh
 * Printer, whose inherited `buf` gathers the text and whose `f` holds the flags in force. PrintArg
 * settles nil, %T and String() text, then PrintValue switches on the kind and recurses into
 * containers with a greater depth. Sprintf gives the format to gofmt::RunPrintf, which reaches the
 * arguments through Operands, while the other two call PrintArg themselves after clearing the
 * flags.
 */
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
  // Writes the error form into the output instead of failing, so %d of "x" gives %!d(string=x).
  // The value is printed again under 'v', which each kind accepts, so this cannot loop back into
  // BadVerb. A null `v` is allowed and gives <nil>, as a nil value does.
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
    // %#v shows the structure of an object, so its String() text must not replace it.
    if (f.sharp_v) return false;
    switch (verb) {
      case 'v': case 's': case 'x': case 'X': case 'q': break;
      default: return false;
    }
    // An object without String() text returns false here, and the caller goes on to print its
    // contents.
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
        // BadVerb needs a Value to name the type and print, but only a view is at hand, so the
        // text is copied into a local that lives through the call.
        Value tmp{std::string(s)};
        BadVerb(verb, &tmp);
      }
    }
  }

  void FmtIntVerb(const Value& v, char32_t verb) {
    bool is_signed = v.kind() == Kind::kInt;
    // Signed values travel as their 64-bit pattern, and `is_signed` tells FmtInteger how to read
    // it. For -1, `u` is 0xffffffffffffffff, yet %d still prints -1.
    uint64_t u = v.kind() == Kind::kInt ? static_cast<uint64_t>(v.AsInt()) : v.AsUint();
    switch (verb) {
      case 'v':
        if (f.sharp_v && !is_signed) {
          // Under %#v an unsigned 255 prints as 0xff. The sharp flag is forced on for the prefix
          // and then put back, because later elements of the same list or map share `f`.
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
      // Both verbs use base 8; the verb itself is passed on so that 8 gives 10 under %o and 0o10
      // under %O.
      case 'O': FmtInteger(u, 8, is_signed, verb, kLowerHex); break;
      case 'x': FmtInteger(u, 16, is_signed, verb, kLowerHex); break;
      case 'X': FmtInteger(u, 16, is_signed, verb, kUpperHex); break;
      case 'c': FmtC(u); break;
      case 'q': FmtQc(u); break;
      case 'U': FmtUnicode(u); break;
      default: BadVerb(verb, &v);
    }
  }

  // The last argument to FmtFloat is the precision used when the directive gives none: -1 for the
  // shortest exact text, 6 for fixed and exponent forms. So 3.14159 is 3.141590 under %f, but %.2f
  // gives 3.14.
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
    // Nothing here sorts: entries come out in the iteration order of ValueMap, so the order of the
    // printed map rests on that type.
    for (const auto& [k, e] : m) {
      if (!first) buf += f.sharp_v ? ", " : " ";
      first = false;
      // Keys go through the same verb as the elements, so under %d a string key "a" prints as
      // %!d(string=a).
      PrintValue(Value(k), verb, depth + 1);
      buf += ':';
      PrintValue(e, verb, depth + 1);
    }
    buf += f.sharp_v ? '}' : ']';
  }

  // The verb applies to each element, not to the list: %d over 1 and "x" gives [1 %!d(string=x)].
  // The raised depth lets elements use their String() text and makes nested pointers print as
  // addresses.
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
    // At depth 0 this is skipped because PrintArg has already tried it. BadVerb also passes 0, and
    // so gets an object's contents rather than its String() text.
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
        // Inside a container a nil prints as <nil> under any verb, so %d over 1 and nil gives [1
        // <nil>].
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
        // A function value with no target is passed as null, which %v prints as <nil>.
        FmtPointer(v.AsFunc().fn ? &v.AsFunc() : nullptr, verb, &v);
        return;
      case Kind::kObject: {
        const Object& obj = v.AsObject();
        std::string type = obj.TypeName();
        // Byte contents count as text for these four verbs only. Under others, such as %v and %d,
        // the object goes on to the map, list or field forms below.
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
        // A leading '*' in the type name is what marks an object as a pointer.
        bool pointer = !type.empty() && type[0] == '*';
        // Only a top-level pointer shows its fields as &{...}; a nested one prints its address.
        // This also ends the recursion when a field leads back to the pointer object being
        // printed.
        if (pointer && depth > 0) {
          FmtPointer(&obj, verb, &v);
          return;
        }
        if (pointer) buf += '&';
        // The '*' is dropped since '&' already stands for it: type *T opens as &T{ under %#v and
        // as &{ under %v.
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

  // `v` serves only the error form for verbs that do not suit a pointer.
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
    // Only %v turns a null pointer into <nil>; the other accepted verbs print it as a number.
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
    // Nil is settled first, so the steps below can rely on a real value. %T and %v give <nil>,
    // while %d gives %!d(<nil>).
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

// The operands of a template printf for the shared directive loop.
class Operands : public gofmt::PrintfOperands {
 public:
  // Keeps a reference and a span, not copies, so the printer and the arguments must outlive this
  // object. Indexes are not checked here; callers must stay below size().
  Operands(Printer& p, std::span<const Value> a) : p_(p), a_(a) {}

  size_t size() const override { return a_.size(); }
  std::optional<int> Int(size_t i) const override {
    const Value& v = a_[i];
    if (v.kind() != Kind::kInt && v.kind() != Kind::kUint) return std::nullopt;
    int n = static_cast<int>(v.AsInt());
    // Rejects values that do not survive the narrowing. With a 32-bit int, 4294967297 narrows to
    // 1, differs from the original and gives nullopt.
    if (static_cast<int64_t>(n) != v.AsInt()) return std::nullopt;
    return n;
  }
  void Print(size_t i, char32_t verb) override { p_.PrintArg(a_[i], verb); }
  void PrintExtra(size_t i) override {
    const Value& arg = a_[i];
    // A nil surplus operand has no type prefix: after "%d" takes 1, the extras "a" and nil read
    // string=a, <nil>.
    if (!arg.IsValid() || arg.IsNil()) {
      p_.buf += "<nil>";
      return;
    }
    p_.buf += arg.Unboxed().TypeName();
    p_.buf += '=';
    p_.PrintArg(arg, 'v');
  }

 private:
  Printer& p_;
  std::span<const Value> a_;
};

}  // namespace

std::string Sprint(std::span<const Value> args) {
  Printer p;
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_string = args[i].kind() == Kind::kString;
    // A string on either side suppresses the space: 1, 2, "x", 3 gives 1 2x3.
    if (i > 0 && !is_string && !prev_string) p.buf += ' ';
    p.f = Flags{};
    p.PrintArg(args[i], 'v');
    prev_string = is_string;
  }
  // `buf` is a member, not a local, so without the explicit move the return would copy it.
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
  // The operands write to the same printer that RunPrintf receives, which keeps literal text and
  // formatted values in order in one buffer.
  Operands operands(p, a);
  gofmt::RunPrintf(p, format, operands);
  return std::move(p.buf);
}

}  // namespace qo::lib_template
