/*
 * Compiles JMESPath expressions and evaluates them over JSON values. Lex turns the text into
 * tokens closed by a kEof, Parser builds a tree of shared Nodes from them by binding power, and
 * Interpreter walks that tree recursively, handing each node the value it applies to. Compile
 * stores the tree in an Expression, which can then be searched repeatedly. Failures at each stage
 * travel back as a Result through QO_TRY. Evaluation works on the ordered JSON type, and the
 * json::Value overloads convert on the way in and out.
 */
#include "lib/jmespath/jmespath.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/json/parse.h"

namespace qo::jmespath {

using J = json::OrderedValue;

// ---------------------------------------------------------------------------
// Lexer

enum class Tok {
  kEof,
  kUnquotedIdentifier,
  kQuotedIdentifier,
  kLiteral,
  kNumber,
  kDot,
  kStar,
  kFlatten,
  kFilter,
  kLbracket,
  kRbracket,
  kLbrace,
  kRbrace,
  kLparen,
  kRparen,
  kComma,
  kColon,
  kCurrent,
  kExpref,
  kPipe,
  kOr,
  kAnd,
  kNot,
  kEq,
  kNe,
  kLt,
  kLte,
  kGt,
  kGte,
};

// The type decides which payload counts: text for identifiers, value for literals, number for
// kNumber. The start field is a byte offset into the expression and feeds the column in syntax
// errors.
struct Token {
  Tok type = Tok::kEof;
  std::string text;  // identifier name
  J value;           // literal value
  int64_t number = 0;
  size_t start = 0;
};

// How tightly a token holds on to the expression at its left. Parser::Expression goes on while the
// next token's power is above its own, so 0, the default, ends an expression: closing brackets,
// commas and kEof all fall there. In `a || b && c`, kAnd (3) beats kOr (2), which gives `a || (b
// && c)`.
int BindingPower(Tok t) {
  switch (t) {
    case Tok::kPipe: return 1;
    case Tok::kOr: return 2;
    case Tok::kAnd: return 3;
    case Tok::kEq:
    case Tok::kNe:
    case Tok::kLt:
    case Tok::kLte:
    case Tok::kGt:
    case Tok::kGte: return 5;
    case Tok::kFlatten: return 9;
    case Tok::kStar: return 20;
    case Tok::kFilter: return 21;
    case Tok::kDot: return 40;
    case Tok::kNot: return 45;
    case Tok::kLbrace: return 50;
    case Tok::kLbracket: return 55;
    case Tok::kLparen: return 60;
    default: return 0;
  }
}

// Tokens with a power below this end a projection, so what follows applies to the whole result
// list and not to each element. kFlatten, at 9, lies just under it: `a[*].b[]` flattens the
// collected list of b values.
constexpr int kProjectionStop = 10;

Error SyntaxError(size_t pos, std::string_view what) {
  return Errorf("syntax error at column {}: {}", pos, what);
}

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text up to the closing `delim`, a backslash keeping the next byte.
Result<std::string> ConsumeUntil(std::string_view s, size_t& i, char delim) {
  // On entry i is at the opening delimiter, and on success it is left just past the closing one.
  // The start is kept so that an unclosed delimiter is reported where it was opened.
  size_t start = i;
  ++i;
  std::string out;
  while (i < s.size() && s[i] != delim) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      // The backslash is copied along with the byte it protects, because the callers decode
      // escapes themselves and by different rules.
      out.push_back(s[i]);
      ++i;
    }
    out.push_back(s[i]);
    ++i;
  }
  if (i >= s.size()) return Fail(SyntaxError(start, fmt::format("unclosed {} delimiter", delim)));
  ++i;
  return out;
}

// Moves past each replacement before searching again, so inserted text is not matched a second
// time. The `from` text must not be empty, as an empty match would be found at every position and
// the loop would not end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

