/*
 * Evaluates JSONPath templates, which are literal text mixed with braced expressions, against a
 * JSON value. Parse splits the text into a tree of Nodes and turns each expression into Paths,
 * which are lists of Steps. Run walks the nodes, and an Evaluator sends a set of value pointers
 * through the steps of a path, each step working on the output of the one before. Execute prints
 * the results into one string, while FindResults hands back the pointers. These point into the
 * caller's data or, for quoted literals, into the template, so both must outlive the results.
 */
#include "lib/jsonpath/jsonpath.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "lib/gofmt/quote.h"
#include "lib/gofmt/strconv.h"
#include "lib/json/write.h"

namespace qo::jsonpath {

// Step and Path refer to each other, because a filter holds whole paths. Copies of a Step share
// those paths through the shared_ptr.
struct Step;
using Path = std::vector<Step>;

struct Step {
  enum Kind { kField, kWildcard, kRecursive, kIndex, kNames, kFilter, kLiteral } kind = kField;
  std::string name;                          // kField
  // A part left unset gets its default at evaluation: 0, the array length and 1.
  std::optional<int64_t> start, end, stride;  // kIndex
  bool single = false;                       // kIndex: [n]
  std::vector<std::string> names;            // kNames
  // kFilter: left, op, right (right is a path or a literal).
  std::shared_ptr<Path> left, right;
  // Empty for a filter without an operator, which only asks whether the left path finds something.
  std::string op;
  // Also the right side of a filter when right is null.
  json::Value literal;  // kLiteral
};

struct Node {
  enum Kind { kText, kExpr, kRange } kind = kText;
  std::string text;
  std::vector<Path> alternatives;  // kExpr and the subject of kRange
  // Run once for each subject value of a kRange. The root node uses only this member, for the
  // top-level nodes.
  std::vector<std::shared_ptr<Node>> body;
};

namespace {

// Ends an unquoted name. Characters such as '-', '/' and '_' are not listed, so they can be part
// of one.
bool IsTerminator(char c) {
  return c == ' ' || c == '\t' || c == '.' || c == ',' || c == '[' || c == ']' || c == '$' || c == '@' || c == '{' ||
         c == '}' || c == '(' || c == ')' || c == '=' || c == '!' || c == '<' || c == '>';
}

// The position just past the bracket or quote closing the one at `i`.
Result<size_t> Closing(std::string_view s, size_t i) {
  char open = s[i];
  if (open == '"' || open == '\'') {
    for (size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] == '\\') {
        // Skips the escaped character, so an escaped quote does not end the text. After a final
        // backslash j passes the end and the quote counts as unclosed.
        ++j;
      } else if (s[j] == open) {
        return j + 1;
      }
    }
    return Fail("unclosed quote in " + std::string(s));
  }
  char close = open == '[' ? ']' : open == '(' ? ')' : '}';
  // Only brackets of the same kind as the opening one are counted, and the loop starts on that
  // one, which brings the depth to 1. Quoted text is stepped over whole, so the first ] in ['a]']
  // closes nothing.
  int depth = 0;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] == '"' || s[j] == '\'') {
      // One less, because the loop's own increment then lands just past the quote.
      j = QO_TRY(Closing(s, j)) - 1;
    } else if (s[j] == open) {
      ++depth;
    } else if (s[j] == close && --depth == 0) {
      return j + 1;
    }
  }
  return Fail(fmt::format("unclosed array expect {}", close));
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The text must be non-empty and still have its quotes. In single quotes a backslash is dropped
// and the next character kept as it is, so 'it\'s' gives it's and '\n' gives the letter n.
// Double-quoted text follows the rules of gofmt::Unquote.
Result<std::string> UnquoteText(std::string_view q) {
  if (q.front() == '\'') {
    std::string out;
    for (size_t i = 1; i + 1 < q.size(); ++i) {
      if (q[i] == '\\' && i + 2 < q.size()) ++i;
      out += q[i];
    }
    return out;
  }
  auto r = gofmt::Unquote(q);
  if (!r) return Fail("invalid syntax: " + std::string(q));
  return *r;
}

