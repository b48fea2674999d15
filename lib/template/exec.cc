// Execution of parse trees over Values, following Go's text/template
// evaluation rules and messages.
#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "lib/http/url.h"
#include "lib/template/format.h"
#include "lib/template/template_impl.h"

namespace qo::lib_template {

namespace {

// One enumerator for each predefined function name. EvalBuiltin switches on these, so a new
// function needs an entry here, one in the Builtins table and a case there; a name with no case
// ends in the "not a defined function" failure.
enum class Builtin {
  kAnd, kCall, kHtml, kIndex, kSlice, kJs, kLen, kNot, kOr, kPrint, kPrintf, kPrintln, kUrlquery,
  kEq, kGe, kGt, kLe, kLt, kNe,
};

// The table is built once, on first use, and then shared. Its keys are string views over literals,
// so they stay valid for the life of the program and a lookup needs no temporary string.
const std::map<std::string_view, Builtin>& Builtins() {
  static const std::map<std::string_view, Builtin> kBuiltins = {
      {"and", Builtin::kAnd},       {"call", Builtin::kCall},   {"html", Builtin::kHtml},
      {"index", Builtin::kIndex},   {"slice", Builtin::kSlice}, {"js", Builtin::kJs},
      {"len", Builtin::kLen},       {"not", Builtin::kNot},     {"or", Builtin::kOr},
      {"print", Builtin::kPrint},   {"printf", Builtin::kPrintf}, {"println", Builtin::kPrintln},
      {"urlquery", Builtin::kUrlquery}, {"eq", Builtin::kEq}, {"ge", Builtin::kGe},
      {"gt", Builtin::kGt},         {"le", Builtin::kLe},       {"lt", Builtin::kLt},
      {"ne", Builtin::kNe},
  };
  return kBuiltins;
}

}  // namespace

// Looks at the predefined names alone. Functions registered with a template set live in its funcs
// map, which EvalFunction consults before this table.
bool IsBuiltin(std::string_view name) { return Builtins().contains(name); }

namespace {

// A complex constant ("1+2i"): a complex128 printing as Go's %v does.
class ComplexConstant : public Object {
 public:
  ComplexConstant(double re, double im) : re_(re), im_(im) {}
  std::string TypeName() const override { return "complex128"; }
  std::optional<std::string> String() const override {
    std::string im = FormatFloat(im_, 'g', -1);
    // FormatFloat gives a sign just for negative numbers here, so a plus is inserted to keep the
    // two parts apart: 1 and 2 print as "(1+2i)", while 1 and -2 print as "(1-2i)".
    if (im[0] != '-' && im[0] != '+') im.insert(0, "+");
    return "(" + FormatFloat(re_, 'g', -1) + im + "i)";
  }

 private:
  double re_, im_;
};

// An execution failure, carried to Execute.
struct ExecFailure {
  Error err;
};

// What a walked node tells its parent. A list stops at the first result other than kNormal and
// hands it up through if and with, until the enclosing WalkRange ends the iteration or the loop.
enum class Flow { kNormal, kBreak, kContinue };

// How a function wants its arguments: Go's reflect.Value parameters see
// missing values as they are; interface parameters see them as nil.
enum class ArgMode { kRaw, kIface };

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      // A NUL byte is replaced by the UTF-8 form of U+FFFD, so it never reaches the output.
      case '\0': out += "\xEF\xBF\xBD"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JSEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        // These four characters mean nothing special within a JavaScript string, but they do in
        // HTML, so they are escaped to let the result sit in a script embedded in a page.
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [r, w] = DecodeRune(s.substr(i));
    if (IsPrint(r)) {
      out.append(s.substr(i, static_cast<size_t>(w)));
    } else {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(r));
    }
    // Advances by the width of the decoded rune, so a multi-byte character is copied or escaped
    // once and its trailing bytes are not visited again.
    i += static_cast<size_t>(w);
  }
  return out;
}

// Go's evalArgs for html, js and urlquery: one string as is, else Sprint.
std::string JoinArgs(std::span<const Value> args) {
  // A lone string skips Sprint and is returned unchanged. The other cases, including several
  // strings, go through Sprint and follow its spacing rules.
  if (args.size() == 1 && args[0].kind() == Kind::kString) return args[0].AsString();
  std::vector<Value> printable;
  printable.reserve(args.size());
  for (const Value& a : args) {
    // Missing and nil arguments are replaced by the text that PrintValue writes for no value, so
    // html, js and urlquery show them the same way as a plain action does.
    printable.push_back(a.IsValid() && !a.IsNil() ? a : Value("<no value>"));
  }
  return Sprint(printable);
}

// Go's isTrue; Go reports "not ok" only for kinds templates never see here.
bool IsTrue(const Value& v) {
  switch (v.kind()) {
    case Kind::kInvalid:
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return v.AsBool();
    case Kind::kInt:
      return v.AsInt() != 0;
    case Kind::kUint:
      return v.AsUint() != 0;
    case Kind::kFloat:
      return v.AsFloat() != 0;
    case Kind::kString:
      return !v.AsString().empty();
    case Kind::kList:
      return !v.AsList().empty();
    case Kind::kMap:
      return !v.AsMap().empty();
    case Kind::kFunc:
      return true;
    case Kind::kObject:
      // An object is judged by its contents if it exposes a map or a list, so an empty one is
      // false. An object that exposes neither is true, just as a function is.
      if (const ValueMap* m = v.AsObject().Elements()) return !m->empty();
      if (const ValueList* l = v.AsObject().Items()) return !l->empty();
      return true;
  }
  return false;
}

// Go's indirectInterface: a nil read from a container is no value.
Value Indirect(const Value& v) {
  if (v.kind() == Kind::kNil) return Value();
  return v.boxed() ? v.Unboxed() : v;
}

enum class BasicKind { kInvalid, kBool, kInt, kUint, kFloat, kString };

// Sorts values into the classes that Eq and Lt can compare directly. Lists, maps, functions,
// objects, nil and no value all land in kInvalid, so a caller has to tell these apart by itself.
BasicKind BasicKindOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool: return BasicKind::kBool;
    case Kind::kInt: return BasicKind::kInt;
    case Kind::kUint: return BasicKind::kUint;
    case Kind::kFloat: return BasicKind::kFloat;
    case Kind::kString: return BasicKind::kString;
    default: return BasicKind::kInvalid;
  }
}

// The three comparison errors are single shared objects. EvalBuiltin passes them to FailCalling,
// which adds the message prefix but keeps the error as the cause, so a caller can still unwrap to
// them.
const Error& ErrBadComparisonType() {
  static const Error e = New("invalid type for comparison");
  return e;
}
const Error& ErrBadComparison() {
  static const Error e = New("incompatible types for comparison");
  return e;
}
const Error& ErrNoComparison() {
  static const Error e = New("missing argument for comparison");
  return e;
}