// Reads one token per turn of the loop, trying two-byte operators before their one-byte prefixes.
// Punctuation goes through `simple`, which records the position before moving i; the other
// branches move i first and therefore use the saved `start`.
Result<std::vector<Token>> Lex(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  auto simple = [&](Tok t, size_t len) {
    out.push_back(Token{.type = t, .start = i});
    i += len;
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    size_t start = i;
    switch (c) {
      case '.': simple(Tok::kDot, 1); continue;
      case '*': simple(Tok::kStar, 1); continue;
      case ']': simple(Tok::kRbracket, 1); continue;
      case ',': simple(Tok::kComma, 1); continue;
      case ':': simple(Tok::kColon, 1); continue;
      case '@': simple(Tok::kCurrent, 1); continue;
      case '(': simple(Tok::kLparen, 1); continue;
      case ')': simple(Tok::kRparen, 1); continue;
      case '{': simple(Tok::kLbrace, 1); continue;
      case '}': simple(Tok::kRbrace, 1); continue;
      case '[':
        // These pairs count as one token only when the two bytes touch. `[]` is a flatten, while
        // `[ ]` gives separate bracket tokens.
        if (i + 1 < s.size() && s[i + 1] == ']') simple(Tok::kFlatten, 2);
        else if (i + 1 < s.size() && s[i + 1] == '?') simple(Tok::kFilter, 2);
        else simple(Tok::kLbracket, 1);
        continue;
      case '|':
        if (i + 1 < s.size() && s[i + 1] == '|') simple(Tok::kOr, 2);
        else simple(Tok::kPipe, 1);
        continue;
      case '&':
        if (i + 1 < s.size() && s[i + 1] == '&') simple(Tok::kAnd, 2);
        else simple(Tok::kExpref, 1);
        continue;
      case '!':
        if (i + 1 < s.size() && s[i + 1] == '=') simple(Tok::kNe, 2);
        else simple(Tok::kNot, 1);
        continue;
      case '<':
        if (i + 1 < s.size() && s[i + 1] == '=') simple(Tok::kLte, 2);
        else simple(Tok::kLt, 1);
        continue;
      case '>':
        if (i + 1 < s.size() && s[i + 1] == '=') simple(Tok::kGte, 2);
        else simple(Tok::kGt, 1);
        continue;
      case '=':
        if (i + 1 < s.size() && s[i + 1] == '=') {
          simple(Tok::kEq, 2);
          continue;
        }
        return Fail(SyntaxError(i, "unknown token '=', did you mean '=='?"));
      case '\'': {
        std::string raw = QO_TRY(ConsumeUntil(s, i, '\''));
        // In a raw string only the escaped quote is decoded. Other backslashes stay, so 'a\n'
        // holds an a, a backslash and an n.
        out.push_back(Token{.type = Tok::kLiteral, .value = J(ReplaceAll(std::move(raw), "\\'", "'")), .start = start});
        continue;
      }
      case '`': {
        // Escaped backticks are undone before parsing because JSON has no such escape; the
        // remaining escapes are left to the JSON parser.
        std::string raw = ReplaceAll(QO_TRY(ConsumeUntil(s, i, '`')), "\\`", "`");
        auto parsed = json::ParseOrdered(raw);
        if (!parsed) {
          // The older form: an unquoted text between backticks.
          std::string trimmed = raw;
          // Only leading whitespace goes. For text that is all blank, find_first_not_of gives npos
          // and erase clears the whole string, so the literal becomes an empty string.
          trimmed.erase(0, trimmed.find_first_not_of(" \t\n\r"));
          parsed = json::ParseOrdered("\"" + trimmed + "\"");
          if (!parsed) return Fail(SyntaxError(start, fmt::format("bad token `{}`", raw)));
        }
        out.push_back(Token{.type = Tok::kLiteral, .value = std::move(*parsed), .start = start});
        continue;
      }
      case '"': {
        std::string raw = QO_TRY(ConsumeUntil(s, i, '"'));
        auto parsed = json::ParseOrdered("\"" + raw + "\"");
        if (!parsed || !parsed->is_string()) return Fail(SyntaxError(start, fmt::format("bad quoted identifier \"{}\"", raw)));
        out.push_back(Token{.type = Tok::kQuotedIdentifier, .text = parsed->get<std::string>(), .start = start});
        continue;
      }
      default: break;
    }
    if (IsIdentStart(c)) {
      while (i < s.size() && IsIdentChar(s[i])) ++i;
      out.push_back(Token{.type = Tok::kUnquotedIdentifier, .text = std::string(s.substr(start, i - start)), .start = start});
      continue;
    }
    // A minus sign belongs to a number only when a digit follows at once; otherwise it falls
    // through to the unknown character error.
    if (IsDigit(c) || (c == '-' && i + 1 < s.size() && IsDigit(s[i + 1]))) {
      ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
      std::string digits(s.substr(start, i - start));
      // strtoll reports an out-of-range value through errno and does not reset it on success, so
      // an older error must be cleared first.
      errno = 0;
      long long n = std::strtoll(digits.c_str(), nullptr, 10);
      if (errno != 0) return Fail(SyntaxError(start, fmt::format("number out of range: {}", digits)));
      out.push_back(Token{.type = Tok::kNumber, .number = n, .start = start});
      continue;
    }
    return Fail(SyntaxError(i, fmt::format("unknown character '{}'", c)));
  }
  // The parser depends on this last token: it marks the end of input and gives Advance a place to
  // stop.
  out.push_back(Token{.type = Tok::kEof, .start = s.size()});
  return out;
}

}  // namespace qo::jmespath

// ---------------------------------------------------------------------------
// Syntax tree

