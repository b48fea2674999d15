// JSONPath templates in the syntax kubectl's -o jsonpath, custom columns and
// --sort-by accept:
//
//   auto t = QO_TRY(jsonpath::Parse("{range .items[*]}{.metadata.name}{\"\\n\"}{end}"));
//   std::string out = QO_TRY(t.Execute(object));
//
// Text outside braces is copied; inside braces: "$" and "@" (the current
// value), ".field" (dots inside a name escaped as "\."), ".." (recursive
// descent), "*" and "[*]", "[n]" and slices "[start:end:step]" (negative
// positions count from the end), "['a','b']", filters "[?(@.x == 'y')]" (==,
// !=, <, <=, >, >=, or the path alone for existence), unions ".a,.b", quoted
// texts, and "range ... end" blocks. The results of one expression are
// printed separated by blanks: texts as they are, numbers and booleans as Go
// prints them, objects and lists as compact JSON.
//
// Errors read as kubectl's: "NAME is not found" for a missing field unless
// missing keys are allowed, "array index out of bounds: index N, length L",
// and parse errors naming the problem.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::jsonpath {

struct Node;

class Template {
 public:
  // Missing fields and out-of-range indexes give no result instead of an
  // error.
  void AllowMissingKeys(bool allow) { allow_missing_ = allow; }
  // The values each top-level expression yields, in order (texts are not
  // included). Used by sorters and columns.
  Result<std::vector<std::vector<const json::Value*>>> FindResults(const json::Value& data) const;
  // The template's output for `data`.
  Result<std::string> Execute(const json::Value& data) const;

  std::shared_ptr<const Node> root;

 private:
  bool allow_missing_ = false;
};

Result<Template> Parse(std::string_view text);

// kubectl's relaxed form: "{...}" stays as it is; ".a.b" and "a.b" become
// "{.a.b}". An empty or otherwise unusable text is an error.
Result<std::string> RelaxedExpression(std::string_view text);

// How a single value prints: texts as they are, numbers and booleans as Go
// prints them, null as "<nil>", objects and lists as compact JSON.
std::string ValueText(const json::Value& v);

}  // namespace qo::jsonpath