Result<json::Value> ParseLiteral(std::string_view s) {
  s = Trim(s);
  if (s.empty()) return Fail("empty filter operand");
  if (s.front() == '"' || s.front() == '\'') return json::Value(QO_TRY(UnquoteText(s)));
  if (s == "true") return json::Value(true);
  if (s == "false") return json::Value(false);
  std::string t(s);
  // The conversions throw on text that is no number or is out of range; the empty handler lets
  // both cases reach the error at the end.
  try {
    size_t used = 0;
    // Text without a point or exponent stays an integer, so 3 is an int64 while 3.0 and 3e2 are
    // doubles. The used count must cover the whole text, otherwise 12abc would pass as 12.
    if (t.find_first_of(".eE") == std::string::npos) {
      int64_t i = std::stoll(t, &used);
      if (used == t.size()) return json::Value(i);
    } else {
      double d = std::stod(t, &used);
      if (used == t.size()) return json::Value(d);
    }
  } catch (...) {
  }
  return Fail("unrecognized filter operand " + t);
}

Result<Path> ParsePath(std::string_view s);

// Takes the text between the brackets and picks the form by its first character: a star, a ?
// filter, quoted names, or else an index or slice.
Result<Step> ParseBracket(std::string_view inner) {
  inner = Trim(inner);
  Step st;
  if (inner == "*") {
    st.kind = Step::kWildcard;
    return st;
  }
  if (!inner.empty() && inner.front() == '?') {
    std::string_view f = Trim(inner.substr(1));
    if (f.size() < 2 || f.front() != '(' || f.back() != ')') return Fail("unrecognized filter " + std::string(inner));
    f = Trim(f.substr(1, f.size() - 2));
    st.kind = Step::kFilter;
    // The operator outside quotes.
    size_t op_at = std::string_view::npos;
    // Takes the leftmost operator and jumps over quoted text, so a == inside a string is not
    // mistaken for one.
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] == '"' || f[i] == '\'') {
        i = QO_TRY(Closing(f, i)) - 1;
        continue;
      }
      // Two-character operators are tried first, otherwise <= would be read as < with a stray =
      // left for the right side.
      for (const char* op : {"==", "!=", "<=", ">=", "<", ">"}) {
        if (f.substr(i).starts_with(op)) {
          op_at = i;
          st.op = op;
          break;
        }
      }
      if (op_at != std::string_view::npos) break;
    }
    // Without an operator, as in ?(@.name), the whole text is the left path and op stays empty.
    std::string_view lhs = op_at == std::string_view::npos ? f : Trim(f.substr(0, op_at));
    st.left = std::make_shared<Path>(QO_TRY(ParsePath(lhs)));
    if (op_at != std::string_view::npos) {
      std::string_view rhs = Trim(f.substr(op_at + st.op.size()));
      // A leading @, $ or dot marks a path; other text must be a literal, so in @.n > 3 the right
      // side is the integer 3.
      if (!rhs.empty() && (rhs.front() == '@' || rhs.front() == '$' || rhs.front() == '.')) {
        st.right = std::make_shared<Path>(QO_TRY(ParsePath(rhs)));
      } else {
        st.literal = QO_TRY(ParseLiteral(rhs));
      }
    }
    return st;
  }
  if (!inner.empty() && (inner.front() == '\'' || inner.front() == '"')) {
    st.kind = Step::kNames;
    size_t i = 0;
    while (i < inner.size()) {
      size_t end = QO_TRY(Closing(inner, i));
      st.names.push_back(QO_TRY(UnquoteText(inner.substr(i, end - i))));
      i = end;
      while (i < inner.size() && (inner[i] == ' ' || inner[i] == ',')) ++i;
    }
    return st;
  }
  st.kind = Step::kIndex;
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits at colons and keeps empty parts: 1:3 gives two, ::2 gives two empty ones and 2, and
  // empty brackets give a single empty part, which is refused below.
  for (;;) {
    size_t c = inner.find(':', start);
    parts.emplace_back(Trim(inner.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start)));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  // Also keeps the loop below inside the three slots.
  if (parts.size() > 3) return Fail("invalid array index " + std::string(inner));
  std::optional<int64_t>* slots[] = {&st.start, &st.end, &st.stride};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    try {
      size_t used = 0;
      *slots[i] = std::stoll(parts[i], &used);
      // Trailing characters, as in 1x, are refused by throwing into the handler just below.
      if (used != parts[i].size()) throw 0;
    } catch (...) {
      return Fail("invalid array index " + parts[i]);
    }
  }
  // Separates [2], which must exist, from the slice [2:], which may be empty.
  st.single = parts.size() == 1;
  if (st.single && !st.start) return Fail("invalid array index " + std::string(inner));
  return st;
}