// True if the first argument equals at least one of the others. The scan stops at the first match,
// so eq 1 1 "x" is true, while eq 1 "x" 1 fails on the string before it gets to the second 1.
Result<bool> Eq(const Value& a1, std::span<const Value> rest) {
  Value arg1 = Indirect(a1);
  // This case is reachable: EvalBuiltin asks for at least one argument in total, so eq with a
  // single argument passes the count check and is refused here.
  if (rest.empty()) return Fail(ErrNoComparison());
  BasicKind k1 = BasicKindOf(arg1);
  for (const Value& r : rest) {
    Value arg = Indirect(r);
    BasicKind k2 = BasicKindOf(arg);
    bool truth = false;
    if (k1 != k2) {
      if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
        // The sign is tested before the cast, because -1 cast to uint64_t is 18446744073709551615
        // and would otherwise equal that unsigned value. The next branch does the same with the
        // sides swapped.
        truth = arg1.AsInt() >= 0 && static_cast<uint64_t>(arg1.AsInt()) == arg.AsUint();
      } else if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
        truth = arg.AsInt() >= 0 && arg1.AsUint() == static_cast<uint64_t>(arg.AsInt());
      } else if (arg1.IsValid() && arg.IsValid()) {
        // Differing classes are an error just when both sides hold a value. If one side is
        // missing, truth stays false and the scan goes on, so eq 1 nil is false and not a failure.
        return Fail(ErrBadComparison());
      }
    } else {
      switch (k1) {
        case BasicKind::kBool: truth = arg1.AsBool() == arg.AsBool(); break;
        case BasicKind::kFloat: truth = arg1.AsFloat() == arg.AsFloat(); break;
        case BasicKind::kInt: truth = arg1.AsInt() == arg.AsInt(); break;
        case BasicKind::kUint: truth = arg1.AsUint() == arg.AsUint(); break;
        case BasicKind::kString: truth = arg1.AsString() == arg.AsString(); break;
        case BasicKind::kInvalid: {
          bool nil1 = !arg1.IsValid();
          bool nil2 = !arg.IsValid();
          if (nil1 || nil2) {
            // Two missing values are equal; a missing value and a list, map, function or object
            // are not. Handling this first means the kind checks below see two real values.
            truth = nil1 == nil2;
            break;
          }
          if (arg1.kind() != arg.kind()) {
            return Fail(fmt::format("non-comparable types {}: {}, {}: {}", Sprint(std::span(&arg1, 1)),
                                    arg1.TypeName(), arg.TypeName(), Sprint(std::span(&arg, 1))));
          }
          if (arg.kind() != Kind::kObject) {
            return Fail(fmt::format("non-comparable type {}: {}", Sprint(std::span(&arg, 1)), arg.TypeName()));
          }
          // Objects compare by identity: two references to the same object are equal, while two
          // separate objects with the same contents are not. Lists, maps and functions were
          // refused just above.
          truth = &arg1.AsObject() == &arg.AsObject();
          break;
        }
      }
    }
    if (truth) return true;
  }
  return false;
}

// The base of all four ordering functions. Ints, uints, floats and strings can be ordered; both
// operands are checked for a comparable class before they are checked against each other, which
// decides the error that is reported.
Result<bool> Lt(const Value& a1, const Value& a2) {
  Value arg1 = Indirect(a1);
  BasicKind k1 = BasicKindOf(arg1);
  if (k1 == BasicKind::kInvalid) return Fail(ErrBadComparisonType());
  Value arg2 = Indirect(a2);
  BasicKind k2 = BasicKindOf(arg2);
  if (k2 == BasicKind::kInvalid) return Fail(ErrBadComparisonType());
  if (k1 != k2) {
    if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
      // A negative int is less than any uint, so it is settled before the cast could turn it into
      // a huge number. Thus -1 < 5 is true at once, and 3 < 5 is decided by the unsigned
      // comparison.
      return arg1.AsInt() < 0 || static_cast<uint64_t>(arg1.AsInt()) < arg2.AsUint();
    }
    if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
      return arg2.AsInt() >= 0 && arg1.AsUint() < static_cast<uint64_t>(arg2.AsInt());
    }
    return Fail(ErrBadComparison());
  }
  switch (k1) {
    // Booleans pass the class checks above, since eq accepts them, but they have no order and are
    // refused here.
    case BasicKind::kBool: return Fail(ErrBadComparisonType());
    case BasicKind::kFloat: return arg1.AsFloat() < arg2.AsFloat();
    case BasicKind::kInt: return arg1.AsInt() < arg2.AsInt();
    case BasicKind::kUint: return arg1.AsUint() < arg2.AsUint();
    case BasicKind::kString: return arg1.AsString() < arg2.AsString();
    default: return Fail(ErrBadComparisonType());
  }
}

Result<bool> Le(const Value& a, const Value& b) {
  // Lt runs first, so an operand with no order fails here and Eq is never asked. Eq is then needed
  // just to tell equal from greater.
  bool less = QO_TRY(Lt(a, b));
  if (less) return true;
  return Eq(a, std::span(&b, 1));
}

// Go's indexArg: an index for a slice/array/string of `cap` elements.
Result<int64_t> IndexArg(const Value& index, size_t cap) {
  int64_t x;
  switch (index.kind()) {
    case Kind::kInt:
    case Kind::kUint:
      x = index.AsInt();
      break;
    case Kind::kInvalid:
    case Kind::kNil:
      return Fail("cannot index slice/array with nil");
    default:
      return Fail(fmt::format("cannot index slice/array with type {}", index.TypeName()));
  }
  // An index equal to cap is accepted, because it is a valid bound for Slice: on 3 elements, 3
  // marks the end. Index must therefore reject that value itself before it reads an element.
  if (x < 0 || static_cast<uint64_t>(x) > cap) return Fail(fmt::format("index out of range: {}", x));
  return x;
}

// Looks up a string key, for plain maps and for objects that expose one. An invalid index is
// reported separately from one of the wrong type, because it has no type name to show.
Result<Value> IndexMap(const ValueMap& m, const Value& index) {
  if (!index.IsValid()) return Fail("value is nil; should be of type string");
  if (index.kind() != Kind::kString) {
    return Fail(fmt::format("value has type {}; should be string", index.TypeName()));
  }
  auto it = m.find(index.AsString());
  // A missing key is not an error: it gives a boxed nil. Indexing further into that fails with
  // "index of nil pointer", while printing it shows no value, since EvalPipeline turns nil into an
  // invalid Value.
  return it != m.end() ? it->second.Boxed() : Value::Nil().Boxed();
}

// Applies the indexes from left to right, each to the result of the one before, so index x 1 "a"
// takes element 1 of x and then its key "a". With no indexes the item itself is returned.
Result<Value> Index(const Value& item0, std::span<const Value> indexes) {
  Value item = Indirect(item0);
  if (!item.IsValid()) return Fail("index of untyped nil");
  for (const Value& idx0 : indexes) {
    Value index = Indirect(idx0);
    // The previous step may have left a boxed element, so it is unboxed before its kind is
    // examined. A nil found at this point came from a lookup, since a nil first item was refused
    // above.
    item = item.Unboxed();
    if (item.kind() == Kind::kNil) return Fail("index of nil pointer");
    switch (item.kind()) {
      case Kind::kList: {
        const ValueList& list = item.AsList();
        int64_t x = QO_TRY(IndexArg(index, list.size()));
        // IndexArg lets the length itself through, so the end is checked again: for a list of 3,
        // index 3 passes IndexArg and is stopped here. The string and object cases repeat this
        // check.
        if (static_cast<size_t>(x) >= list.size()) return Fail(fmt::format("index out of range: {}", x));
        item = list[static_cast<size_t>(x)].Boxed();
        break;
      }
      case Kind::kString: {
        const std::string& s = item.AsString();
        int64_t x = QO_TRY(IndexArg(index, s.size()));
        if (static_cast<size_t>(x) >= s.size()) return Fail(fmt::format("index out of range: {}", x));
        // Strings are indexed by byte, not by character, and the result is a byte value: index
        // "abc" 1 gives 98, not "b".
        item = Value::Byte(static_cast<uint8_t>(s[static_cast<size_t>(x)]));
        break;
      }
      case Kind::kMap:
        item = QO_TRY(IndexMap(item.AsMap(), index));
        break;
      case Kind::kObject: {
        const Object& obj = item.AsObject();
        if (const ValueMap* m = obj.Elements()) {
          item = QO_TRY(IndexMap(*m, index));
          break;
        }
        if (const ValueList* list = obj.Items()) {
          int64_t x = QO_TRY(IndexArg(index, list->size()));
          if (static_cast<size_t>(x) >= list->size()) return Fail(fmt::format("index out of range: {}", x));
          item = (*list)[static_cast<size_t>(x)];
          break;
        }
        return Fail(fmt::format("can't index item of type {}", item.TypeName()));
      }
      default:
        return Fail(fmt::format("can't index item of type {}", item.TypeName()));
    }
  }
  return item;
}

