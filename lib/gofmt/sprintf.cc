/*
 * Turns operands into text for the Sprintf, Sprint and Errorf families. SprintfArgs and ErrorfArgs
 * hand the format to RunPrintf, which calls back through Operands into PrintOperand and from there
 * into PrintArg; SprintArgs has no format and reaches PrintArg through PrintValue. PrintArg picks
 * a formatter by the operand's kind and recurses into lists and maps, with output and flags shared
 * through the Printer's inherited buf and f. ErrorfArgs must run the format first, since printing
 * is what records the %w operands it then attaches as causes.
 */
#include "lib/gofmt/sprintf.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include "lib/gofmt/formatter.h"
#include "lib/gofmt/quote.h"
#include "lib/gofmt/strconv.h"

namespace qo::gofmt {

// The type name comes from the value the JSON holds, so %T on a JSON string shows string rather
// than interface {}.
FormatArg::FormatArg(const nlohmann::json& v) { *this = FromJSON(v); }
FormatArg::FormatArg(const nlohmann::ordered_json& v) { *this = FromJSON(v); }

// Keeps the message for printing and the error itself for ErrorfArgs, which needs it as a cause.
// Every operand of kind kError is made here or copied from one made here, so its error() is set.
FormatArg::FormatArg(const Error& e) : kind_(Kind::kError), type_(e.Kind().name), s_(e.Message()), error_(e) {}

// Serves both JSON flavours, which share one value_t enum, and calls itself for nested values. The
// result starts as nil and stays so for null.
template <typename J>
FormatArg FormatArg::FromJSON(const J& v) {
  FormatArg a;
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      a = FormatArg(v.template get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      a = FormatArg(v.template get<int64_t>());
      // Replaces the int64 that the C++ type would otherwise give.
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
      // The byte-slice mark stays off, so even an array of small numbers prints element by element
      // under %s or %x.
      a.kind_ = Kind::kList;
      a.type_ = "[]interface {}";
      for (const auto& e : v) a.items_.push_back(FromJSON(e));
      break;
    case nlohmann::json::value_t::object: {
      a.kind_ = Kind::kMap;
      a.type_ = "map[string]interface {}";
      // Sorts pointers so that no key or subtree is copied. The sort is needed for ordered_json,
      // which iterates in insertion order, while printed maps must have sorted keys.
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

  // Indexes into the operand span, filled by PrintOperand and read by ErrorfArgs after the run.
  std::vector<size_t> wrapped;

  void Run(std::string_view format, std::span<const FormatArg> a);
  // Operand `index` under `verb`; %w (in Errorf) prints an error as %v and
  // records it as a cause.
  void PrintOperand(const FormatArg& arg, size_t index, char32_t verb, bool wrap_errs);
  // Clears the flags first, because no directive is parsed on this path to set them.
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

// Reports a verb that does not fit, as in %!d(string=x), or %!d(<nil>) when there is no typed
// value. The value is printed with v, which PrintArg accepts for every kind, so this cannot call
// itself again without end.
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
        // Precision is applied before width, so padding is measured on the shortened text: %5.2s
        // of hello gives three spaces and he.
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
      // Under %#v an unsigned 7 prints as 0x7. The sharp flag is forced on for this one call and
      // then put back, because later elements of the same list are printed with the same flags.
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
    // Both verbs use base 8; the verb is passed on so that %O can still be told from %o.
    case 'O': FmtInteger(v, 8, is_signed, verb, kLower); return;
    case 'x': FmtInteger(v, 16, is_signed, verb, kLower); return;
    case 'X': FmtInteger(v, 16, is_signed, verb, kUpper); return;
    case 'c': FmtC(v); return;
    case 'q': FmtQc(v); return;
    case 'U': FmtUnicode(v); return;
    default: BadVerb(verb, &arg); return;
  }
}

// The last argument is the default precision: -1 asks for the shortest digits that read back the
// same, 6 for six decimals, so 1.5 is 1.5 under %g and 1.500000 under %f. The size matters for the
// shortest form, as a float 0.1 widened to double would otherwise show as 0.10000000149011612.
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
  // Tested before the kind, so a list prints its own type once rather than one type for each
  // element.
  if (verb == 'T') {
    Pad(Truncate(arg.type()));
    return;
  }
  // A Duration is stored as an integer with a text beside it. This must come before the switch, or
  // %v would print the count; %d and %#v pass through and do print the number.
  if (arg.has_text() && !f.sharp_v &&
      (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
    FmtString(arg.s(), verb, arg);
    return;
  }
  switch (arg.kind()) {
    case K::kNil:
      // A nil inside a list or map prints plainly under any verb but T, so %d over a list holding
      // one nil gives [<nil>], while a nil operand by itself gives %!d(<nil>).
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
    // The cast keeps the two's complement bits, and the true beside it tells the formatter to read
    // them as signed.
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
        // Verb and flags reach each element, not the list as a whole: %3d over 1 and 2 gives [  1
        // 2].
        PrintArg(arg.items()[i], verb, depth + 1);
      }
      buf += ']';
      return;
    case K::kMap:
      buf += "map[";
      // Keys sit at even positions with their values right after. Writing the bound as i + 1 keeps
      // an empty map from wrapping the unsigned size. Key and value get the same verb, so %d over
      // a map from a to 1 gives map[%!d(string=a):1].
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

// A width or precision taken from an integer operand (Go's intFromArg).
std::optional<int> IntFromArg(const FormatArg& arg) {
  // The range is checked before narrowing, so 3000000000 gives no value instead of a wrapped one.
  // Operands of other kinds give none either.
  if (arg.kind() == FormatArg::Kind::kInt) {
    if (arg.i() > INT32_MAX || arg.i() < INT32_MIN) return std::nullopt;
    return static_cast<int>(arg.i());
  }
  if (arg.kind() == FormatArg::Kind::kUint && arg.u() <= INT32_MAX) return static_cast<int>(arg.u());
  return std::nullopt;
}

// The operands of a Sprintf or Errorf call for the shared directive loop.
class Operands : public PrintfOperands {
 public:
  // Holds the printer by reference and the operands as a non-owning span, so it must not outlive
  // either; Run keeps it for a single call.
  Operands(Printer& p, std::span<const FormatArg> a, bool wrap_errs) : p_(p), a_(a), wrap_errs_(wrap_errs) {}

  size_t size() const override { return a_.size(); }
  std::optional<int> Int(size_t i) const override { return IntFromArg(a_[i]); }
  void Print(size_t i, char32_t verb) override { p_.PrintOperand(a_[i], i, verb, wrap_errs_); }
  // Writes an unused operand as type=value, such as int=1; a nil has no type to show. Printing
  // with v means a leftover error is not recorded as a cause.
  void PrintExtra(size_t i) override {
    if (a_[i].kind() == FormatArg::Kind::kNil) {
      p_.buf += "<nil>";
      return;
    }
    p_.buf += a_[i].type();
    p_.buf += '=';
    p_.PrintOperand(a_[i], i, 'v', false);
  }

 private:
  Printer& p_;
  std::span<const FormatArg> a_;
  bool wrap_errs_;
};

void Printer::PrintOperand(const FormatArg& arg, size_t index, char32_t verb, bool wrap_errs) {
  // %w is accepted only for an error while wrapping is on; otherwise it is reported like any wrong
  // verb, so an int 5 gives %!w(int=5). The index is recorded only after this check, which lets
  // ErrorfArgs dereference error() without testing it.
  if (verb == 'w') {
    if (!wrap_errs || arg.kind() != FormatArg::Kind::kError) {
      BadVerb(verb, &arg);
      return;
    }
    wrapped.push_back(index);
    verb = 'v';
  }
  PrintArg(arg, verb, 0);
}

void Printer::Run(std::string_view format, std::span<const FormatArg> a) {
  Operands operands(*this, a, wrap_errs_);
  RunPrintf(*this, format, operands);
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
    // Without line, a space goes only between two operands that are both not strings: "a", 1, 2
    // gives a1 2. Only the string kind counts, so an error or a Duration is spaced like a number.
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
  // Also taken when each %w was rejected as a wrong verb: the report stays in the text and the
  // error has no cause.
  if (p.wrapped.empty()) return New(std::move(p.buf));
  if (p.wrapped.size() == 1) return Error::Make(std::move(p.buf), {*args[p.wrapped[0]].error()}, kWrapError);
  std::vector<Error> causes;
  // Copies the errors out of the span, so the result does not depend on the operands staying
  // alive.
  for (size_t idx : p.wrapped) causes.push_back(*args[idx].error());
  return Error::Make(std::move(p.buf), std::move(causes), kWrapErrors);
}

}  // namespace qo::gofmt