// An empty path is valid and stands for the input value itself; this is what a lone $ or @ gives.
Result<Path> ParsePath(std::string_view s) {
  Path path;
  size_t i = 0;
  s = Trim(s);
  if (!s.empty() && (s[0] == '$' || s[0] == '@')) i = 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '.') {
      if (i + 1 < s.size() && s[i + 1] == '.') {
        // The name after the dots becomes a step of its own, so ..name first gathers the
        // containers and then takes name from those that have it.
        path.push_back(Step{.kind = Step::kRecursive});
        i += 2;
        if (i < s.size() && s[i] == '[') continue;
      } else {
        ++i;
      }
      std::string name;
      while (i < s.size() && !IsTerminator(s[i])) {
        // A backslash keeps the dot in the name: .labels\.app is the single field labels.app.
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '.') ++i;
        name += s[i++];
      }
      // An empty name adds no step, so .[0] means the same as [0].
      if (name == "*") {
        path.push_back(Step{.kind = Step::kWildcard});
      } else if (!name.empty()) {
        path.push_back(Step{.kind = Step::kField, .name = name});
      }
    } else if (c == '[') {
      size_t end = QO_TRY(Closing(s, i));
      // The end lies past the closing bracket, so two characters are taken off: for [0] at
      // position 0 the end is 3 and the length 1.
      path.push_back(QO_TRY(ParseBracket(s.substr(i + 1, end - i - 2))));
      i = end;
    } else if (c == ' ' || c == '\t') {
      ++i;
    } else {
      // A bare name ("metadata.name" without the leading dot).
      if (!path.empty() || IsTerminator(c)) return Fail(fmt::format("unrecognized character in action: {}", c));
      // Reached only while the path is still empty; later steps need a dot or a bracket.
      std::string name;
      while (i < s.size() && !IsTerminator(s[i])) name += s[i++];
      path.push_back(Step{.kind = Step::kField, .name = name});
    }
  }
  return path;
}

