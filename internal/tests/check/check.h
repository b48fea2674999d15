// Checking an object against an expected one written as an assertion tree,
// with the semantics of the declarative Kubernetes test engine (Kyverno
// Chainsaw's "assert" files):
//
//   auto errs = QO_TRY(check::Check(expected, actual));
//   for (const auto& e : errs) std::cout << e.Error() << "\n";   // spec.replicas: Invalid value: 1: Expected value: 3
//
// The expected tree is read node by node:
//   - a mapping: every key must be found in the actual value, and its value
//     checked in turn. A key is a field name, or an expression in
//     parentheses ("(length(items))", JMESPath) whose result against the
//     actual value is checked instead; "~.(expr)" and "~name.(expr)" check
//     the child against every element of the expression's list (or every
//     value of its map); "\(x)\" is the literal key "(x)". An empty
//     mapping only requires a value that is not null.
//   - a list: the actual value must be a list of the same length, checked
//     element by element.
//   - a scalar: equal to the actual value. A text in parentheses is an
//     expression evaluated against the actual value, and its result is what
//     the value must equal. Values of different types are compared as Go
//     converts them (an integer 3 equals a float 3.0, an expected integer
//     matches a float cut to an integer); types that do not convert are an
//     error of the check ("types are not comparable, int64 - string").
//
// Field errors read as Kubernetes field errors ("spec.items[0].name:
// Required value: field not found in the input object"). An expression
// that fails, a list checked against a value that is not one, or
// incomparable types end the check with an error instead
// ("spec.x: Internal error: ..."). Only JMESPath expressions are evaluated;
// an expression for another engine ("(cel:...)") is an error of the check.
#pragma once

#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::tests::check {

struct FieldError {
  std::string field;   // "spec.items[0].name"; empty at the top
  std::string type;    // "Required value", "Invalid value"
  bool has_value = false;
  json::Value value;   // the bad value, for "Invalid value"
  std::string detail;

  // "FIELD: TYPE[: VALUE][: DETAIL]".
  std::string Error() const;
};

// The field errors of `actual` against the tree `expected`, in the order
// the tree is walked (mapping keys sorted); none when it holds.
Result<std::vector<FieldError>> Check(const json::Value& expected, const json::Value& actual);

// A value as Go's "%#v" prints it for an unstructured value
// (`map[string]interface {}{"a":1}`, `[]interface {}{"x"}`).
std::string GoSyntax(const json::Value& v);

}  // namespace qo::tests::check