namespace qo::jmespath {

enum class NodeType {
  kField,
  kSubexpression,
  kIndexExpression,
  kIndex,
  kSlice,
  kIdentity,
  kCurrent,
  kProjection,
  kValueProjection,
  kFilterProjection,
  kFlatten,
  kComparator,
  kOr,
  kAnd,
  kNot,
  kPipe,
  kMultiSelectList,
  kMultiSelectHash,
  kLiteral,
  kFunction,
  kExpref,
};

// One tree node for every kind, with only some fields in use. The order of children is a contract
// between Parser and Interpreter: projections hold the source and then the expression run on each
// element, and kFilterProjection adds its condition as a third child. Chains such as
// kSubexpression may hold more than two.
struct Node {
  NodeType type = NodeType::kIdentity;
  std::string name;  // field, function, comparator
  Tok op = Tok::kEof;
  J value;  // literal
  int64_t index = 0;
  // Start, stop and step in that order. An empty slot means the part was left out, which differs
  // from 0 and gets its default during evaluation.
  std::optional<int64_t> slice[3];
  std::vector<std::shared_ptr<Node>> children;
  std::vector<std::string> keys;  // multi-select hash keys, one per child
};

using NodePtr = std::shared_ptr<Node>;

NodePtr Make(NodeType t, std::vector<NodePtr> children = {}) {
  auto n = std::make_shared<Node>();
  n->type = t;
  n->children = std::move(children);
  return n;
}

// A precedence-climbing parser. Nud handles a token that begins an expression and Led one that
// continues the expression at its left. Both are called with their token already consumed, so
// Cur() is the token after it.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  Result<NodePtr> ParseAll() {
    NodePtr n = QO_TRY(Expression(0));
    // Tokens left over mean the text went on after a complete expression, as in `a b`, which is an
    // error and not a partial result.
    if (Cur() != Tok::kEof) return Fail(Unexpected(t_[pos_]));
    return n;
  }

 private:
  Tok Cur() const { return t_[pos_].type; }
  Tok Ahead(size_t k) const { return pos_ + k < t_.size() ? t_[pos_ + k].type : Tok::kEof; }
  // Stops on the last token, so t_[pos_] stays a valid access even after kEof has been consumed.
  // This needs a token list that is not empty, which Lex ensures.
  void Advance() {
    if (pos_ + 1 < t_.size()) ++pos_;
  }
  static Error Unexpected(const Token& t) {
    if (t.type == Tok::kEof) return SyntaxError(t.start, "unexpected end of expression");
    return SyntaxError(t.start, "unexpected token");
  }
  Status Match(Tok t) {
    if (Cur() != t) return Fail(Unexpected(t_[pos_]));
    Advance();
    return Ok();
  }

  // Parses the longest expression whose operators bind tighter than bp. The comparison is strict,
  // so operators of equal power group to the left: `a | b | c` becomes `(a | b) | c`. For `a == b
  // || c`, the right side of == is parsed with bp 5, stops at || (2), and the outer loop then
  // makes the kOr.
  Result<NodePtr> Expression(int bp) {
    Token left_token = t_[pos_];
    Advance();
    NodePtr left = QO_TRY(Nud(left_token));
    while (bp < BindingPower(Cur())) {
      Token tok = t_[pos_];
      Advance();
      left = QO_TRY(Led(tok, left));
    }
    return left;
  }

  Result<NodePtr> Nud(const Token& tok) {
    switch (tok.type) {
      case Tok::kLiteral: {
        auto n = Make(NodeType::kLiteral);
        n->value = tok.value;
        return n;
      }
      case Tok::kUnquotedIdentifier: {
        auto n = Make(NodeType::kField);
        n->name = tok.text;
        return n;
      }
      case Tok::kQuotedIdentifier: {
        // This has to be caught here: once the name is a kField node, the kLparen case in Led
        // cannot tell a quoted name from a plain one.
        if (Cur() == Tok::kLparen) return Fail(SyntaxError(tok.start, "quoted identifier not allowed for function names"));
        auto n = Make(NodeType::kField);
        n->name = tok.text;
        return n;
      }
      case Tok::kStar: {
        NodePtr right;
        if (Cur() == Tok::kRbracket) right = Make(NodeType::kIdentity);
        else right = QO_TRY(ProjectionRHS(BindingPower(Tok::kStar)));
        return Make(NodeType::kValueProjection, {Make(NodeType::kIdentity), right});
      }
      // A filter with nothing at its left works on the current value, so an identity node stands
      // in as the source and Led does the rest.
      case Tok::kFilter: return Led(tok, Make(NodeType::kIdentity));
      case Tok::kLbrace: return MultiSelectHash();
      case Tok::kLparen: {
        NodePtr e = QO_TRY(Expression(0));
        QO_TRY(Match(Tok::kRparen));
        return e;
      }
      case Tok::kFlatten: {
        NodePtr left = Make(NodeType::kFlatten, {Make(NodeType::kIdentity)});
        NodePtr right = QO_TRY(ProjectionRHS(BindingPower(Tok::kFlatten)));
        return Make(NodeType::kProjection, {left, right});
      }
      case Tok::kNot: {
        NodePtr e = QO_TRY(Expression(BindingPower(Tok::kNot)));
        return Make(NodeType::kNot, {e});
      }
      case Tok::kLbracket: {
        // An opening bracket at the start of an expression has three readings: a number or colon
        // makes an index or slice, `*]` a list projection, and the rest a multi-select list. The
        // star needs the second token as well, because `[*, a]` is a multi-select whose first item
        // is a value projection.
        if (Cur() == Tok::kNumber || Cur() == Tok::kColon) {
          NodePtr right = QO_TRY(IndexExpression());
          return ProjectIfSlice(Make(NodeType::kIdentity), right);
        }
        if (Cur() == Tok::kStar && Ahead(1) == Tok::kRbracket) {
          Advance();
          Advance();
          NodePtr right = QO_TRY(ProjectionRHS(BindingPower(Tok::kStar)));
          return Make(NodeType::kProjection, {Make(NodeType::kIdentity), right});
        }
        return MultiSelectList();
      }
      case Tok::kCurrent: return Make(NodeType::kCurrent);
      case Tok::kExpref: {
        // kExpref has no entry in BindingPower, so this parses with 0 and takes everything up to
        // the comma or closing parenthesis. In `&a || b` the reference covers the whole of `a ||
        // b`.
        NodePtr e = QO_TRY(Expression(BindingPower(Tok::kExpref)));
        return Make(NodeType::kExpref, {e});
      }
      default: return Fail(Unexpected(tok));
    }
  }

  // Builds the node for an operator that follows `left`. It may add to `left` and return the same
  // node, so callers must go on with the returned pointer.
  Result<NodePtr> Led(const Token& tok, NodePtr left) {
    switch (tok.type) {
      case Tok::kDot: {
        if (Cur() != Tok::kStar) {
          NodePtr right = QO_TRY(DotRHS(BindingPower(Tok::kDot)));
          // A longer path grows the existing node: `a.b.c` is one kSubexpression with three
          // children, which Eval applies from left to right.
          if (left->type == NodeType::kSubexpression) {
            left->children.push_back(right);
            return left;
          }
          return Make(NodeType::kSubexpression, {left, right});
        }
        Advance();
        NodePtr right = QO_TRY(ProjectionRHS(BindingPower(Tok::kDot)));
        return Make(NodeType::kValueProjection, {left, right});
      }
      case Tok::kPipe: {
        NodePtr right = QO_TRY(Expression(BindingPower(Tok::kPipe)));
        return Make(NodeType::kPipe, {left, right});
      }
      case Tok::kOr: {
        NodePtr right = QO_TRY(Expression(BindingPower(Tok::kOr)));
        return Make(NodeType::kOr, {left, right});
      }
      case Tok::kAnd: {
        NodePtr right = QO_TRY(Expression(BindingPower(Tok::kAnd)));
        return Make(NodeType::kAnd, {left, right});
      }
      case Tok::kLparen: {
        // A call is parsed as a name followed by a parenthesis, so the left side must be a plain
        // field. Since kLparen binds tighter than kDot, in `a.length(@)` it attaches to `length`,
        // and the call then runs on the value of a.
        if (left->type != NodeType::kField) return Fail(SyntaxError(tok.start, "invalid function name"));
        auto fn = Make(NodeType::kFunction);
        fn->name = left->name;
        while (Cur() != Tok::kRparen) {
          NodePtr arg = QO_TRY(Expression(0));
          if (Cur() == Tok::kComma) QO_TRY(Match(Tok::kComma));
          else if (Cur() != Tok::kRparen) return Fail(Unexpected(t_[pos_]));
          fn->children.push_back(arg);
        }
        QO_TRY(Match(Tok::kRparen));
        return fn;
      }
      case Tok::kFilter: {
        // The condition is parsed with power 0, so it may hold any operator, pipes included, up to
        // the closing bracket.
        NodePtr condition = QO_TRY(Expression(0));
        QO_TRY(Match(Tok::kRbracket));
        NodePtr right;
        if (Cur() == Tok::kFlatten) right = Make(NodeType::kIdentity);
        else right = QO_TRY(ProjectionRHS(BindingPower(Tok::kFilter)));
        return Make(NodeType::kFilterProjection, {left, right, condition});
      }
      case Tok::kEq:
      case Tok::kNe:
      case Tok::kLt:
      case Tok::kLte:
      case Tok::kGt:
      case Tok::kGte: {
        NodePtr right = QO_TRY(Expression(BindingPower(tok.type)));
        auto n = Make(NodeType::kComparator, {left, right});
        n->op = tok.type;
        return n;
      }
      case Tok::kFlatten: {
        // The flatten becomes the source of a new projection, so whatever follows `[]` runs on
        // each element of the flattened list.
        NodePtr l = Make(NodeType::kFlatten, {left});
        NodePtr right = QO_TRY(ProjectionRHS(BindingPower(Tok::kFlatten)));
        return Make(NodeType::kProjection, {l, right});
      }
      case Tok::kLbracket: {
        if (Cur() == Tok::kNumber || Cur() == Tok::kColon) {
          NodePtr right = QO_TRY(IndexExpression());
          // Chained indexes share one node: `a[0][1]` holds a, 0 and 1 as children, and Eval feeds
          // each result to the next.
          if (left->type == NodeType::kIndexExpression) {
            left->children.push_back(right);
            return left;
          }
          return ProjectIfSlice(left, right);
        }
        // After a left side, a bracket that holds no index or slice must be `[*]`. A multi-select
        // there needs a dot first, as in `a.[b, c]`.
        QO_TRY(Match(Tok::kStar));
        QO_TRY(Match(Tok::kRbracket));
        NodePtr right = QO_TRY(ProjectionRHS(BindingPower(Tok::kStar)));
        return Make(NodeType::kProjection, {left, right});
      }
      default: return Fail(Unexpected(tok));
    }
  }

  // Expects the current token to be a number or a colon. A colon in first or second place makes it
  // a slice, so one token of lookahead is enough to choose.
  Result<NodePtr> IndexExpression() {
    if (Cur() == Tok::kColon || Ahead(1) == Tok::kColon) return SliceExpression();
    auto n = Make(NodeType::kIndex);
    n->index = t_[pos_].number;
    Advance();
    QO_TRY(Match(Tok::kRbracket));
    return n;
  }

  // The index counts the colons seen so far and names the slot for the next number. `[1:5]` fills
  // slots 0 and 1, while `[::-1]` passes two colons and fills only slot 2. A third colon is
  // rejected before it could lead to a write past the array.
  Result<NodePtr> SliceExpression() {
    auto n = Make(NodeType::kSlice);
    int index = 0;
    while (Cur() != Tok::kRbracket && index < 3) {
      if (Cur() == Tok::kColon) {
        ++index;
        if (index == 3) return Fail(SyntaxError(t_[pos_].start, "too many colons in slice"));
        Advance();
      } else if (Cur() == Tok::kNumber) {
        n->slice[index] = t_[pos_].number;
        Advance();
      } else {
        return Fail(Unexpected(t_[pos_]));
      }
    }
    QO_TRY(Match(Tok::kRbracket));
    return n;
  }

  // A slice yields a list, so what follows it applies to each element: `a[0:2].b` collects b from
  // the first two. A plain index yields one value and needs no projection.
  Result<NodePtr> ProjectIfSlice(NodePtr left, NodePtr right) {
    bool slice = right->type == NodeType::kSlice;
    NodePtr index_expr = Make(NodeType::kIndexExpression, {left, right});
    if (!slice) return index_expr;
    NodePtr rhs = QO_TRY(ProjectionRHS(BindingPower(Tok::kStar)));
    return Make(NodeType::kProjection, {index_expr, rhs});
  }

  // Starts after the opening bracket and needs at least one item, because Expression fails on a
  // closing bracket.
  Result<NodePtr> MultiSelectList() {
    auto n = Make(NodeType::kMultiSelectList);
    while (true) {
      NodePtr e = QO_TRY(Expression(0));
      n->children.push_back(e);
      if (Cur() == Tok::kRbracket) break;
      QO_TRY(Match(Tok::kComma));
    }
    QO_TRY(Match(Tok::kRbracket));
    return n;
  }

  // Starts after the opening brace. Keys and children are appended together, which keeps keys[i]
  // paired with children[i] for Eval. An empty `{}` fails, since the closing brace is not an
  // identifier.
  Result<NodePtr> MultiSelectHash() {
    auto n = Make(NodeType::kMultiSelectHash);
    while (true) {
      const Token& key = t_[pos_];
      if (key.type != Tok::kQuotedIdentifier && key.type != Tok::kUnquotedIdentifier) return Fail(Unexpected(key));
      std::string name = key.text;
      Advance();
      QO_TRY(Match(Tok::kColon));
      NodePtr value = QO_TRY(Expression(0));
      n->keys.push_back(std::move(name));
      n->children.push_back(value);
      if (Cur() == Tok::kComma) {
        Advance();
      } else if (Cur() == Tok::kRbrace) {
        Advance();
        break;
      } else {
        return Fail(Unexpected(t_[pos_]));
      }
    }
    return n;
  }

  // Parses what a projection runs on each element. A token below kProjectionStop gives an
  // identity, so in `a[*] | [0]` the pipe sees the whole list. A bracket or filter is left
  // unconsumed for Nud to read as a prefix, so `a[*][0]` takes the first item of each element. In
  // `a[*].b.c` the bp of 20 is below the dot's 40, so both fields run per element.
  Result<NodePtr> ProjectionRHS(int bp) {
    if (BindingPower(Cur()) < kProjectionStop) return Make(NodeType::kIdentity);
    if (Cur() == Tok::kLbracket || Cur() == Tok::kFilter) return Expression(bp);
    if (Cur() == Tok::kDot) {
      Advance();
      return DotRHS(bp);
    }
    return Fail(Unexpected(t_[pos_]));
  }

  // Parses what may follow a dot. Identifiers and stars stay unconsumed for Expression, while `[`
  // and `{` are consumed first because the multi-select parsers start after them. A bracket here
  // is read as a list of expressions, so `a.[0]` is an error.
  Result<NodePtr> DotRHS(int bp) {
    Tok t = Cur();
    if (t == Tok::kQuotedIdentifier || t == Tok::kUnquotedIdentifier || t == Tok::kStar) return Expression(bp);
    if (t == Tok::kLbracket) {
      Advance();
      return MultiSelectList();
    }
    if (t == Tok::kLbrace) {
      Advance();
      return MultiSelectHash();
    }
    return Fail(Unexpected(t_[pos_]));
  }

  std::vector<Token> t_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Evaluation

