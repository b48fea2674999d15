/*
 * Compares an actual JSON value with an expected one whose keys and strings may hold expressions,
 * and lists the mismatches. Check starts Walk at the root; Walk hands objects to WalkMap, which
 * picks a part of the actual value for each key and calls Walk on it, and Match compares the
 * leaves. ParseExpr splits up keys and strings, and Evaluate runs the JMESPath ones. Mismatches
 * collect in one shared vector, while a bad expression or incomparable types end the walk with an
 * error.
 */
#include "internal/tests/check/check.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "lib/gofmt/quote.h"
#include "lib/gofmt/sprintf.h"
#include "lib/jmespath/jmespath.h"

namespace qo::tests::check {

namespace {

using J = json::Value;

// Names a value's type as Go would. Signed and unsigned integers both give int64, so SameGoType
// treats them as one type.
std::string GoType(const J& v) {
  switch (v.type()) {
    case J::value_t::string: return "string";
    case J::value_t::boolean: return "bool";
    case J::value_t::number_float: return "float64";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned: return "int64";
    case J::value_t::object: return "map[string]interface {}";
    case J::value_t::array: return "[]interface {}";
    default: return "<nil>";
  }
}

std::string ValueText(const J& v) {
  if (v.is_null()) return "null";
  if (v.is_string()) return gofmt::Quote(v.get_ref<const std::string&>());
  if (v.is_object() || v.is_array()) return GoSyntax(v);
  return gofmt::Sprintf("%v", v);
}

// A path as Kubernetes field paths print: "a.b[0][key]".
struct Path {
  std::string text;
  Path Child(std::string_view name) const { return {text.empty() ? std::string(name) : text + "." + std::string(name)}; }
  Path Index(size_t i) const { return {fmt::format("{}[{}]", text, i)}; }
  Path Key(std::string_view k) const { return {fmt::format("{}[{}]", text, k)}; }
};

FieldError Invalid(const Path& p, const J& value, std::string detail) {
  return FieldError{.field = p.text, .type = "Invalid value", .has_value = true, .value = value, .detail = std::move(detail)};
}
FieldError Required(const Path& p, std::string detail) {
  return FieldError{.field = p.text, .type = "Required value", .detail = std::move(detail)};
}
Error Internal(const Path& p, std::string_view cause) { return Errorf("{}: Internal error: {}", p.text, cause); }
// Formats the same text as a field error but as an Error, which stops the walk instead of joining
// the list.
Error InvalidError(const Path& p, const J& value, std::string detail) { return New(Invalid(p, value, std::move(detail)).Error()); }

// The parts of a key or value written in the expression syntax.
struct Expr {
  bool foreach = false;
  std::string foreach_name;
  std::string binding;
  std::string engine;  // empty: a plain text
  std::string statement;
};

// Peels the text from the outside in: the ~name. prefix, the binding, then backslashes or
// parentheses. For "~item.(spec.ports) -> p" that gives foreach_name item, binding p, engine jp
// and statement spec.ports. Text that fits none of these forms is returned unchanged as the
// statement, with no engine.
Expr ParseExpr(std::string_view s) {
  Expr e;
  std::string st(s);
  if (st.size() >= 2 && st[0] == '~') {
    size_t dot = st.find('.');
    bool word = dot != std::string::npos;
    // The name may be empty, so "~.ports" also loops; another character before the dot, as in
    // "~a-b.c", leaves the text whole.
    for (size_t i = 1; word && i < dot; ++i) word = std::isalnum(static_cast<unsigned char>(st[i])) || st[i] == '_';
    if (word) {
      e.foreach = true;
      e.foreach_name = st.substr(1, dot - 1);
      st = st.substr(dot + 1);
    }
  }
  // "expr -> name" binds the result.
  if (size_t arrow = st.rfind("->"); arrow != std::string::npos && arrow > 0) {
    std::string name = st.substr(arrow + 2);
    name.erase(0, name.find_first_not_of(' '));
    bool word = !name.empty();
    for (char c : name) word = word && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (word) {
      e.binding = name;
      st = st.substr(0, arrow);
      st.erase(st.find_last_not_of(' ') + 1);
    }
  }
  if (st.size() >= 4 && st.starts_with("\\") && st.ends_with("\\")) {
    e.statement = st.substr(1, st.size() - 2);
    return e;
  }
  if (st.size() >= 2 && st.front() == '(' && st.back() == ')') {
    std::string inner = st.substr(1, st.size() - 2);
    e.engine = "jp";
    size_t colon = inner.find(':');
    if (colon != std::string::npos && colon > 0) {
      bool word = true;
      for (size_t i = 0; i < colon; ++i) word = word && std::isalnum(static_cast<unsigned char>(inner[i]));
      // Only jp and cel count as engine prefixes, so a colon inside the expression itself, as in
      // (a[1:2]), stays part of the statement.
      if (word && (inner.substr(0, colon) == "jp" || inner.substr(0, colon) == "cel")) {
        e.engine = inner.substr(0, colon);
        inner = inner.substr(colon + 1);
      }
    }
    e.statement = inner;
    return e;
  }
  e.statement = st;
  return e;
}

// Every failure carries the path and ends the walk. The cel prefix parses but is refused here.
Result<J> Evaluate(const Path& p, const Expr& e, const J& value) {
  if (e.engine != "jp") return Fail(Internal(p, fmt::format("expressions of the engine {} are not supported", e.engine)));
  auto compiled = jmespath::Compile(e.statement);
  if (!compiled) return Fail(Internal(p, compiled.error().Message()));
  auto r = compiled->Search(value);
  if (!r) return Fail(Internal(p, r.error().Message()));
  return *r;
}

// Go's conversion of `a` to the type of `e`, as reflect converts: numbers
// between integers and floats (floats cut toward zero), an integer to the
// text of its code point. Nothing when the types do not convert.
std::optional<J> Convert(const J& a, const J& e) {
  if (e.is_number_integer() || e.is_number_unsigned()) {
    if (a.is_number_float()) {
      // Because the actual value is the one converted, 2.9 is cut to 2 and matches an expected 2,
      // while 2 becomes 2.0 and does not match an expected 2.9.
      double d = std::trunc(a.get<double>());
      if (!std::isfinite(d)) return J(int64_t{0});
      return J(static_cast<int64_t>(d));
    }
    if (a.is_number()) return J(a.get<int64_t>());
    return std::nullopt;
  }
  if (e.is_number_float()) {
    if (a.is_number()) return J(a.get<double>());
    return std::nullopt;
  }
  if (e.is_string() && (a.is_number_integer() || a.is_number_unsigned())) {
    // 65 becomes "A", not "65"; negative numbers, surrogates and values above 0x10FFFF become the
    // replacement character U+FFFD.
    int64_t cp = a.get<int64_t>();
    std::string s;
    gofmt::AppendRune(s, (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ? 0xFFFD : static_cast<char32_t>(cp));
    return J(s);
  }
  return std::nullopt;
}

bool SameGoType(const J& a, const J& b) { return GoType(a) == GoType(b); }

Result<bool> MatchScalar(const J& expected, const J& actual) {
  if (expected.is_null() && actual.is_null()) return true;
  if (SameGoType(expected, actual)) return expected == actual;
  // A null on one side only is a mismatch. Without this test Convert would give nothing and the
  // walk would end with a type error.
  if (expected.is_null() || actual.is_null()) return false;
  if (auto converted = Convert(actual, expected)) return *converted == expected;
  return Fail(Errorf("types are not comparable, {} - {}", GoType(expected), GoType(actual)));
}

// Compares plain data and evaluates no expressions. Arrays must agree in length and order, but an
// object only needs the expected keys, so {"a":1} matches {"a":1,"b":2}.
Result<bool> Match(const J& expected, const J& actual) {
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i)
      if (!QO_TRY(Match(expected[i], actual[i]))) return false;
    return true;
  }
  if (expected.is_object()) {
    if (!actual.is_object()) return false;
    for (const auto& [k, v] : expected.items()) {
      auto it = actual.find(k);
      if (it == actual.end()) return false;
      if (!QO_TRY(Match(v, *it))) return false;
    }
    return true;
  }
  return MatchScalar(expected, actual);
}

std::string ExpectedMessage(const J& v) {
  if (v.is_string()) return "Expected value: " + gofmt::Quote(v.get_ref<const std::string&>());
  if (v.is_object() || v.is_array() || v.is_null()) return "Expected value: " + GoSyntax(v);
  return "Expected value: " + gofmt::Sprintf("%v", v);
}

Status Walk(const J& expected, const Path& path, const J& actual, std::vector<FieldError>& errs);

Status WalkMap(const J& expected, const Path& path, const J& actual, std::vector<FieldError>& errs) {
  if (expected.empty()) {
    // An empty expected object accepts anything but null, even a number or a list.
    if (actual.is_null()) errs.push_back(Invalid(path, actual, "invalid value, must not be null"));
    return Ok();
  }
  for (const auto& [key, child] : expected.items()) {
    Expr e = ParseExpr(key);
    Path kp = path.Child(key);
    J projected;
    bool found = false;
    if (!e.engine.empty()) {
      // An expression counts as found even when its result is null; the child pattern then judges
      // that null.
      projected = QO_TRY(Evaluate(kp, e, actual));
      found = true;
    } else if (actual.is_object()) {
      auto it = actual.find(e.statement);
      if (it != actual.end()) {
        projected = *it;
        found = true;
      }
    }
    if (!found) {
      // Recorded and skipped, so one pass reports the other keys as well.
      errs.push_back(Required(kp, "field not found in the input object"));
      continue;
    }
    if (!e.foreach) {
      QO_TRY(Walk(child, kp, projected, errs));
      continue;
    }
    // An empty list or map passes, as the child is never walked. With the key "~.ports" at the
    // root, the second element's path is ~.ports[1].
    if (projected.is_array()) {
      for (size_t i = 0; i < projected.size(); ++i) QO_TRY(Walk(child, kp.Index(i), projected[i], errs));
    } else if (projected.is_object()) {
      for (const auto& [k, v] : projected.items()) QO_TRY(Walk(child, kp.Key(k), v, errs));
    } else {
      return Fail(InvalidError(kp, projected, "expected a slice or a map"));
    }
  }
  return Ok();
}

Status Walk(const J& expected, const Path& path, const J& actual, std::vector<FieldError>& errs) {
  if (expected.is_object()) return WalkMap(expected, path, actual, errs);
  if (expected.is_array()) {
    // Null or a wrong length is a recorded mismatch, while a value of another type ends the walk.
    if (actual.is_null()) {
      errs.push_back(Invalid(path, actual, "value is null"));
      return Ok();
    }
    if (!actual.is_array()) return Fail(InvalidError(path, actual, "expected a slice"));
    if (actual.size() != expected.size()) {
      errs.push_back(Invalid(path, actual, "lengths of slices don't match"));
      return Ok();
    }
    for (size_t i = 0; i < expected.size(); ++i) QO_TRY(Walk(expected[i], path.Index(i), actual[i], errs));
    return Ok();
  }
  J rhs = expected;
  if (expected.is_string()) {
    Expr e = ParseExpr(expected.get_ref<const std::string&>());
    if (!e.engine.empty()) {
      if (e.foreach) return Fail(InvalidError(path, expected, "foreach is not supported on the RHS"));
      if (!e.binding.empty()) return Fail(InvalidError(path, expected, "binding is not supported on the RHS"));
      // The expression runs on the value at this path, and its result is then compared with that
      // same value.
      rhs = QO_TRY(Evaluate(path, e, actual));
    }
  }
  auto matched = Match(rhs, actual);
  if (!matched) return Fail(Internal(path, matched.error().Message()));
  if (!*matched) errs.push_back(Invalid(path, actual, ExpectedMessage(rhs)));
  return Ok();
}

}  // namespace