// Splits the inside of braces at top-level commas.
Result<std::vector<std::string_view>> SplitUnion(std::string_view s) {
  // The views point into s, which must outlive them.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Quotes, brackets and parentheses are stepped over whole, so the comma in ['a','b'] does not
    // split.
    if (s[i] == '"' || s[i] == '\'' || s[i] == '[' || s[i] == '(') {
      i = QO_TRY(Closing(s, i)) - 1;
    } else if (s[i] == ',') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

// A quoted part becomes a path with one kLiteral step, which lets evaluation treat it like the
// other alternatives.
Result<std::vector<Path>> ParseAlternatives(std::string_view s) {
  std::vector<Path> out;
  for (std::string_view part : QO_TRY(SplitUnion(s))) {
    part = Trim(part);
    if (!part.empty() && (part.front() == '"' || part.front() == '\'')) {
      Step lit{.kind = Step::kLiteral};
      lit.literal = QO_TRY(UnquoteText(part));
      out.push_back({lit});
      continue;
    }
    out.push_back(QO_TRY(ParsePath(part)));
  }
  return out;
}

bool IsNumber(const json::Value& v) { return v.is_number(); }

double Num(const json::Value& v) { return v.get<double>(); }

// The operator must be one of the six ParseBracket accepts, since the last return of the number
// and string branches stands for >=. Numbers compare as doubles, so 1 equals 1.0, and strings
// compare by bytes. Other pairs, including mixed types, can satisfy only == and !=.
bool Compare(const json::Value& a, const std::string& op, const json::Value& b) {
  if (IsNumber(a) && IsNumber(b)) {
    double x = Num(a), y = Num(b);
    if (op == "==") return x == y;
    if (op == "!=") return x != y;
    if (op == "<") return x < y;
    if (op == "<=") return x <= y;
    if (op == ">") return x > y;
    return x >= y;
  }
  if (a.is_string() && b.is_string()) {
    const auto& x = a.get_ref<const std::string&>();
    const auto& y = b.get_ref<const std::string&>();
    if (op == "==") return x == y;
    if (op == "!=") return x != y;
    if (op == "<") return x < y;
    if (op == "<=") return x <= y;
    if (op == ">") return x > y;
    return x >= y;
  }
  if (op == "==") return a == b;
  if (op == "!=") return a != b;
  return false;
}

// Applies a path step by step, passing pointers and copying no values. With allow_missing_ set, an
// absent field, name or index gives no result where it would otherwise be an error.
class Evaluator {
 public:
  explicit Evaluator(bool allow_missing) : allow_missing_(allow_missing) {}

  Result<std::vector<const json::Value*>> Eval(const Path& path, const json::Value* cur) {
    std::vector<const json::Value*> values = {cur};
    for (const Step& st : path) values = QO_TRY(Apply(st, values));
    return values;
  }

 private:
  Result<std::vector<const json::Value*>> Apply(const Step& st, const std::vector<const json::Value*>& in) {
    std::vector<const json::Value*> out;
    switch (st.kind) {
      case Step::kLiteral:
        out.push_back(&st.literal);
        return out;
      case Step::kField:
        // With no values left, for example after a filter that matched nothing, an absent field is
        // not an error.
        if (in.empty()) return out;
        for (const json::Value* v : in) {
          if (!v->is_object()) continue;
          auto it = v->find(st.name);
          if (it != v->end()) out.push_back(&*it);
        }
        // Fails only when none of the values has the field; one match is enough.
        if (out.empty() && !allow_missing_) return Fail(fmt::format("{} is not found", st.name));
        return out;
      case Step::kNames:
        // Stricter than kField: each object must have each name. Results are grouped by name, then
        // by value.
        for (const std::string& n : st.names) {
          for (const json::Value* v : in) {
            if (!v->is_object()) continue;
            auto it = v->find(n);
            if (it != v->end()) out.push_back(&*it);
            else if (!allow_missing_) return Fail(fmt::format("{} is not found", n));
          }
        }
        return out;
      case Step::kWildcard:
        // Yields array elements, or object members in key order; scalars add nothing.
        for (const json::Value* v : in) {
          if (v->is_structured()) {
            for (const auto& e : *v) out.push_back(&e);
          }
        }
        return out;
      case Step::kRecursive:
        for (const json::Value* v : in) Descend(v, out);
        return out;
      case Step::kIndex:
        for (const json::Value* v : in) {
          if (!v->is_array()) {
            continue;
          }
          int64_t len = static_cast<int64_t>(v->size());
          int64_t start = st.start.value_or(0);
          if (start < 0) start += len;
          // With length 5, [-1] covers 4 up to 5, and [1:-1] covers 1 up to 4.
          int64_t end = st.single ? start + 1 : st.end.value_or(len);
          if (!st.single && end < 0) end += len;
          // A single index must lie inside the array, while slices are clamped: [-9:2] on three
          // items starts at -6, moves to 0 and yields items 0 and 1.
          if (st.single && (start < 0 || start >= len)) {
            if (allow_missing_) continue;
            return Fail(fmt::format("array index out of bounds: index {}, length {}", st.start.value_or(0), len));
          }
          start = std::clamp<int64_t>(start, 0, len);
          end = std::clamp<int64_t>(end, 0, len);
          int64_t stride = st.stride.value_or(1);
          // The loop below could not advance to its end with a zero stride. This is an error even
          // when missing values are allowed.
          if (stride <= 0) return Fail("step must be > 0");
          for (int64_t i = start; i < end; i += stride) out.push_back(&(*v)[i]);
        }
        return out;
      case Step::kFilter:
        for (const json::Value* v : in) {
          std::vector<const json::Value*> items;
          // An array is filtered element by element; another value is tested as a whole.
          if (v->is_array()) {
            for (const auto& e : *v) items.push_back(&e);
          } else {
            items.push_back(v);
          }
          for (const json::Value* item : items) {
            // Missing values are allowed here whatever the outer setting, so an item without the
            // field is dropped and does not fail the expression.
            Evaluator sub(true);
            auto lhs = sub.Eval(*st.left, item);
            if (!lhs) return Fail(lhs.error());
            if (st.op.empty()) {
              if (!lhs->empty()) out.push_back(item);
              continue;
            }
            std::vector<const json::Value*> rhs;
            if (st.right) {
              rhs = QO_TRY(sub.Eval(*st.right, item));
            } else {
              rhs.push_back(&st.literal);
            }
            // One matching pair of left and right values is enough. If either side finds nothing
            // there are no pairs, so the item is dropped, even for !=.
            bool keep = false;
            for (const json::Value* l : *lhs) {
              for (const json::Value* r : rhs) keep = keep || Compare(*l, st.op, *r);
            }
            if (keep) out.push_back(item);
          }
        }
        return out;
    }
    return out;
  }

  // Collects non-empty objects and arrays, parents before children. Scalars are left out, but the
  // next step can still reach them through their container.
  void Descend(const json::Value* v, std::vector<const json::Value*>& out) {
    if (!v->is_structured() || v->empty()) return;
    out.push_back(v);
    for (const auto& e : *v) Descend(&e, out);
  }

  bool allow_missing_;
};

Status Print(const std::vector<const json::Value*>& results, std::string& out) {
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out += ' ';
    out += ValueText(*results[i]);
  }
  return Ok();
}