bool IsTruthy(const J& v) {
  switch (v.type()) {
    case J::value_t::null: return false;
    case J::value_t::boolean: return v.get<bool>();
    case J::value_t::string: return !v.get_ref<const std::string&>().empty();
    case J::value_t::array:
    case J::value_t::object: return !v.empty();
    // Numbers are true whatever their value, 0 included.
    default: return true;
  }
}

namespace {

// An expression reference travels as a value of its own kind.
struct Value {
  J json;
  // Points into the syntax tree without owning it. The tree outlives the call because the
  // Expression being searched holds its root. While this is set, json is left null, so code must
  // look here first.
  const Node* expref = nullptr;
};

// The reference test has to come first, as the null json beside it would otherwise be named
// "null". Integers and floats share one name.
std::string TypeName(const Value& v) {
  if (v.expref) return "expref";
  switch (v.json.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return "boolean";
    case J::value_t::string: return "string";
    case J::value_t::array: return "array";
    case J::value_t::object: return "object";
    default: return "number";
  }
}

double Num(const J& v) { return v.get<double>(); }

// Numbers keep integers as integers where the result is whole and fits.
J Number(double d) {
  // The limit lies just under 2^53, where a double still holds every whole number exactly, so the
  // cast loses nothing. Infinity and NaN fail the test and stay doubles.
  if (std::floor(d) == d && std::fabs(d) < 9.0e15) return J(static_cast<int64_t>(d));
  return J(d);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" adds one.
size_t CodePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Cuts the string into lead bytes with their continuation bytes and joins the pieces backwards.
// Reversing single bytes would break multi-byte characters.
std::string ReverseCodePoints(const std::string& s) {
  std::vector<std::string> cps;
  for (size_t i = 0; i < s.size();) {
    size_t j = i + 1;
    while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    cps.push_back(s.substr(i, j - i));
    i = j;
  }
  std::string out;
  for (auto it = cps.rbegin(); it != cps.rend(); ++it) out += *it;
  return out;
}

// Python's json.dumps(v, separators=(",", ":")): compact, non-ASCII escaped.
std::string CompactJSON(const J& v) { return v.dump(-1, ' ', true, J::error_handler_t::replace); }

bool IsNumber(const J& v) { return v.is_number(); }

// Evaluates a tree without keeping any state between calls. Lookups are lenient and give null for
// a missing field or a value of the wrong type, whereas functions are strict and fail on wrong
// arguments.
class Interpreter {
 public:
  Result<J> Eval(const Node& n, const J& v) {
    switch (n.type) {
      case NodeType::kField: {
        if (!v.is_object()) return J();
        auto it = v.find(n.name);
        return it == v.end() ? J() : *it;
      }
      case NodeType::kSubexpression:
      case NodeType::kIndexExpression: {
        // Each child receives the result of the one before. A missing field becomes null, and
        // later fields or indexes on it give null again, so `a.b.c` does not fail when b is
        // absent.
        J cur = v;
        for (const auto& c : n.children) cur = QO_TRY(Eval(*c, cur));
        return cur;
      }
      case NodeType::kIndex: {
        if (!v.is_array()) return J();
        int64_t size = static_cast<int64_t>(v.size());
        // Negative indexes count from the end: with three elements, -1 becomes 2, and -4 becomes
        // -1, which the range check turns into null.
        int64_t i = n.index < 0 ? size + n.index : n.index;
        if (i < 0 || i >= size) return J();
        return v[static_cast<size_t>(i)];
      }
      case NodeType::kSlice: {
        // An omitted step is an empty optional and does not equal 0. The test comes before the
        // array test, so a zero step fails whatever the input is, and Slice can rely on a step
        // that moves.
        if (n.slice[2] == 0) return Fail(New("invalid slice: the step cannot be 0"));
        if (!v.is_array()) return J();
        return Slice(n, v);
      }
      case NodeType::kIdentity:
      case NodeType::kCurrent: return v;
      case NodeType::kLiteral: return n.value;
      case NodeType::kProjection: {
        J base = QO_TRY(Eval(*n.children[0], v));
        // A source that is not a list gives null, not an empty list.
        if (!base.is_array()) return J();
        J out = J::array();
        for (const auto& e : base) {
          J r = QO_TRY(Eval(*n.children[1], e));
          // Null results are dropped: `[*].b` over [{"b":1},{}] gives [1]. The other two
          // projections do the same.
          if (!r.is_null()) out.push_back(std::move(r));
        }
        return out;
      }
      case NodeType::kValueProjection: {
        J base = QO_TRY(Eval(*n.children[0], v));
        if (!base.is_object()) return J();
        J out = J::array();
        for (const auto& [k, e] : base.items()) {
          J r = QO_TRY(Eval(*n.children[1], e));
          if (!r.is_null()) out.push_back(std::move(r));
        }
        return out;
      }
      case NodeType::kFilterProjection: {
        J base = QO_TRY(Eval(*n.children[0], v));
        if (!base.is_array()) return J();
        J out = J::array();
        for (const auto& e : base) {
          // The condition sees the original element, not the result of the right-hand expression,
          // which is evaluated only for elements that pass.
          J cond = QO_TRY(Eval(*n.children[2], e));
          if (!IsTruthy(cond)) continue;
          J r = QO_TRY(Eval(*n.children[1], e));
          if (!r.is_null()) out.push_back(std::move(r));
        }
        return out;
      }
      case NodeType::kFlatten: {
        J base = QO_TRY(Eval(*n.children[0], v));
        if (!base.is_array()) return J();
        J out = J::array();
        for (const auto& e : base) {
          // Removes a single level of nesting: [1,[2,[3]]] becomes [1,2,[3]].
          if (e.is_array()) {
            for (const auto& x : e) out.push_back(x);
          } else {
            out.push_back(e);
          }
        }
        return out;
      }
      case NodeType::kComparator: {
        J l = QO_TRY(Eval(*n.children[0], v));
        J r = QO_TRY(Eval(*n.children[1], v));
        // Equality works on values of any kind, while ordering needs two numbers or two strings
        // and otherwise gives null, which a filter treats as false.
        if (n.op == Tok::kEq) return J(l == r);
        if (n.op == Tok::kNe) return J(l != r);
        bool nums = IsNumber(l) && IsNumber(r);
        bool strs = l.is_string() && r.is_string();
        if (!nums && !strs) return J();
        int cmp;
        if (nums) {
          double a = Num(l), b = Num(r);
          cmp = a < b ? -1 : (a > b ? 1 : 0);
        } else {
          cmp = l.get_ref<const std::string&>().compare(r.get_ref<const std::string&>());
          cmp = cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
        }
        switch (n.op) {
          case Tok::kLt: return J(cmp < 0);
          case Tok::kLte: return J(cmp <= 0);
          case Tok::kGt: return J(cmp > 0);
          default: return J(cmp >= 0);
        }
      }
      case NodeType::kOr: {
        J l = QO_TRY(Eval(*n.children[0], v));
        // Yields the operand itself and not a boolean, so `name || 'none'` works as a default. The
        // right side is evaluated only when needed; kAnd mirrors this.
        if (IsTruthy(l)) return l;
        return Eval(*n.children[1], v);
      }
      case NodeType::kAnd: {
        J l = QO_TRY(Eval(*n.children[0], v));
        if (!IsTruthy(l)) return l;
        return Eval(*n.children[1], v);
      }
      case NodeType::kNot: {
        J e = QO_TRY(Eval(*n.children[0], v));
        return J(!IsTruthy(e));
      }
      case NodeType::kPipe: {
        // The left side is evaluated in full before the right begins, which is how a pipe closes a
        // projection.
        J l = QO_TRY(Eval(*n.children[0], v));
        return Eval(*n.children[1], l);
      }
      case NodeType::kMultiSelectList: {
        if (v.is_null()) return J();
        J out = J::array();
        // Nulls are kept here, unlike in projections, so each result stays at the position of its
        // expression.
        for (const auto& c : n.children) out.push_back(QO_TRY(Eval(*c, v)));
        return out;
      }
      case NodeType::kMultiSelectHash: {
        if (v.is_null()) return J();
        J out = J::object();
        // Assignment by key means that a repeated key keeps its last value.
        for (size_t i = 0; i < n.children.size(); ++i) out[n.keys[i]] = QO_TRY(Eval(*n.children[i], v));
        return out;
      }
      case NodeType::kExpref:
        // Reached when a reference stands somewhere other than directly as an argument, since Call
        // takes those out without evaluating them.
        return Fail(New("an expression reference (&expr) is only allowed as a function argument"));
      case NodeType::kFunction: return Call(n, v);
    }
    return J();
  }

 private:
  static J Slice(const Node& n, const J& v) {
    int64_t len = static_cast<int64_t>(v.size());
    int64_t step = n.slice[2].value_or(1);
    int64_t start, stop;
    // Turns a written bound into a position. With five elements, -2 becomes 3. Bounds beyond
    // either end are pulled to the edge that suits the direction: 10 becomes 5 going forward but 4
    // going backward, where the start must be a real element.
    auto clamp = [&](std::optional<int64_t> x, int64_t dflt) {
      // Defaults skip the adjustment on purpose: the backward stop of -1 means the place before
      // the first element and must not be read as an index from the end. `[::-1]` over five
      // elements thus runs from 4 down to 0.
      if (!x) return dflt;
      int64_t i = *x;
      if (i < 0) {
        i += len;
        if (i < 0) i = step < 0 ? -1 : 0;
      } else if (i >= len) {
        i = step < 0 ? len - 1 : len;
      }
      return i;
    };
    if (step > 0) {
      start = clamp(n.slice[0], 0);
      stop = clamp(n.slice[1], len);
    } else {
      start = clamp(n.slice[0], len - 1);
      stop = clamp(n.slice[1], -1);
    }
    J out = J::array();
    if (step > 0) {
      for (int64_t i = start; i < stop; i += step) out.push_back(v[static_cast<size_t>(i)]);
    } else {
      for (int64_t i = start; i > stop; i += step) out.push_back(v[static_cast<size_t>(i)]);
    }
    return out;
  }

  // Takes a zero-based argument position and reports it counting from one.
  static Error TypeError(std::string_view fn, size_t arg, std::string_view expected, const Value& got) {
    return Errorf("invalid type for argument {} of {}(): expected one of {}, got {}", arg + 1, fn, expected,
                  TypeName(got));
  }

  // An empty array passes for any predicate, so callers that need an element must test for that
  // themselves, as avg, max and min do.
  static bool ArrayOf(const J& v, bool (*pred)(const J&)) {
    if (!v.is_array()) return false;
    for (const auto& e : v)
      if (!pred(e)) return false;
    return true;
  }
  static bool IsNum(const J& v) { return v.is_number(); }
  static bool IsStr(const J& v) { return v.is_string(); }

  // Evaluates the sort key of one element. The first call records in `numbers` whether keys are
  // numbers or strings, and later calls must agree, so the caller keeps that variable across the
  // loop and passes `first` once. This is what lets Less compare keys without checking.
  Result<J> Key(const Node& expref, const J& e, std::string_view fn, bool& numbers, bool first) {
    J k = QO_TRY(Eval(expref, e));
    bool num = k.is_number();
    if (!num && !k.is_string())
      return Fail(Errorf("invalid type for the key of {}(): expected one of number, string, got {}", fn,
                         TypeName(Value{k})));
    if (first) numbers = num;
    else if (numbers != num) return Fail(Errorf("invalid type for the key of {}(): keys of mixed kinds", fn));
    return k;
  }

  // Requires both values to be numbers or both to be strings; want_sortable and Key establish that
  // beforehand. Strings compare byte by byte.
  static bool Less(const J& a, const J& b) {
    if (a.is_number()) return Num(a) < Num(b);
    return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
  }

  // Evaluates all arguments first and then picks the function by name, so an error inside an
  // argument is reported ahead of an unknown name or a wrong count. Each function checks its
  // arguments through the lambdas below, and QO_TRY leaves on the first failure.
  Result<J> Call(const Node& n, const J& v) {
    const std::string& fn = n.name;
    std::vector<Value> args;
    for (const auto& c : n.children) {
      // Keeps a pointer to the expression inside the reference, so map and the _by functions can
      // run it once per element.
      if (c->type == NodeType::kExpref) args.push_back(Value{J(), c->children[0].get()});
      else args.push_back(Value{QO_TRY(Eval(*c, v))});
    }
    // Count checks have to come before the want_ checks, which index args without testing the
    // bounds.
    auto arity = [&](size_t want) -> Status {
      if (args.size() != want)
        return Fail(Errorf("invalid arity for {}(): expected {} argument{}, got {}", fn, want, want == 1 ? "" : "s",
                           args.size()));
      return Ok();
    };
    auto at_least = [&](size_t want) -> Status {
      if (args.size() < want)
        return Fail(Errorf("invalid arity for {}(): expected at least {} argument{}, got {}", fn, want,
                           want == 1 ? "" : "s", args.size()));
      return Ok();
    };
    auto no_expref = [&](size_t i, std::string_view expected) -> Status {
      if (args[i].expref) return Fail(TypeError(fn, i, expected, args[i]));
      return Ok();
    };
    auto want_number = [&](size_t i) -> Status {
      if (args[i].expref || !args[i].json.is_number()) return Fail(TypeError(fn, i, "number", args[i]));
      return Ok();
    };
    auto want_string = [&](size_t i) -> Status {
      if (args[i].expref || !args[i].json.is_string()) return Fail(TypeError(fn, i, "string", args[i]));
      return Ok();
    };
    auto want_array = [&](size_t i) -> Status {
      if (args[i].expref || !args[i].json.is_array()) return Fail(TypeError(fn, i, "array", args[i]));
      return Ok();
    };
    auto want_object = [&](size_t i) -> Status {
      if (args[i].expref || !args[i].json.is_object()) return Fail(TypeError(fn, i, "object", args[i]));
      return Ok();
    };
    auto want_expref = [&](size_t i) -> Status {
      if (!args[i].expref) return Fail(TypeError(fn, i, "expref", args[i]));
      return Ok();
    };
    auto want_array_of_numbers = [&](size_t i) -> Status {
      if (args[i].expref || !ArrayOf(args[i].json, IsNum)) return Fail(TypeError(fn, i, "array-number", args[i]));
      return Ok();
    };
    // Accepts all numbers or all strings, not a mixture, because Less cannot order one against the
    // other.
    auto want_sortable = [&](size_t i) -> Status {
      if (args[i].expref || !(ArrayOf(args[i].json, IsNum) || ArrayOf(args[i].json, IsStr)))
        return Fail(TypeError(fn, i, "array-number, array-string", args[i]));
      return Ok();
    };

    if (fn == "abs") {
      QO_TRY(arity(1));
      QO_TRY(want_number(0));
      const J& x = args[0].json;
      // Floats and integers take separate paths so that an integer stays one: -3 gives 3 and -2.5
      // gives 2.5.
      if (x.is_number_float()) return J(std::fabs(x.get<double>()));
      return J(x.get<int64_t>() < 0 ? -x.get<int64_t>() : x.get<int64_t>());
    }
    if (fn == "avg") {
      QO_TRY(arity(1));
      QO_TRY(want_array_of_numbers(0));
      // The average of nothing is null, which also keeps the division below from dividing by zero.
      if (args[0].json.empty()) return J();
      double sum = 0;
      for (const auto& e : args[0].json) sum += Num(e);
      return J(sum / static_cast<double>(args[0].json.size()));
    }
    if (fn == "ceil" || fn == "floor") {
      QO_TRY(arity(1));
      QO_TRY(want_number(0));
      double d = Num(args[0].json);
      return Number(fn == "ceil" ? std::ceil(d) : std::floor(d));
    }
    if (fn == "contains") {
      QO_TRY(arity(2));
      QO_TRY(no_expref(1, "any"));
      const J& subject = args[0].json;
      // For a list the search is for an equal element, for a string it is for a substring. The
      // reference test guards each branch because a reference carries a null json.
      if (!args[0].expref && subject.is_array()) {
        for (const auto& e : subject)
          if (e == args[1].json) return J(true);
        return J(false);
      }
      if (!args[0].expref && subject.is_string()) {
        // Something other than a string cannot occur in a string, so the answer is false and not a
        // type error.
        if (!args[1].json.is_string()) return J(false);
        return J(subject.get_ref<const std::string&>().find(args[1].json.get_ref<const std::string&>()) !=
                 std::string::npos);
      }
      return Fail(TypeError(fn, 0, "array, string", args[0]));
    }
    if (fn == "ends_with" || fn == "starts_with") {
      QO_TRY(arity(2));
      QO_TRY(want_string(0));
      QO_TRY(want_string(1));
      const auto& s = args[0].json.get_ref<const std::string&>();
      const auto& p = args[1].json.get_ref<const std::string&>();
      return J(fn == "ends_with" ? s.ends_with(p) : s.starts_with(p));
    }
    if (fn == "join") {
      QO_TRY(arity(2));
      QO_TRY(want_string(0));
      if (args[1].expref || !ArrayOf(args[1].json, IsStr)) return Fail(TypeError(fn, 1, "array-string", args[1]));
      std::string out;
      bool first = true;
      for (const auto& e : args[1].json) {
        if (!first) out += args[0].json.get_ref<const std::string&>();
        first = false;
        out += e.get_ref<const std::string&>();
      }
      return J(out);
    }
    if (fn == "keys" || fn == "values") {
      QO_TRY(arity(1));
      QO_TRY(want_object(0));
      J out = J::array();
      // Both functions walk the object in the same order, so keys and values of one object line up
      // by position.
      for (const auto& [k, e] : args[0].json.items()) out.push_back(fn == "keys" ? J(k) : e);
      return out;
    }
    if (fn == "length") {
      QO_TRY(arity(1));
      const J& x = args[0].json;
      if (args[0].expref || !(x.is_string() || x.is_array() || x.is_object()))
        return Fail(TypeError(fn, 0, "string, array, object", args[0]));
      if (x.is_string()) return J(static_cast<int64_t>(CodePoints(x.get_ref<const std::string&>())));
      return J(static_cast<int64_t>(x.size()));
    }
    if (fn == "map") {
      QO_TRY(arity(2));
      QO_TRY(want_expref(0));
      QO_TRY(want_array(1));
      J out = J::array();
      // Nulls stay in the output, so it has as many elements as the input; a projection would drop
      // them.
      for (const auto& e : args[1].json) out.push_back(QO_TRY(Eval(*args[0].expref, e)));
      return out;
    }
    if (fn == "max" || fn == "min") {
      QO_TRY(arity(1));
      QO_TRY(want_sortable(0));
      const J& a = args[0].json;
      if (a.empty()) return J();
      // Points into args, which lives until the function returns, and the winner is copied only at
      // the end.
      const J* best = &a[0];
      for (const auto& e : a) {
        // Less is strict, so among equal elements the first one is kept.
        if (fn == "max" ? Less(*best, e) : Less(e, *best)) best = &e;
      }
      return *best;
    }
    if (fn == "max_by" || fn == "min_by") {
      QO_TRY(arity(2));
      QO_TRY(want_array(0));
      QO_TRY(want_expref(1));
      const J& a = args[0].json;
      if (a.empty()) return J();
      bool numbers = false;
      const J* best = &a[0];
      // The first element sets the kind of key that the others must match. The best key is stored
      // next to the element, so each key is evaluated once.
      J best_key = QO_TRY(Key(*args[1].expref, a[0], fn, numbers, true));
      for (size_t i = 1; i < a.size(); ++i) {
        J k = QO_TRY(Key(*args[1].expref, a[i], fn, numbers, false));
        if (fn == "max_by" ? Less(best_key, k) : Less(k, best_key)) {
          best = &a[i];
          best_key = std::move(k);
        }
      }
      return *best;
    }
    if (fn == "merge") {
      QO_TRY(at_least(1));
      J out = J::object();
      for (size_t i = 0; i < args.size(); ++i) {
        QO_TRY(want_object(i));
        // Merges only the top level, with later arguments winning: {"a":1} and {"a":2} give
        // {"a":2}, and a nested object is replaced whole.
        for (const auto& [k, e] : args[i].json.items()) out[k] = e;
      }
      return out;
    }
    if (fn == "not_null") {
      QO_TRY(at_least(1));
      for (size_t i = 0; i < args.size(); ++i) {
        QO_TRY(no_expref(i, "any"));
        // Returns the first value that is not null. All arguments have been evaluated by now, so
        // an error in a later one fails the call even when an earlier one would do.
        if (!args[i].json.is_null()) return args[i].json;
      }
      return J();
    }
    if (fn == "reverse") {
      QO_TRY(arity(1));
      const J& x = args[0].json;
      if (!args[0].expref && x.is_string()) return J(ReverseCodePoints(x.get<std::string>()));
      if (!args[0].expref && x.is_array()) {
        J out = J::array();
        for (auto it = x.rbegin(); it != x.rend(); ++it) out.push_back(*it);
        return out;
      }
      return Fail(TypeError(fn, 0, "string, array", args[0]));
    }
    if (fn == "sort") {
      QO_TRY(arity(1));
      QO_TRY(want_sortable(0));
      std::vector<J> items(args[0].json.begin(), args[0].json.end());
      std::stable_sort(items.begin(), items.end(), Less);
      return J(items);
    }
    if (fn == "sort_by") {
      QO_TRY(arity(2));
      QO_TRY(want_array(0));
      QO_TRY(want_expref(1));
      const J& a = args[0].json;
      // Keys are computed before sorting because evaluating one can fail, and a comparator has no
      // way to pass an error on. The stable sort keeps elements with equal keys in their input
      // order.
      std::vector<std::pair<J, J>> keyed;
      bool numbers = false;
      for (size_t i = 0; i < a.size(); ++i)
        keyed.emplace_back(QO_TRY(Key(*args[1].expref, a[i], fn, numbers, i == 0)), a[i]);
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return Less(x.first, y.first); });
      J out = J::array();
      for (auto& [k, e] : keyed) out.push_back(std::move(e));
      return out;
    }
    if (fn == "sum") {
      QO_TRY(arity(1));
      QO_TRY(want_array_of_numbers(0));
      // Keeps an integer and a double total side by side and picks at the end: [1,2] gives the
      // integer 3, [1,2.5] gives 3.5, and an empty list gives the integer 0.
      bool all_int = true;
      int64_t isum = 0;
      double dsum = 0;
      for (const auto& e : args[0].json) {
        if (e.is_number_float()) all_int = false;
        else isum += e.get<int64_t>();
        dsum += Num(e);
      }
      return all_int ? J(isum) : J(dsum);
    }
    if (fn == "to_array") {
      QO_TRY(arity(1));
      QO_TRY(no_expref(0, "any"));
      if (args[0].json.is_array()) return args[0].json;
      J out = J::array();
      // A value that is not a list becomes its only element; null gives [null].
      out.push_back(args[0].json);
      return out;
    }
    if (fn == "to_string") {
      QO_TRY(arity(1));
      QO_TRY(no_expref(0, "any"));
      // Strings come back unchanged, since dumping them would add quotes and escapes.
      if (args[0].json.is_string()) return args[0].json;
      return J(CompactJSON(args[0].json));
    }
    if (fn == "to_number") {
      QO_TRY(arity(1));
      QO_TRY(no_expref(0, "any"));
      const J& x = args[0].json;
      if (x.is_number()) return x;
      // Values of other kinds give null here and not an error, as does text that is no number.
      if (!x.is_string()) return J();
      return ParseNumber(x.get<std::string>());
    }
    if (fn == "type") {
      QO_TRY(arity(1));
      QO_TRY(no_expref(0, "any"));
      return J(TypeName(args[0]));
    }
    return Fail(Errorf("unknown function: {}()", fn));
  }

