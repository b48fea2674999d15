// The template function library of charts: sprig's functions as Helm offers
// them (without env and expandenv), plus Helm's own; the families live in
// funcs_*.cc.
#include "lib/chart/funcs.h"

#include <algorithm>

#include "lib/crypto/random.h"
#include "lib/template/format.h"

namespace qo::chart {
namespace funcs {

// Converts without ever reporting failure: null, lists, maps, objects and unparsable text all give
// 0, so a caller cannot tell a bad input from a real zero. Floats lose their fraction towards
// zero, so -2.7 gives -2.
int64_t ToInt64(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt: return v.AsInt();
    case Kind::kUint: return static_cast<int64_t>(v.AsUint());
    case Kind::kFloat: return static_cast<int64_t>(v.AsFloat());
    case Kind::kBool: return v.AsBool() ? 1 : 0;
    case Kind::kString: {
      const std::string& s = v.AsString();
      try {
        size_t pos = 0;
        int base = 10;
        std::string t = s;
        bool neg = false;
        // The sign is taken off first so that the prefix tests below see the digits: "-0x10"
        // becomes "0x10", then "10" in base 16, and ends as -16.
        if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
          neg = t[0] == '-';
          t = t.substr(1);
        }
        if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
          base = 16;
          t = t.substr(2);
        } else if (t.size() > 1 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) {
          base = 2;
          t = t.substr(2);
        } else if (t.size() > 1 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) {
          base = 8;
          t = t.substr(2);
        } else if (t.size() > 1 && t[0] == '0') {
          // A bare leading zero means octal: "010" gives 8, while "08" stops at the 8 and falls to
          // 0 in the length check below. A lone "0" is too short for this branch and stays
          // decimal.
          base = 8;
        }
        // stoll would itself accept leading blanks and a second sign, so "+-5" or "0x-5" must be
        // turned away here. This also catches a prefix with no digits, such as "0x".
        if (t.empty() || !std::isalnum(static_cast<unsigned char>(t[0]))) return 0;
        int64_t r = std::stoll(t, &pos, base);
        // Partly numeric text counts as no number at all: "12abc" and "1.5" both give 0, not 12
        // and 1.
        if (pos != t.size()) return 0;
        return neg ? -r : r;
      } catch (...) {
        // stoll throws on text with no valid digit and on values beyond int64; both end as 0.
        return 0;
      }
    }
    default: return 0;
  }
}

double ToFloat64(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt: return static_cast<double>(v.AsInt());
    case Kind::kUint: return static_cast<double>(v.AsUint());
    case Kind::kFloat: return v.AsFloat();
    case Kind::kBool: return v.AsBool() ? 1 : 0;
    case Kind::kString: {
      try {
        size_t pos = 0;
        double d = std::stod(v.AsString(), &pos);
        // The whole string has to be consumed, so "1.5x" gives 0 rather than 1.5. Empty text makes
        // stod throw and gives 0 as well.
        return pos == v.AsString().size() ? d : 0;
      } catch (...) {
        return 0;
      }
    }
    default: return 0;
  }
}

bool Empty(const Value& v) {
  switch (v.kind()) {
    case Kind::kInvalid:
    case Kind::kNil: return true;
    case Kind::kBool: return !v.AsBool();
    case Kind::kInt:
    case Kind::kUint: return v.AsInt() == 0;
    case Kind::kFloat: return v.AsFloat() == 0;
    case Kind::kString: return v.AsString().empty();
    case Kind::kList: return v.AsList().empty();
    case Kind::kMap: return v.AsMap().empty();
    // Functions and objects land here, so an object counts as non-empty even when it has no
    // fields.
    default: return false;
  }
}

// Accepts a single value as well as a list: "a" gives one entry and null gives none. Null elements
// are dropped, so the result can be shorter than the list and its indexes need not match.
std::vector<std::string> StrSlice(const Value& v) {
  std::vector<std::string> out;
  if (v.kind() == Kind::kList) {
    for (const auto& e : v.AsList()) {
      if (!IsNilish(e)) out.push_back(StrVal(e));
    }
  } else if (!IsNilish(v)) {
    out.push_back(StrVal(v));
  }
  return out;
}

Value StrList(const std::vector<std::string>& s) {
  ValueList l;
  l.reserve(s.size());
  for (const auto& e : s) l.emplace_back(e);
  return Value(std::move(l));
}

// The pointer is borrowed, either from the list held by `v` or from the static empty list, so it
// must not be kept after that list is gone. Null is accepted as an empty list; any other kind
// fails, with `fn` placed as the verb of the message.
Result<const ValueList*> ListArg(const Value& v, std::string_view fn) {
  static const ValueList kEmpty;
  if (v.kind() == Kind::kList) return &v.AsList();
  if (IsNilish(v)) return &kEmpty;
  return Fail(fmt::format("Cannot {} on type {}", fn, v.TypeName()));
}

std::string Sprintv(const Value& v) {
  Value a[] = {IsNilish(v) ? Value::Nil() : v};
  return lib_template::Sprint(a);
}