// Appends to out as it goes, so after an error out may hold part of the text; Execute returns the
// error and drops it.
Status Run(const std::vector<std::shared_ptr<Node>>& nodes, const json::Value& data, bool allow_missing,
           std::string& out, std::vector<std::vector<const json::Value*>>* found) {
  for (const auto& n : nodes) {
    if (n->kind == Node::kText) {
      out += n->text;
      continue;
    }
    Evaluator ev(allow_missing);
    std::vector<const json::Value*> results;
    for (const Path& p : n->alternatives) {
      auto r = ev.Eval(p, &data);
      if (!r) return Fail(r.error());
      results.insert(results.end(), r->begin(), r->end());
    }
    if (n->kind == Node::kRange) {
      // Each value becomes the data of the body, so paths there start from the item. The null
      // pointer keeps results of the body out of the found list.
      for (const json::Value* v : results) QO_TRY(Run(n->body, *v, allow_missing, out, nullptr));
      continue;
    }
    // One entry per top-level expression, with its alternatives joined in order; text and ranges
    // add none.
    if (found != nullptr) found->push_back(results);
    QO_TRY(Print(results, out));
  }
  return Ok();
}

}  // namespace

// Strings print without quotes and objects and arrays as compact JSON. A container that Marshal
// refuses, such as one holding NaN, gives empty text.
std::string ValueText(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return gofmt::FormatFloat(v.get<double>(), 'g', -1, 64);
  if (v.is_null()) return "<nil>";
  auto text = json::Marshal(v);
  return text ? *text : "";
}

// The stack holds the bodies still open, innermost last, and new nodes go to the last one. A range
// pushes its body and end pops it, so only the root's body may remain when the text is used up.
Result<Template> Parse(std::string_view text) {
  std::vector<std::vector<std::shared_ptr<Node>>*> stack;
  auto root = std::make_shared<Node>();
  stack.push_back(&root->body);
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('{', i);
    if (open != i) {
      auto n = std::make_shared<Node>();
      n->text = std::string(text.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
      stack.back()->push_back(n);
      if (open == std::string_view::npos) break;
    }
    auto close = Closing(text, open);
    if (!close) return Fail("unclosed action");
    // Leaves out both braces: for {.a} at position 0 the closing position is 4 and the length 2.
    std::string_view inside = Trim(text.substr(open + 1, *close - open - 2));
    i = *close;
    if (inside == "end") {
      if (stack.size() == 1) return Fail("not in range, nothing to end");
      stack.pop_back();
      continue;
    }
    auto n = std::make_shared<Node>();
    n->kind = Node::kExpr;
    if (inside.starts_with("range ") || inside == "range") {
      n->kind = Node::kRange;
      // Drops the five letters of the keyword; the trim removes the blanks after it.
      inside = Trim(inside.substr(5));
    }
    n->alternatives = QO_TRY(ParseAlternatives(inside));
    stack.back()->push_back(n);
    // The node is on the heap behind a shared_ptr, so this pointer stays valid while the vectors
    // grow.
    if (n->kind == Node::kRange) stack.push_back(&n->body);
  }
  if (stack.size() != 1) return Fail("unclosed range");
  Template t;
  t.root = root;
  return t;
}

Result<std::vector<std::vector<const json::Value*>>> Template::FindResults(const json::Value& data) const {
  std::vector<std::vector<const json::Value*>> found;
  // Run writes text in any case; here it is thrown away and only the pointers are kept.
  std::string ignored;
  QO_TRY(Run(root->body, data, allow_missing_, ignored, &found));
  return found;
}

Result<std::string> Template::Execute(const json::Value& data) const {
  std::string out;
  QO_TRY(Run(root->body, data, allow_missing_, out, nullptr));
  return out;
}

// Accepts a path without its braces or leading dot: name1.name2 becomes {.name1.name2}. Text
// already starting and ending with braces is returned as it is, apart from outer blanks, and a
// brace at only one end is an error.
Result<std::string> RelaxedExpression(std::string_view text) {
  std::string s(Trim(text));
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') return s;
  if (s.empty()) return Fail("jsonpath expression cannot be empty");
  if (s.front() == '{' || s.back() == '}') return Fail("unexpected path string, expected a 'name1.name2' or '.name1.name2' or '{name1.name2}' or '{.name1.name2}'");
  if (s.front() != '.') s = "." + s;
  return "{" + s + "}";
}

}  // namespace qo::jsonpath