  // A text as a number: an integer when it is one, else a float; null for
  // anything else.
  static J ParseNumber(std::string s) {
    size_t b = s.find_first_not_of(" \t\n\r");
    if (b == std::string::npos) return J();
    // Cuts the whitespace at both ends: " 42 " has its first digit at 1 and its last at 2, so two
    // characters are kept. Blank text has already returned, which keeps the positions valid.
    s = s.substr(b, s.find_last_not_of(" \t\n\r") - b + 1);
    auto parsed = json::ParseOrdered(s);
    if (parsed && parsed->is_number()) return *parsed;
    // Forms JSON does not take but a float reader does: "1.", ".5", "+1".
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    // The whole text must be consumed, so "12px" gives null, as do values out of the range of a
    // double, infinity and NaN.
    if (end != s.c_str() + s.size() || errno != 0 || !std::isfinite(d)) return J();
    // strtod also reads forms such as hexadecimal "0x10", which this character check turns away.
    for (char c : s)
      if (!(IsDigit(c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return J();
    // Text with neither a point nor an exponent was written as an integer: "+1" gives the integer
    // 1, while "1." stays a float.
    if (s.find_first_of(".eE") == std::string::npos) return J(static_cast<int64_t>(d));
    return J(d);
  }
};

}  // namespace

// Lexes and parses once, so syntax errors show up here and not during a search. The text is
// copied, and the result does not depend on the caller's buffer.
Result<Expression> Compile(std::string_view text) {
  auto tokens = QO_TRY(Lex(text));
  Parser p(std::move(tokens));
  NodePtr root = QO_TRY(p.ParseAll());
  Expression e;
  e.root_ = std::move(root);
  e.text_ = std::string(text);
  return e;
}

Result<J> Expression::Search(const J& data) const {
  // An Expression that did not come from Compile has no tree, and searching with it gives null.
  if (!root_) return J();
  Interpreter in;
  return in.Eval(*root_, data);
}

Result<json::Value> Expression::Search(const json::Value& data) const {
  // Converting to the ordered type selects the overload above, and the result is converted back
  // afterwards.
  J out = QO_TRY(Search(J(data)));
  return json::Value(out);
}

// Compiles the text on each call. To run one expression over many values, call Compile once and
// reuse its result.
Result<json::Value> Search(std::string_view expression, const json::Value& data) {
  Expression e = QO_TRY(Compile(expression));
  return e.Search(data);
}

}  // namespace qo::jmespath