// Takes up to three bounds for a list and up to two for a string. The result is a half-open range
// and a new value: slice "abcde" 1 3 gives "bc".
Result<Value> Slice(const Value& item0, std::span<const Value> indexes) {
  Value item = Indirect(item0);
  if (!item.IsValid()) return Fail("slice of untyped nil");
  if (indexes.size() > 3) return Fail(fmt::format("too many slice indexes: {}", indexes.size()));
  size_t cap;
  switch (item.kind()) {
    case Kind::kString:
      if (indexes.size() == 3) return Fail("cannot 3-index slice a string");
      cap = item.AsString().size();
      break;
    case Kind::kList:
      cap = item.AsList().size();
      break;
    default:
      return Fail(fmt::format("can't slice item of type {}", item.TypeName()));
  }
  // Bounds that are not given keep these defaults, so with none the whole item is returned and
  // with one the slice runs to the end. For 5 elements and the single index 2, the bounds are 2
  // and 5.
  int64_t idx[3] = {0, static_cast<int64_t>(cap), static_cast<int64_t>(cap)};
  for (size_t i = 0; i < indexes.size(); ++i) idx[i] = QO_TRY(IndexArg(Indirect(indexes[i]), cap));
  // IndexArg has already kept each bound between 0 and cap, so only their order is left to check.
  // It must be, because the length computed below, idx[1] - idx[0], would otherwise be negative.
  if (idx[0] > idx[1]) return Fail(fmt::format("invalid slice index: {} > {}", idx[0], idx[1]));
  if (indexes.size() == 3 && idx[1] > idx[2]) return Fail(fmt::format("invalid slice index: {} > {}", idx[1], idx[2]));
  if (item.kind() == Kind::kString) {
    return Value(item.AsString().substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0])));
  }
  const ValueList& list = item.AsList();
  // Copies the elements into a new list. A third index has been checked against the second by now
  // but has no further effect on the result.
  return Value(ValueList(list.begin() + idx[0], list.begin() + idx[1]));
}

// Strings are measured in bytes, lists and maps in entries. No value and nil are told apart, each
// with its own message, so the argument must not go through Indirect first, which would merge the
// two.
Result<Value> Length(const Value& v) {
  if (!v.IsValid()) return Fail("reflect: call of reflect.Value.Type on zero Value");
  if (v.kind() == Kind::kNil) return Fail("len of nil pointer");
  switch (v.kind()) {
    case Kind::kString: return Value(static_cast<int64_t>(v.AsString().size()));
    case Kind::kList: return Value(static_cast<int64_t>(v.AsList().size()));
    case Kind::kMap: return Value(static_cast<int64_t>(v.AsMap().size()));
    case Kind::kObject:
      // An object that exposes a map is measured by it, even if it also exposes a list. IsTrue,
      // Index and WalkRange ask in the same order, so all of them see the same contents.
      if (const ValueMap* m = v.AsObject().Elements()) return Value(static_cast<int64_t>(m->size()));
      if (const ValueList* l = v.AsObject().Items()) return Value(static_cast<int64_t>(l->size()));
      return Fail(fmt::format("len of type {}", v.Unboxed().TypeName()));
    default: return Fail(fmt::format("len of type {}", v.Unboxed().TypeName()));
  }
}

// The stack execution may use before failing as too deep.
constexpr std::ptrdiff_t kMaxStackBytes = 4 << 20;

// Tells hex integers from hex floats, for IdealConstant. A p marks a binary exponent, so 0x1E is
// an integer but 0x1p4 is not. The digit E must not be mistaken for a decimal exponent.
bool IsHexInt(std::string_view s) {
  return s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && s.find_first_of("pP") == std::string_view::npos;
}

class Executor;

// The view of a running Executor that is handed to functions which ask for a context. It only
// holds a reference and Invoke creates it on its own stack, so a function must not keep it after
// it returns.
class ExecCallContext : public CallContext {
 public:
  explicit ExecCallContext(Executor& ex) : ex_(ex) {}
  Result<std::string> ExecuteTemplate(std::string_view name, const Value& data) override;
  Template CurrentTemplate() const override;

 private:
  Executor& ex_;
};

// Walks the parse tree recursively, writing text as it goes and evaluating pipelines into Values.
// Walk drives the statements; EvalPipeline, EvalCommand and EvalArg drive the expressions. All of
// them share the variable stack, the current template and node_, the place an error is blamed on.
// Failures are thrown as ExecFailure and become results in Run or ExecuteNested. An instance is
// set up by Run and serves one execution.
class Executor {
 public:
  Executor(std::shared_ptr<Template::Common> common, Writer& out) : common_(std::move(common)), out_(&out) {}

  Status Run(const Template::Impl& impl, const Value& data) {
    // Marks where the stack stood at the start. CheckStack measures from here, including the
    // frames of template functions that run nested templates, because those use this same
    // Executor.
    stack_base_ = static_cast<const char*>(__builtin_frame_address(0));
    // Must be set before anything can fail, since Errorf reads the template name from it.
    tmpl_ = &impl;
    Value dot = data.kind() == Kind::kNil ? Value() : data.Unboxed();
    // $ is the bottom entry of the variable stack and keeps the data passed in, while dot changes
    // inside with and range.
    vars_.push_back({"$", dot});
    try {
      if (!impl.tree || !impl.tree->root) {
        Failf("{} is an incomplete or empty template", Quote(impl.name));
      }
      Walk(dot, *impl.tree->root);
    } catch (ExecFailure& f) {
      return Fail(std::move(f.err));
    }
    return Ok();
  }

 private:
  struct Var {
    std::string name;
    Value value;
  };

  [[noreturn, gnu::noinline, gnu::cold]] void Errorf(const std::string& msg,
                                                      std::optional<Error> cause = std::nullopt) {
    std::string text;
    // No node has been visited yet, for instance when the template has no tree, so there is no
    // location to give and the message names just the template.
    if (node_ == nullptr) {
      text = fmt::format("template: {}: {}", tmpl_->name, msg);
    } else {
      auto [location, context] = ErrorContext(*node_);
      text = fmt::format("template: {}: executing {} at <{}>: {}", location, Quote(tmpl_->name), context, msg);
    }
    // With a cause, the new message wraps it and the original error can still be found by
    // unwrapping. Both forms are marked kExecError.
    if (cause) throw ExecFailure{WrapWithMessage(*cause, std::move(text)).WithKind(kExecError)};
    throw ExecFailure{New(std::move(text)).WithKind(kExecError)};
  }

  template <typename... Args>
  [[noreturn, gnu::noinline, gnu::cold]] void Failf(fmt::format_string<Args...> format, Args&&... args) {
    Errorf(fmt::format(format, std::forward<Args>(args)...));
  }

  // "error calling NAME: ERR", still unwrapping to ERR.
  [[noreturn, gnu::noinline, gnu::cold]] void FailCalling(const std::string& name, const Error& err) {
    Errorf(fmt::format("error calling {}: {}", name, err.Message()), err);
  }

  // Records the node that later errors will point to. Evaluating a child moves it, so code that
  // reports a failure after evaluating arguments has to call this again first.
  void At(const Node* n) { node_ = n; }

  void Write(std::string_view s) {
    if (s.empty()) return;
    auto st = out_->Write(s);
    // A writer's error is passed on as it is, with no template location and no kExecError mark, so
    // callers can tell an output failure from a template failure.
    if (!st) throw ExecFailure{st.error()};
  }