// Kinds must match before contents are looked at, so integer 1 and float 1.0 differ, at any depth.
// Functions and objects reach the default and compare unequal, even with themselves.
bool DeepEqual(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kInvalid:
    case Kind::kNil: return true;
    case Kind::kBool: return a.AsBool() == b.AsBool();
    case Kind::kInt:
    case Kind::kUint: return a.AsInt() == b.AsInt();
    case Kind::kFloat: return a.AsFloat() == b.AsFloat();
    case Kind::kString: return a.AsString() == b.AsString();
    case Kind::kList: {
      const auto &x = a.AsList(), &y = b.AsList();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!DeepEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::kMap: {
      const auto &x = a.AsMap(), &y = b.AsMap();
      if (x.size() != y.size()) return false;
      // With the sizes already equal, finding every key of `x` in `y` is enough; `y` has no room
      // for an extra key.
      for (const auto& [k, v] : x) {
        auto it = y.find(k);
        if (it == y.end() || !DeepEqual(v, it->second)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Lists and maps are rebuilt at every level, so adding or replacing entries in the copy leaves the
// original's containers alone. Other kinds, objects included, are not rebuilt but passed on
// through Unboxed().
Value DeepCopy(const Value& v) {
  if (v.kind() == Kind::kList) {
    ValueList l;
    for (const auto& e : v.AsList()) l.push_back(DeepCopy(e));
    return Value(std::move(l));
  }
  if (v.kind() == Kind::kMap) {
    ValueMap m;
    for (const auto& [k, e] : v.AsMap()) m.emplace(k, DeepCopy(e));
    return Value(std::move(m));
  }
  return v.Unboxed();
}


std::string KindOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kInvalid:
    case Kind::kNil: return "invalid";
    case Kind::kBool: return "bool";
    // Integers in values come from --set and integers computed by the
    // arithmetic functions: both are int64.
    case Kind::kInt: return "int64";
    case Kind::kUint: return "uint8";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kList: return "slice";
    case Kind::kMap: return "map";
    case Kind::kFunc: return "func";
    case Kind::kObject:
      // An object is named by the shape it offers, with Elements() asked before Items(); one that
      // has neither is a "struct".
      if (v.AsObject().Elements()) return "map";
      if (v.AsObject().Items()) return "slice";
      return "struct";
  }
  return "invalid";
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Hex(const unsigned char* d, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0x3f becomes "3f" and the output is always 2 * n characters.
    out += kDigits[d[i] >> 4];
    out += kDigits[d[i] & 15];
  }
  return out;
}


// `alphabet` must not be empty, since its size is the divisor below. A zero or negative `n` gives
// an empty string.
std::string RandomString(int64_t n, std::string_view alphabet) {
  std::string out;
  for (int64_t i = 0; i < n; ++i) {
    uint8_t b = 0;
    (void)crypto::RandomBytes(&b, 1);
    out += alphabet[b % alphabet.size()];
  }
  return out;
}

// The lambda keeps its own copy of `fn` and reads a[0] unchecked, relying on the signature
// declared to Typed. `fn` has no way to return an error.
Function StrFn1(std::function<std::string(const std::string&)> fn) {
  return Function::Typed({Param::kString}, false, [fn](Args a) -> Result<Value> { return Str(fn(a[0].AsString())); });
}

// Unlike StrFn1, `fn` returns a Value, so a function of two strings can yield a bool or a list as
// well as text.
Function StrFn2(std::function<Value(const std::string&, const std::string&)> fn) {
  return Function::Typed({Param::kString, Param::kString}, false,
                         [fn](Args a) -> Result<Value> { return fn(a[0].AsString(), a[1].AsString()); });
}

}  // namespace funcs

using funcs::Kind;
using funcs::Value;

std::string StrVal(const Value& v) {
  if (v.kind() == Kind::kString) return v.AsString();
  // Byte-carrying objects give their raw content as text; this has to come before Sprintv, which
  // would format the object instead.
  if (v.kind() == Kind::kObject && v.AsObject().Bytes()) return *v.AsObject().Bytes();
  return funcs::Sprintv(v);
}

Value JsonToValue(const nlohmann::json& j) { return Value::FromJson(j, lib_template::JsonNumbers::kKeepIntegers); }

// Declared in chart.h; here so that the function families need nothing of
// the chart code.
void FloatNumbers(Values& v) {
  // Changes the tree in place, down through objects and arrays. is_number_integer() is also true
  // for unsigned numbers, hence the second test: read as int64, 18446744073709551615 would turn
  // into -1. Integers beyond 2^53 may be rounded by the conversion.
  if (v.is_number_integer()) {
    v = static_cast<double>(v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                                                   : static_cast<double>(v.get<int64_t>()));
  } else if (v.is_object() || v.is_array()) {
    for (auto& e : v) FloatNumbers(e);
  }
}

// Only an object at the top, or reached through the fields of one, is spelled out here field by
// field; lists and maps go whole to Value::ToJson(), along with whatever they contain.
nlohmann::json ValueToJson(const Value& v) {
  if (v.kind() == Kind::kObject) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, f] : v.AsObject().Fields()) o[k] = ValueToJson(f);
    return o;
  }
  if (!v.IsValid()) return nullptr;
  return v.ToJson();
}

namespace funcs {

// Each family adds its entries to the same map, so a new family becomes available to text
// templates only once it is called here.
FuncMap TextFunctions() {
  FuncMap f;
  AddStrings(f);
  AddRegex(f);
  AddPaths(f);
  AddDefaults(f);
  AddReflection(f);
  AddMath(f);
  AddLists(f);
  AddDicts(f);
  AddEncoding(f);
  AddDates(f);
  AddSemver(f);
  AddNetwork(f);
  return f;
}

}  // namespace funcs

// The map is built afresh on each call, and the status is whatever Funcs() reports.
Status AddTextFunctions(lib_template::Template& t) { return t.Funcs(funcs::TextFunctions()); }

}  // namespace qo::chart
