// JMESPath, the query language for JSON (jmespath.org): expressions are
// compiled once and searched against any number of documents.
//
//   auto e = QO_TRY(jmespath::Compile("spec.items[?ready].name | sort(@)"));
//   json::OrderedValue names = QO_TRY(e.Search(document));
//   json::Value v = QO_TRY(jmespath::Search("length(metadata.labels)", object));
//
// The whole language of the specification: identifiers (quoted and plain),
// sub-expressions, indexes and slices (Python slice rules, negative
// positions counted from the end), list, object, flatten and filter
// projections, multi-select lists and hashes, pipes, "||", "&&", "!",
// comparisons (equality on any two values; ordering on two numbers or two
// texts, null otherwise), raw texts ('...'), JSON literals (`...`, with the
// older form of an unquoted text inside backticks read as that text),
// "@", expression references ("&expr") and the built-in functions (abs, avg,
// ceil, contains, ends_with, floor, join, keys, length, map, max, max_by,
// merge, min, min_by, not_null, reverse, sort, sort_by, starts_with, sum,
// to_array, to_number, to_string, type, values).
//
// Objects keep the order of their keys, so a value projection ("*") and
// keys()/values() yield them in document order. Compile fails with a
// syntax error naming the position ("syntax error at column 4: ..."); Search
// fails on a function given the wrong number or kinds of arguments
// ("invalid type for argument 1 of length(): expected one of string, array,
// object, got number") or an unknown function ("unknown function: nope()").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::jmespath {

struct Node;

class Expression {
 public:
  Expression() = default;
  // The result of the expression against `data`; null where nothing matches.
  Result<json::OrderedValue> Search(const json::OrderedValue& data) const;
  // The same on a value with sorted keys.
  Result<json::Value> Search(const json::Value& data) const;
  const std::string& Text() const { return text_; }

 private:
  friend Result<Expression> Compile(std::string_view text);
  std::shared_ptr<const Node> root_;
  std::string text_;
};

// Parses `text` into an expression.
Result<Expression> Compile(std::string_view text);

// Compile and Search in one call.
Result<json::Value> Search(std::string_view expression, const json::Value& data);

// JMESPath truthiness: false, null, "", [] and {} are false, everything else
// (0 included) is true.
bool IsTruthy(const json::OrderedValue& v);

}  // namespace qo::jmespath