  // Variables.
  size_t Mark() const { return vars_.size(); }
  // Drops the variables declared since the matching Mark. Marks must be released in reverse order,
  // and mark must not exceed the current size, or resize would add empty entries.
  void Pop(size_t mark) { vars_.resize(mark); }
  void Push(const std::string& name, Value v) { vars_.push_back({name, std::move(v)}); }
  void SetVar(const std::string& name, Value v) {
    // Searches from the newest entry down, so an assignment changes the innermost variable of that
    // name and leaves an outer one it shadows alone. VarValue reads in the same order.
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) {
        vars_[i].value = std::move(v);
        return;
      }
    }
    Failf("undefined variable: {}", name);
  }
  // Counts from the top, where 1 is the newest variable. At least n variables must be on the
  // stack; WalkRange relies on EvalPipeline having just pushed its loop variables.
  void SetTopVar(size_t n, Value v) { vars_[vars_.size() - n].value = std::move(v); }
  Value VarValue(const std::string& name) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) return vars_[i].value;
    }
    Failf("undefined variable: {}", name);
  }

  // Deep nesting (templates calling templates, nested actions and
  // parentheses) is bounded by the stack it uses, so that execution fails
  // cleanly instead of overflowing the thread's stack.
  void CheckStack() {
    auto here = static_cast<const char*>(__builtin_frame_address(0));
    // The subtraction relies on a stack that grows downward, so here is below stack_base_. Walk
    // and EvalCommand both call this, which covers nested blocks as well as nested parentheses.
    if (stack_base_ - here > kMaxStackBytes) Failf("exceeded maximum template depth ({})", kMaxExecDepth);
  }

  Flow Walk(const Value& dot, const Node& node) {
    CheckStack();
    At(&node);
    switch (node.type) {
      case NodeType::kAction: {
        const auto& a = static_cast<const ActionNode&>(node);
        Value val = EvalPipeline(dot, a.pipe.get());
        // An action that declares or assigns variables prints nothing: {{$x := 1}} is silent,
        // while {{$x}} prints. The variable stays on the stack until the enclosing block pops it.
        if (a.pipe->decl.empty()) PrintValue(node, val);
        return Flow::kNormal;
      }
      case NodeType::kBreak:
        return Flow::kBreak;
      case NodeType::kContinue:
        return Flow::kContinue;
      case NodeType::kComment:
        return Flow::kNormal;
      case NodeType::kIf:
      case NodeType::kWith:
        return WalkIfOrWith(dot, static_cast<const BranchNode&>(node));
      case NodeType::kList:
        for (const auto& n : static_cast<const ListNode&>(node).nodes) {
          Flow f = Walk(dot, *n);
          // Break and continue skip the remaining nodes of this list and are passed up, so every
          // enclosing list stops as well until a range handles them.
          if (f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      case NodeType::kRange:
        return WalkRange(dot, static_cast<const BranchNode&>(node));
      case NodeType::kTemplate:
        WalkTemplate(dot, static_cast<const TemplateNode&>(node));
        return Flow::kNormal;
      case NodeType::kText:
        Write(static_cast<const TextNode&>(node).text);
        return Flow::kNormal;
      default:
        Failf("unknown node: {}", node.String());
    }
  }

  [[gnu::noinline]] Flow WalkIfOrWith(const Value& dot, const BranchNode& n) {
    // Taken before the pipeline runs, so that a variable declared in the condition is visible in
    // both branches and is removed afterwards, also when the branch ends with break or continue.
    size_t mark = Mark();
    Value val = EvalPipeline(dot, n.pipe.get());
    Flow f = Flow::kNormal;
    if (IsTrue(Indirect(val))) {
      // With makes the tested value the new dot; if keeps the old one. The else branch below keeps
      // the old dot in both cases.
      f = Walk(n.type == NodeType::kWith ? val : dot, *n.list);
    } else if (n.else_list) {
      f = Walk(dot, *n.else_list);
    }
    Pop(mark);
    return f;
  }

  [[gnu::noinline]] Flow WalkRange(const Value& dot, const BranchNode& r) {
    At(&r);
    // Two marks are needed. This one lies below the loop variables and clears them at the end; the
    // one taken after the pipeline lies above them, so each iteration drops what its body declared
    // but keeps the loop variables.
    size_t outer = Mark();
    Value val = Indirect(EvalPipeline(dot, r.pipe.get()));
    size_t mark = Mark();
    const auto& decl = r.pipe->decl;
    bool stop = false;
    auto one = [&](const Value& index, const Value& elem) {
      if (!decl.empty()) {
        if (r.pipe->is_assign) {
          // A single variable receives the element. With two, the first receives the index or key
          // and the second the element. Assignment goes by name, because the variables were
          // declared further out.
          SetVar(decl[0]->ident[0], decl.size() > 1 ? index : elem);
        } else {
          // EvalPipeline pushed the loop variables in order, each holding the whole collection.
          // The last one is on top, so it takes the element: for $i, $e over a list starting with
          // "a", entry 1 becomes "a" and entry 2, set below, becomes 0.
          SetTopVar(1, elem);
        }
      }
      if (decl.size() > 1) {
        if (r.pipe->is_assign) {
          SetVar(decl[1]->ident[0], elem);
        } else {
          SetTopVar(2, index);
        }
      }
      Flow f = Walk(elem, *r.list);
      Pop(mark);
      // Continue needs no handling, since returning from Walk has already ended this iteration.
      // Break sets the flag that the loops below test before they take the next element.
      if (f == Flow::kBreak) stop = true;
    };
    bool ran = false;
    auto over_list = [&](const ValueList& list) {
      for (size_t i = 0; i < list.size() && !stop; ++i) {
        ran = true;
        one(Value(static_cast<int64_t>(i)), list[i].Boxed());
      }
    };
    auto over_map = [&](const ValueMap& map) {
      for (const auto& [k, v] : map) {
        if (stop) break;
        ran = true;
        one(Value(k), v.Boxed());
      }
    };
    const ValueMap* object_map = val.kind() == Kind::kObject ? val.AsObject().Elements() : nullptr;
    const ValueList* object_list = val.kind() == Kind::kObject ? val.AsObject().Items() : nullptr;
    switch (val.kind()) {
      case Kind::kList:
        over_list(val.AsList());
        break;
      case Kind::kMap:
        over_map(val.AsMap());
        break;
      case Kind::kObject:
        if (object_map) {
          over_map(*object_map);
        } else if (object_list) {
          over_list(*object_list);
        } else {
          Failf("range can't iterate over {}", Sprint(std::span(&val, 1)));
        }
        break;
      case Kind::kInt:
      case Kind::kUint: {
        // A count has no separate index and element, so a second variable is refused. With one
        // variable or none, range 3 runs with dot set to 0, 1 and 2 in turn.
        if (decl.size() > 1) {
          Failf("can't use {} to iterate over more than one variable", Sprint(std::span(&val, 1)));
        }
        int64_t n = val.AsInt();
        // Zero and negative counts run no iterations, leave ran false and so reach the else
        // branch.
        for (int64_t i = 0; i < n && !stop; ++i) {
          ran = true;
          one(Value(i), Value(i));
        }
        break;
      }
      // Indirect has turned nil into no value, so ranging over nil or something missing is not an
      // error: it behaves like an empty list and runs the else branch.
      case Kind::kInvalid:
        break;
      default:
        Failf("range can't iterate over {}", Sprint(std::span(&val, 1)));
    }
    if (!ran && r.else_list) Walk(dot, *r.else_list);
    Pop(outer);
    return Flow::kNormal;
  }

  [[gnu::noinline]] void WalkTemplate(const Value& dot, const TemplateNode& t) {
    At(&t);
    auto it = common_->tmpl.find(t.name);
    // A template that is named in the set but has no tree counts as undefined, which keeps the
    // dereference of its tree below valid.
    if (it == common_->tmpl.end() || !it->second->tree) Failf("template {} not defined", Quote(t.name));
    if (depth_ >= kMaxExecDepth) Failf("exceeded maximum template depth ({})", kMaxExecDepth);
    // Evaluated while the caller's variables are still in place, since the argument may use them.
    // They are swapped out just afterwards.
    Value new_dot = EvalPipeline(dot, t.pipe.get());
    const Template::Impl* saved_tmpl = tmpl_;
    std::vector<Var> saved_vars;
    // The called template starts with an empty stack holding just $, so it cannot see or change
    // the caller's variables. If a failure is thrown, the lines that restore state are skipped:
    // the whole run ends then, or ExecuteNested puts its own saved state back.
    saved_vars.swap(vars_);
    vars_.push_back({"$", new_dot});
    ++depth_;
    tmpl_ = it->second;
    Walk(new_dot, *tmpl_->tree->root);
    tmpl_ = saved_tmpl;
    --depth_;
    vars_.swap(saved_vars);
  }

  // Evaluates a pipeline; a nil result is no value, as Go's empty
  // interface results are.
  Value EvalPipeline(const Value& dot, const PipeNode* pipe) {
    if (pipe == nullptr) return Value();
    At(pipe);
    // Holds the result of the previous command, which is given to the next one as its final
    // argument. It is empty for the first command, which tells "nothing piped" apart from "no
    // value piped".
    std::optional<Value> value;
    for (const auto& cmd : pipe->cmds) {
      Value v = EvalCommand(dot, *cmd, value);
      if (v.kind() == Kind::kNil) {
        v = Value();
      } else if (v.boxed()) {
        // A boxed result is opened between commands, so the next command and any declared variable
        // see the concrete value.
        v = v.Unboxed();
      }
      value = std::move(v);
    }
    // Every declared variable gets the same final value; WalkRange overwrites them for each
    // iteration. The parser must supply at least one command, because value is dereferenced here
    // and on return.
    for (const auto& var : pipe->decl) {
      if (pipe->is_assign) {
        SetVar(var->ident[0], *value);
      } else {
        Push(var->ident[0], *value);
      }
    }
    return *value;
  }

  void NotAFunction(const std::vector<NodePtr>& args, const std::optional<Value>& final) {
    // The list includes the command's own first word, so more than one entry means there is a real
    // argument. A piped value counts as an argument too: both 3 4 and 5 | 3 are refused.
    if (args.size() > 1 || final) Failf("can't give argument to non-function {}", args[0]->String());
  }

  Value EvalCommand(const Value& dot, const CommandNode& cmd, const std::optional<Value>& final) {
    CheckStack();
    // A command must have at least one word. The first word decides everything: fields, chains,
    // functions and variables may take arguments, while a parenthesized pipeline or a literal may
    // not.
    const Node& first = *cmd.args[0];
    switch (first.type) {
      case NodeType::kField:
        return EvalFieldNode(dot, static_cast<const FieldNode&>(first), &cmd.args, final);
      case NodeType::kChain:
        return EvalChainNode(dot, static_cast<const ChainNode&>(first), &cmd.args, final);
      case NodeType::kIdentifier:
        return EvalFunction(dot, static_cast<const IdentifierNode&>(first), cmd, &cmd.args, final);
      case NodeType::kPipe:
        NotAFunction(cmd.args, final);
        return EvalPipeline(dot, static_cast<const PipeNode*>(&first));
      case NodeType::kVariable:
        return EvalVariableNode(dot, static_cast<const VariableNode&>(first), &cmd.args, final);
      default:
        break;
    }
    At(&first);
    NotAFunction(cmd.args, final);
    switch (first.type) {
      case NodeType::kBool:
        return Value(static_cast<const BoolNode&>(first).value);
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        // Errorf does not return, so control cannot fall into the number case.
        Errorf("nil is not a command");
      case NodeType::kNumber:
        return IdealConstant(static_cast<const NumberNode&>(first));
      case NodeType::kString:
        return Value(static_cast<const StringNode&>(first).text);
      default:
        Failf("can't evaluate command {}", Quote(first.String()));
    }
  }

  Value IdealConstant(const NumberNode& c) {
    At(&c);
    // Checked first, so a constant flagged as complex keeps both of its parts and does not become
    // a plain number.
    if (c.is_complex) return Value(std::make_shared<const ComplexConstant>(c.real, c.imag));
    // The spelling decides, not the value: 1e3 becomes a float, although it is a whole number,
    // while 1000 becomes an int. Hex integers and character constants are excluded because 0x1E
    // and 'e' contain an e without being floats.
    if (c.is_float && !IsHexInt(c.text) && c.text[0] != '\'' && c.text.find_first_of(".eEpP") != std::string::npos) {
      return Value(c.float64);
    }
    if (c.is_int) return Value(c.int64);
    // The constant fits uint64 but not int64. Untyped integers become ints here, so it is reported
    // and not converted to unsigned.
    if (c.is_uint) Failf("{} overflows int", c.text);
    return Value();
  }

  Value EvalFieldNode(const Value& dot, const FieldNode& field, const std::vector<NodePtr>* args,
                      const std::optional<Value>& final) {
    At(&field);
    return EvalFieldChain(dot, dot, field, field.ident, 0, args, final);
  }

  Value EvalChainNode(const Value& dot, const ChainNode& chain, const std::vector<NodePtr>* args,
                      const std::optional<Value>& final) {
    At(&chain);
    if (chain.node->type == NodeType::kNil) {
      Failf("indirection through explicit nil in {}", chain.String());
    }
    // Evaluates the part before the fields, such as the parentheses in (index .m "a").Name, with
    // no arguments. The arguments of the command belong to the last field.
    Value pipe = EvalArg(dot, *chain.node, ArgMode::kRaw);
    return EvalFieldChain(dot, pipe, chain, chain.field, 0, args, final);
  }

  Value EvalVariableNode(const Value& dot, const VariableNode& v, const std::vector<NodePtr>* args,
                         const std::optional<Value>& final) {
    At(&v);
    Value value = VarValue(v.ident[0]);
    if (v.ident.size() == 1) {
      // args is null when the variable is itself an argument, where nothing can be applied to it.
      // As the first word of a command it must stand alone.
      if (args) NotAFunction(*args, final);
      return value;
    }
    // ident[0] is the variable's name, so the field chain starts at position 1: for $x.A.B the
    // receiver is $x, then A and B are looked up.
    return EvalFieldChain(dot, value, v, v.ident, 1, args, final);
  }

  Value EvalFieldChain(const Value& dot, Value receiver, const Node& node, const std::vector<std::string>& ident,
                       size_t from, const std::vector<NodePtr>* args, const std::optional<Value>& final) {
    size_t n = ident.size();
    // Each field but the last is evaluated without arguments. In .A.B 1, A is fetched from dot
    // alone and B gets the 1, together with any piped value. At least one identifier must remain
    // from the start position.
    for (size_t i = from; i + 1 < n; ++i) receiver = EvalField(dot, ident[i], node, nullptr, std::nullopt, receiver);
    return EvalField(dot, ident[n - 1], node, args, final, receiver);
  }

  // Resolves one name on one receiver. Objects are asked for a method first and then a field; maps
  // are searched by key; other kinds have no fields and fail at the end.
  Value EvalField(const Value& dot, const std::string& field_name, const Node& node, const std::vector<NodePtr>* args,
                  const std::optional<Value>& final, const Value& receiver) {
    if (!receiver.IsValid()) {
      // A field of a missing value is again missing, so .a.b.c prints no value even when a is
      // absent. With the kError setting it fails at once.
      if (common_->missing_key == MissingKey::kError) {
        Failf("nil data; no entry for key {}", Quote(field_name));
      }
      return Value();
    }
    std::string typ = receiver.TypeName();
    if (receiver.kind() == Kind::kNil) Failf("nil pointer evaluating {}.{}", typ, field_name);
    bool has_args = (args && args->size() > 1) || final.has_value();
    if (receiver.kind() == Kind::kObject) {
      const Object& obj = receiver.AsObject();
      // A method wins over a field of the same name, and it is called even without arguments, so
      // .Name works for both.
      if (auto method = obj.Method(field_name)) {
        return EvalCall(dot, *method, node, field_name, args, final);
      }
      if (auto field = obj.Field(field_name)) {
        if (has_args) Failf("{} has arguments but cannot be invoked as function", field_name);
        return *field;
      }
    } else if (receiver.kind() == Kind::kMap) {
      if (has_args) Failf("{} is not a method but has arguments", field_name);
      const ValueMap& m = receiver.AsMap();
      auto it = m.find(field_name);
      if (it != m.end()) return it->second.Boxed();
      switch (common_->missing_key) {
        case MissingKey::kInvalid:
          return Value();
        case MissingKey::kZero:
          // A boxed nil stands for a key that is present but nil. EvalPipeline later turns it into
          // no value, but a further field lookup on it fails as a nil pointer, unlike the invalid
          // Value above.
          return Value::Nil().Boxed();
        case MissingKey::kError:
          Failf("map has no entry for key {}", Quote(field_name));
      }
    }
    Failf("can't evaluate field {} in type {}", field_name, typ);
  }

  Value EvalFunction(const Value& dot, const IdentifierNode& node, const Node& cmd, const std::vector<NodePtr>* args,
                     const std::optional<Value>& final) {
    At(&node);
    const std::string& name = node.ident;
    // Functions registered with the set are found first, so they can replace a predefined one such
    // as print or len.
    if (auto it = common_->funcs.find(name); it != common_->funcs.end()) {
      return EvalCall(dot, it->second, cmd, name, args, final);
    }
    auto b = Builtins().find(name);
    if (b == Builtins().end()) Failf("{} is not a defined function", Quote(name));
    return EvalBuiltin(dot, b->second, cmd, name, args, final);
  }

  // Go's validateType for an interface parameter: no value becomes nil.
  static Value AsIface(Value v) {
    // A function parameter that takes any type gets a nil Value for something missing, so untyped
    // functions are not handed an invalid one by this path.
    if (!v.IsValid()) return Value::Nil();
    return v.boxed() ? v.Unboxed() : v;
  }

  // Evaluates one argument. Names in this position are resolved without arguments of their own, so
  // a function named as an argument is called with none. kRaw leaves missing values visible, which
  // len, index and eq need; kIface turns them into nil.
  Value EvalArg(const Value& dot, const Node& n, ArgMode mode) {
    At(&n);
    Value v;
    switch (n.type) {
      case NodeType::kDot:
        v = dot;
        break;
      case NodeType::kNil:
        v = Value();
        break;
      case NodeType::kField:
        v = EvalFieldNode(dot, static_cast<const FieldNode&>(n), nullptr, std::nullopt);
        break;
      case NodeType::kVariable:
        v = EvalVariableNode(dot, static_cast<const VariableNode&>(n), nullptr, std::nullopt);
        break;
      case NodeType::kPipe:
        v = EvalPipeline(dot, static_cast<const PipeNode*>(&n));
        break;
      case NodeType::kIdentifier:
        v = EvalFunction(dot, static_cast<const IdentifierNode&>(n), n, nullptr, std::nullopt);
        break;
      case NodeType::kChain:
        v = EvalChainNode(dot, static_cast<const ChainNode&>(n), nullptr, std::nullopt);
        break;
      case NodeType::kBool:
        v = Value(static_cast<const BoolNode&>(n).value);
        break;
      case NodeType::kNumber:
        v = IdealConstant(static_cast<const NumberNode&>(n));
        break;
      case NodeType::kString:
        v = Value(static_cast<const StringNode&>(n).text);
        break;
      default:
        Failf("can't handle assignment of {} to empty interface argument", n.String());
    }
    if (n.type == NodeType::kNil && mode == ArgMode::kIface) return Value::Nil();
    return mode == ArgMode::kIface ? AsIface(std::move(v)) : v;
  }

  // A string parameter (printf's format).
  std::string EvalStringArg(const Value& dot, const Node& n) {
    At(&n);
    switch (n.type) {
      case NodeType::kDot:
      case NodeType::kNil:
      case NodeType::kField:
      case NodeType::kVariable:
      case NodeType::kPipe:
      case NodeType::kIdentifier:
      case NodeType::kChain: {
        if (n.type == NodeType::kNil) Errorf("cannot assign nil to string");
        Value v = EvalArg(dot, n, ArgMode::kRaw);
        // The raw mode above keeps a missing value invalid, so it gets its own message here and is
        // not reported as a wrong type.
        if (!v.IsValid()) Errorf("invalid value; expected string");
        if (v.kind() == Kind::kString) return v.AsString();
        Failf("wrong type for value; expected string; got {}",
                           v.kind() == Kind::kNil ? "interface {}" : v.Unboxed().TypeName());
      }
      case NodeType::kString:
        return static_cast<const StringNode&>(n).text;
      default:
        Failf("expected string; found {}", n.String());
    }
  }

  // Calls a function; an exception escaping it becomes its error, as a
  // panic in a Go template function does.
  Result<Value> Invoke(const Function& fn, std::span<const Value> argv) {
    try {
      if (fn.ctx_fn) {
        // The context lives for this one call and refers back to this Executor, so templates that
        // the function runs share its depth and stack limits.
        ExecCallContext ctx(*this);
        return fn.ctx_fn(ctx, argv);
      }
      return fn.fn(argv);
    } catch (const std::exception& e) {
      // ExecFailure does not derive from std::exception and so is not caught here. ExecuteNested
      // turns it into a returned error before it can cross the function's own code.
      return Fail(e.what());
    }
  }

  void CheckArgCount(const std::string& name, int num_in, bool variadic, size_t nargs, bool has_final) {
    // A piped value counts as one more argument: for a function of two parameters, 1 | f 2 gives
    // one written argument plus one piped, a total of 2. For a variadic function num_in is the
    // minimum.
    size_t total = nargs + (has_final ? 1 : 0);
    if (variadic) {
      if (total < static_cast<size_t>(num_in)) {
        Failf("wrong number of args for {}: want at least {} got {}", name, num_in, nargs);
      }
    } else if (total != static_cast<size_t>(num_in)) {
      Failf("wrong number of args for {}: want {} got {}", name, num_in, total);
    }
  }

  static const char* ParamTypeName(Param p) {
    switch (p) {
      case Param::kAny: return "interface {}";
      case Param::kString: return "string";
      case Param::kInt: return "int";
      case Param::kFloat64: return "float64";
      case Param::kBool: return "bool";
      case Param::kList: return "[]interface {}";
      case Param::kMap: return "map[string]interface {}";
    }
    return "interface {}";
  }

  // Kinds must match exactly, with no conversion between numbers: an int value is refused for a
  // float64 parameter. EvalTypedArg is more lenient with number literals, because it can look at
  // the source constant.
  static bool ParamAccepts(Param p, Kind k) {
    switch (p) {
      case Param::kAny: return true;
      case Param::kString: return k == Kind::kString;
      case Param::kInt: return k == Kind::kInt;
      case Param::kFloat64: return k == Kind::kFloat;
      case Param::kBool: return k == Kind::kBool;
      case Param::kList: return k == Kind::kList;
      case Param::kMap: return k == Kind::kMap;
    }
    return false;
  }

  // What a typed function receives for nil. Lists and maps become empty ones, so the function gets
  // the kind it declared; callers refuse nil for strings, numbers and booleans before they come
  // here.
  static Value ZeroOf(Param p) {
    switch (p) {
      case Param::kList: return Value(ValueList{});
      case Param::kMap: return Value(ValueMap{});
      default: return Value::Nil();
    }
  }

  // Go's validateType for a typed parameter.
  Value ValidateType(const Value& v, Param p) {
    if (!v.IsValid()) {
      if (p == Param::kAny || p == Param::kList || p == Param::kMap) return ZeroOf(p);
      Failf("invalid value; expected {}", ParamTypeName(p));
    }
    if (p == Param::kAny) return AsIface(v);
    // A nil read from a container is still boxed and is reported as an interface type. This comes
    // before the kind check, which would name it differently.
    if (v.boxed() && v.kind() == Kind::kNil) {
      Failf("wrong type for value; expected {}; got interface {{}}", ParamTypeName(p));
    }
    if (!ParamAccepts(p, v.kind())) {
      Failf("wrong type for value; expected {}; got {}", ParamTypeName(p), v.Unboxed().TypeName());
    }
    return v.Unboxed();
  }

  // Go's evalArg for a typed parameter.
  Value EvalTypedArg(const Value& dot, const Node& n, Param p) {
    At(&n);
    switch (n.type) {
      case NodeType::kNil:
        // A literal nil suits any, list and map parameters, the same three that ValidateType
        // accepts for a missing value. The two lists must be kept in step.
        if (p == Param::kAny || p == Param::kList || p == Param::kMap) return ZeroOf(p);
        Failf("cannot assign nil to {}", ParamTypeName(p));
      case NodeType::kDot:
      case NodeType::kField:
      case NodeType::kVariable:
      case NodeType::kPipe:
      case NodeType::kIdentifier:
      case NodeType::kChain:
        // The type of these is known only after evaluation, so they are evaluated first and the
        // value is checked. The remaining node types are literals, which are checked below by how
        // they are written.
        return ValidateType(EvalArg(dot, n, ArgMode::kRaw), p);
      default:
        break;
    }
    switch (p) {
      case Param::kAny:
        return AsIface(EvalArg(dot, n, ArgMode::kRaw));
      case Param::kBool:
        if (n.type == NodeType::kBool) return Value(static_cast<const BoolNode&>(n).value);
        Failf("expected bool; found {}", n.String());
      case Param::kString:
        if (n.type == NodeType::kString) return Value(static_cast<const StringNode&>(n).text);
        Failf("expected string; found {}", n.String());
      case Param::kInt:
        if (n.type == NodeType::kNumber && static_cast<const NumberNode&>(n).is_int) {
          return Value(static_cast<const NumberNode&>(n).int64);
        }
        Failf("expected integer; found {}", n.String());
      case Param::kFloat64:
        // A literal such as 2 is accepted if it can be read as a float, so f 2 works for a float64
        // parameter. In 2 | f the constant has already become an int, and ValidateType refuses it.
        if (n.type == NodeType::kNumber && static_cast<const NumberNode&>(n).is_float) {
          return Value(static_cast<const NumberNode&>(n).float64);
        }
        Failf("expected float; found {}", n.String());
      default:
        Failf("can't handle {} for arg of type {}", n.String(), ParamTypeName(p));
    }
  }

  std::vector<Value> EvalTypedArgs(const Value& dot, const Function& fn, std::span<const NodePtr> args,
                                   const std::optional<Value>& final) {
    auto param = [&](size_t i) {
      // Arguments past the declared parameters use the last one's type, which is how a variadic
      // tail is checked. With params string and int, arguments 1, 2 and 3 are checked as string,
      // int and int. The parameter list must not be empty.
      return i < fn.params.size() ? fn.params[i] : fn.params.back();
    };
    std::vector<Value> argv;
    argv.reserve(args.size() + 1);
    for (size_t i = 0; i < args.size(); ++i) argv.push_back(EvalTypedArg(dot, *args[i], param(i)));
    // The piped value comes last, so its parameter position equals the number of written
    // arguments. It has been evaluated already and needs just the type check.
    if (final) argv.push_back(ValidateType(*final, param(args.size())));
    return argv;
  }

  std::vector<Value> EvalArgs(const Value& dot, std::span<const NodePtr> args, const std::optional<Value>& final,
                              ArgMode mode) {
    std::vector<Value> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(EvalArg(dot, *a, mode));
    // The piped value goes at the end and is treated like a written argument of the same mode, so
    // builtins can work from argv without knowing which argument was piped.
    if (final) argv.push_back(mode == ArgMode::kIface ? AsIface(*final) : *final);
    return argv;
  }

  // Skips the first word, which is the function or field name. Null means the name was used as an
  // argument, and then there is nothing to pass.
  static std::span<const NodePtr> Rest(const std::vector<NodePtr>* args) {
    if (args == nullptr || args->empty()) return {};
    return std::span<const NodePtr>(args->data() + 1, args->size() - 1);
  }

  Value EvalCall(const Value& dot, const Function& fn, const Node& node, const std::string& name,
                 const std::vector<NodePtr>* args, const std::optional<Value>& final) {
    auto rest = Rest(args);
    // The count is checked before the arguments are evaluated, so a call with the wrong number of
    // arguments runs none of the functions inside them.
    CheckArgCount(name, fn.num_in, fn.variadic, rest.size(), final.has_value());
    // A function that declares no parameter types gets its arguments unchecked, with missing ones
    // as nil. One that declares them gets each argument checked against its type.
    std::vector<Value> argv =
        fn.params.empty() ? EvalArgs(dot, rest, final, ArgMode::kIface) : EvalTypedArgs(dot, fn, rest, final);
    Result<Value> res = Invoke(fn, argv);
    if (!res) {
      // Evaluating the arguments moved the error position, so it is set back to the call.
      // Otherwise the message would point at the last argument.
      At(&node);
      FailCalling(name, res.error());
    }
    return std::move(*res);
  }

  // Unwraps the result of a builtin or throws its error as "error calling NAME". With a failed
  // result it never returns, which the comparison cases below rely on before they read their
  // result.
  Value Finish(const Node& node, const std::string& name, Result<Value> res) {
    if (!res) {
      At(&node);
      FailCalling(name, res.error());
    }
    return std::move(*res);
  }

  Value EvalBuiltin(const Value& dot, Builtin b, const Node& node, const std::string& name,
                    const std::vector<NodePtr>* args, const std::optional<Value>& final) {
    auto rest = Rest(args);
    bool has_final = final.has_value();
    switch (b) {
      case Builtin::kAnd:
      case Builtin::kOr: {
        // Counted as variadic with a minimum of one, and a piped value is enough to satisfy it.
        CheckArgCount(name, 1, true, rest.size(), has_final);
        bool is_or = b == Builtin::kOr;
        Value v;
        for (const auto& a : rest) {
          v = EvalArg(dot, *a, ArgMode::kRaw);
          // Stops at the first argument that settles the answer and returns that argument itself,
          // not a boolean: or 0 "x" "y" gives "x" and leaves "y" unevaluated. For and, the first
          // false argument is returned.
          if (IsTrue(Indirect(v)) == is_or) return v;
        }
        // A piped value was evaluated before this call, so it cannot be skipped. It is the last
        // operand, and by now it decides the result whatever its truth.
        if (final) v = *final;
        return v;
      }
      case Builtin::kNot: {
        CheckArgCount(name, 1, false, rest.size(), has_final);
        auto argv = EvalArgs(dot, rest, final, ArgMode::kRaw);
        return Value(!IsTrue(Indirect(argv[0])));
      }
      case Builtin::kLen: {
        CheckArgCount(name, 1, false, rest.size(), has_final);
        auto argv = EvalArgs(dot, rest, final, ArgMode::kRaw);
        return Finish(node, name, Length(argv[0]));
      }
      case Builtin::kIndex: {
        CheckArgCount(name, 1, true, rest.size(), has_final);
        // Raw mode keeps a missing item invalid, so Index can report an untyped nil. The count
        // check above guarantees that argv[0] exists.
        auto argv = EvalArgs(dot, rest, final, ArgMode::kRaw);
        return Finish(node, name, Index(argv[0], std::span(argv).subspan(1)));
      }
      case Builtin::kSlice: {
        CheckArgCount(name, 1, true, rest.size(), has_final);
        auto argv = EvalArgs(dot, rest, final, ArgMode::kRaw);
        return Finish(node, name, Slice(argv[0], std::span(argv).subspan(1)));
      }
      case Builtin::kPrint: {
        auto argv = EvalArgs(dot, rest, final, ArgMode::kIface);
        return Value(Sprint(argv));
      }
      case Builtin::kPrintln: {
        auto argv = EvalArgs(dot, rest, final, ArgMode::kIface);
        return Value(Sprintln(argv));
      }
      case Builtin::kPrintf: {
        CheckArgCount(name, 1, true, rest.size(), has_final);
        std::string format;
        std::vector<Value> argv;
        if (rest.empty()) {
          // Only the piped value: it is the format.
          if (!final->IsValid()) Errorf("invalid value; expected string");
          if (final->kind() != Kind::kString) {
            Failf("wrong type for value; expected string; got {}", final->Unboxed().TypeName());
          }
          format = final->AsString();
        } else {
          format = EvalStringArg(dot, *rest[0]);
          // The format took the first written argument, so just the rest are formatted, with a
          // piped value last: 5 | printf "%d-%d" 4 gives "4-5".
          argv = EvalArgs(dot, rest.subspan(1), final, ArgMode::kIface);
        }
        return Value(Sprintf(format, argv));
      }
      case Builtin::kHtml:
      case Builtin::kJs:
      case Builtin::kUrlquery: {
        auto argv = EvalArgs(dot, rest, final, ArgMode::kIface);
        std::string s = JoinArgs(argv);
        if (b == Builtin::kHtml) return Value(HTMLEscape(s));
        if (b == Builtin::kJs) return Value(JSEscape(s));
        return Value(http::QueryEscape(s));
      }
      case Builtin::kEq: {
        CheckArgCount(name, 1, true, rest.size(), has_final);
        auto argv = EvalArgs(dot, rest, final, ArgMode::kRaw);
        auto r = Eq(argv[0], std::span(argv).subspan(1));
        // Finish throws for a failed result, so the line after it runs only when r holds a value.
        if (!r) Finish(node, name, Fail(r.error()));
        return Value(*r);
      }
      case Builtin::kNe:
      case Builtin::kLt:
      case Builtin::kLe:
      case Builtin::kGt:
      case Builtin::kGe: {
        CheckArgCount(name, 2, false, rest.size(), has_final);
        auto argv = EvalArgs(dot, rest, final, ArgMode::kRaw);
        Result<bool> r;
        switch (b) {
          case Builtin::kNe:
            r = Eq(argv[0], std::span(argv).subspan(1));
            // The negation is applied to successful results alone; an error from the comparison is
            // kept and reported below.
            if (r) r = !*r;
            break;
          case Builtin::kLt:
            r = Lt(argv[0], argv[1]);
            break;
          case Builtin::kLe:
            r = Le(argv[0], argv[1]);
            break;
          case Builtin::kGt:
            // Greater is computed as not less-or-equal, and greater-or-equal below as not less.
            // Both therefore accept and refuse the same operand types as Lt.
            r = Le(argv[0], argv[1]);
            if (r) r = !*r;
            break;
          default:
            r = Lt(argv[0], argv[1]);
            if (r) r = !*r;
            break;
        }
        if (!r) Finish(node, name, Fail(r.error()));
        return Value(*r);
      }
      case Builtin::kCall: {
        CheckArgCount(name, 1, true, rest.size(), has_final);
        // The source text of the callee, taken for error messages before evaluation. When the
        // function itself was piped in there is no text, so a placeholder is used.
        std::string callee = rest.empty() ? std::string("<pipeline>") : rest[0]->String();
        auto argv = EvalArgs(dot, rest, final, ArgMode::kRaw);
        Value fnv = Indirect(argv[0]);
        if (!fnv.IsValid()) return Finish(node, name, Fail("call of nil"));
        if (fnv.kind() != Kind::kFunc) {
          return Finish(node, name, Fail(fmt::format("non-function {} of type {}", callee, fnv.TypeName())));
        }
        const Function& fn = fnv.AsFunc();
        // argv[0] is the function to be called, so it is left out of the count that is compared
        // with num_in.
        size_t n = argv.size() - 1;
        if (fn.variadic) {
          if (n < static_cast<size_t>(fn.num_in)) {
            return Finish(node, name,
                          Fail(fmt::format("wrong number of args for {}: got {} want at least {}", callee, n, fn.num_in)));
          }
        } else if (n != static_cast<size_t>(fn.num_in)) {
          return Finish(node, name, Fail(fmt::format("wrong number of args for {}: got {} want {}", callee, n, fn.num_in)));
        }
        std::vector<Value> call_args;
        for (size_t i = 1; i < argv.size(); ++i) {
          if (fn.params.empty()) {
            call_args.push_back(AsIface(argv[i]));
            continue;
          }
          // Position i in argv is parameter i - 1, because the callee comes first. Extra arguments
          // of a variadic function take the last parameter's type, as in EvalTypedArgs, and the
          // error messages below count from zero.
          Param p = i - 1 < fn.params.size() ? fn.params[i - 1] : fn.params.back();
          Value a = Indirect(argv[i]);
          if (!a.IsValid()) {
            // The arguments are values by this point, so the checks of ValidateType are repeated
            // with messages in the style of call: nil is accepted for any, list and map, and
            // becomes the empty value of that type.
            if (p != Param::kAny && p != Param::kList && p != Param::kMap) {
              return Finish(node, name,
                            Fail(fmt::format("arg {}: value is nil; should be of type {}", i - 1, ParamTypeName(p))));
            }
            call_args.push_back(ZeroOf(p));
          } else if (!ParamAccepts(p, a.kind())) {
            return Finish(node, name, Fail(fmt::format("arg {}: value has type {}; should be {}", i - 1, a.TypeName(),
                                                       ParamTypeName(p))));
          } else {
            call_args.push_back(a);
          }
        }
        return Finish(node, name, Invoke(fn, call_args));
      }
    }
    Failf("{} is not a defined function", Quote(name));
  }

  friend class ExecCallContext;

  // Runs a template of the set into a string, as a nested invocation.
  Result<std::string> ExecuteNested(std::string_view name, const Value& data) {
    auto it = common_->tmpl.find(name);
    if (it == common_->tmpl.end() || !it->second->tree) {
      return Fail(fmt::format("template: no template {} associated with template {}", Quote(name),
                              Quote(tmpl_->name)));
    }
    std::string buf;
    StringWriter w(buf);
    // The whole state of the outer run is set aside, so that the function which asked for this
    // template can carry on afterwards as if nothing had happened. The output goes to buf in the
    // meantime.
    Writer* saved_out = out_;
    const Template::Impl* saved_tmpl = tmpl_;
    const Node* saved_node = node_;
    int saved_depth = depth_;
    std::vector<Var> saved_vars;
    saved_vars.swap(vars_);
    // Restores everything, also after a failure deep inside the nested run
    // (the calling function may recover from it and go on).
    auto restore = [&] {
      out_ = saved_out;
      tmpl_ = saved_tmpl;
      node_ = saved_node;
      vars_.swap(saved_vars);
      depth_ = saved_depth;
    };
    ++depth_;
    try {
      // The depth was raised first, so this allows the same number of levels as the test in
      // WalkTemplate. It sits inside the try so that the failure is returned and the state
      // restored.
      if (depth_ > kMaxExecDepth) Failf("exceeded maximum template depth ({})", kMaxExecDepth);
      Value dot = data.kind() == Kind::kNil ? Value() : data.Unboxed();
      out_ = &w;
      tmpl_ = it->second;
      vars_.push_back({"$", dot});
      Walk(dot, *tmpl_->tree->root);
    } catch (ExecFailure& f) {
      restore();
      return Fail(std::move(f.err));
    }
    restore();
    // The text is returned only after a complete run; on failure the partial text is dropped along
    // with the buffer.
    return buf;
  }

  // Gives the template being executed at this moment, so inside a {{template}} call it is the
  // called one, not the one Run was started with. The handle shares ownership of the set.
  Template CurrentTemplate() const {
    return MakeTemplateHandle(common_, const_cast<Template::Impl*>(tmpl_));
  }

  [[gnu::noinline]] void PrintValue(const Node& n, const Value& v) {
    At(&n);
    if (!v.IsValid()) {
      Write("<no value>");
      return;
    }
    // A function value cannot be printed, and the usual reason is a function stored in a field and
    // named without call. Other kinds are formatted by Sprint, while strings are written directly.
    if (v.kind() == Kind::kFunc) Failf("can't print {} of type {}", n.String(), v.TypeName());
    switch (v.kind()) {
      case Kind::kString:
        Write(v.AsString());
        return;
      default:
        Write(Sprint(std::span(&v, 1)));
    }
  }

  std::shared_ptr<Template::Common> common_;
  // A pointer and not a reference, because ExecuteNested redirects output to its own buffer for a
  // while. The writer belongs to the caller and must outlive the run.
  Writer* out_;
  const Template::Impl* tmpl_ = nullptr;
  // One flat stack for all open blocks of the current template. Blocks are marked by sizes taken
  // with Mark, and entering another template swaps in a fresh stack.
  std::vector<Var> vars_;
  const Node* node_ = nullptr;
  // Counts template calls in progress, from {{template}} actions and from functions alike, so a
  // recursion that alternates between the two is still limited.
  int depth_ = 0;
  const char* stack_base_ = nullptr;
};

Result<std::string> ExecCallContext::ExecuteTemplate(std::string_view name, const Value& data) {
  return ex_.ExecuteNested(name, data);
}

Template ExecCallContext::CurrentTemplate() const { return ex_.CurrentTemplate(); }

}  // namespace

Status ExecuteImpl(const std::shared_ptr<Template::Common>& common, const Template::Impl& impl, Writer& out,
                   const Value& data) {
  // Each execution gets its own Executor, so runs share nothing here except the template set. Text
  // is written to out as it is produced, so a run that fails midway may already have written part
  // of it.
  Executor ex(common, out);
  return ex.Run(impl, data);
}

}  // namespace qo::lib_template