// With field a.b, value 5 and detail "Expected value: 6", an invalid value reads "a.b: Invalid
// value: 5: Expected value: 6".
std::string FieldError::Error() const {
  std::string s = type;
  if (has_value) s += ": " + ValueText(value);
  if (!detail.empty()) s += ": " + detail;
  return field + ": " + s;
}

// {"a":[1]} prints as map[string]interface {}{"a":[]interface {}{1}}, the recursion supplying the
// nested type names.
std::string GoSyntax(const json::Value& v) {
  switch (v.type()) {
    case J::value_t::null: return "interface {}(nil)";
    case J::value_t::string: return gofmt::Quote(v.get_ref<const std::string&>());
    case J::value_t::object: {
      std::string out = "map[string]interface {}{";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += gofmt::Quote(k) + ":" + GoSyntax(e);
      }
      return out + "}";
    }
    case J::value_t::array: {
      std::string out = "[]interface {}{";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += GoSyntax(e);
      }
      return out + "}";
    }
    default: return gofmt::Sprintf("%v", v);
  }
}

// Success returns the mismatches, none when the values agree; a failure drops those found before
// it.
Result<std::vector<FieldError>> Check(const json::Value& expected, const json::Value& actual) {
  std::vector<FieldError> errs;
  QO_TRY(Walk(expected, Path{}, actual, errs));
  return errs;
}

}  // namespace qo::tests::check
