/*
 * Turns label and field selector text into lists of requirements and tests objects against them.
 * Label text goes through a lexer that hands out one token at a time; ParseRequirement reads one
 * comma-separated part and leaves the comma to LabelSelector::Parse. Keys and values are checked
 * while parsing, so matching reads them without reporting errors. Field selectors need no lexer:
 * they are cut at commas and operators directly. In both kinds the requirements are joined by
 * "and", and the first that fails decides.
 */
#include "lib/kube/apiserver/selector.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace qo::apiserver {
namespace {

enum class Tok { kEnd, kIdent, kEq, kDoubleEq, kNotEq, kNot, kOpen, kClose, kComma, kIn, kNotIn, kGt, kLt };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;
};

// '/' counts so that "example.org/app" is one token; CheckValue later refuses it in values. The
// cast matters because std::isalnum is undefined for negative chars.
bool IdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '/';
}

// Holds a view, not a copy, so the selector text must outlive the lexer.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}
  Token Next() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ >= s_.size()) return {Tok::kEnd, ""};
    char c = s_[pos_];
    // Two-character operators are tried first; otherwise "a==b" would read as two kEq tokens and
    // "a!=b" as kNot followed by kEq.
    auto two = s_.substr(pos_, 2);
    if (two == "==") return pos_ += 2, Token{Tok::kDoubleEq, "=="};
    if (two == "!=") return pos_ += 2, Token{Tok::kNotEq, "!="};
    switch (c) {
      case '=': return ++pos_, Token{Tok::kEq, "="};
      case '!': return ++pos_, Token{Tok::kNot, "!"};
      case '(': return ++pos_, Token{Tok::kOpen, "("};
      case ')': return ++pos_, Token{Tok::kClose, ")"};
      case ',': return ++pos_, Token{Tok::kComma, ","};
      case '>': return ++pos_, Token{Tok::kGt, ">"};
      case '<': return ++pos_, Token{Tok::kLt, "<"};
      default: break;
    }
    size_t start = pos_;
    while (pos_ < s_.size() && IdentChar(s_[pos_])) ++pos_;
    // Returned as an identifier so that the later key or value check names it: "a=$" fails with
    // the invalid label value "$".
    if (pos_ == start) {  // a character no token starts with
      ++pos_;
      return {Tok::kIdent, std::string(s_.substr(start, 1))};
    }
    std::string word(s_.substr(start, pos_ - start));
    if (word == "in") return {Tok::kIn, word};
    if (word == "notin") return {Tok::kNotIn, word};
    return {Tok::kIdent, word};
  }
  Token Peek() {
    size_t saved = pos_;
    Token t = Next();
    pos_ = saved;
    return t;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool NameChars(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  if (!std::isalnum(static_cast<unsigned char>(s.front())) || !std::isalnum(static_cast<unsigned char>(s.back())))
    return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// Splits at the first '/': "example.org/app" has prefix "example.org" and name "app". A second '/'
// falls into the name, where NameChars refuses it.
Status CheckKey(const std::string& key) {
  std::string_view name = key;
  if (auto slash = key.find('/'); slash != std::string::npos) {
    std::string_view prefix = std::string_view(key).substr(0, slash);
    name = std::string_view(key).substr(slash + 1);
    bool ok = !prefix.empty() && prefix.size() <= 253;
    for (char c : prefix)
      if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' ||
            c == '.'))
        ok = false;
    if (!ok) return Fail(fmt::format("invalid label key \"{}\": prefix part must be a DNS subdomain", key));
  }
  if (!NameChars(name))
    return Fail(fmt::format(
        "invalid label key \"{}\": name part must consist of alphanumeric characters, '-', '_' or '.', and must "
        "start and end with an alphanumeric character",
        key));
  return Ok();
}

Status CheckValue(const std::string& v) {
  if (v.empty() || NameChars(v)) return Ok();
  return Fail(fmt::format(
      "invalid label value: \"{}\": at key: ...: a valid label must be an empty string or consist of alphanumeric "
      "characters, '-', '_' or '.', and must start and end with an alphanumeric character",
      v));
}

Error Unexpected(const Token& t, std::string_view expected) {
  return qo::New(fmt::format("unable to parse requirement: found '{}', expected: {}", t.text, expected));
}

// Reads "(x,y)" with its brackets. A comma met while a value is still wanted stands for an empty
// value: "(,a)" gives "" and "a", and "()" gives one "".
Result<std::vector<std::string>> ParseSet(Lexer& lx) {
  Token open = lx.Next();
  if (open.kind != Tok::kOpen) return std::unexpected(Unexpected(open, "'('"));
  std::vector<std::string> values;
  bool want_value = true;
  for (;;) {
    Token t = lx.Next();
    if (t.kind == Tok::kClose) {
      if (want_value && !values.empty()) values.emplace_back();  // "(a,)" has an empty value
      if (values.empty()) values.emplace_back();
      return values;
    }
    if (t.kind == Tok::kIdent || t.kind == Tok::kIn || t.kind == Tok::kNotIn) {
      if (!want_value) return std::unexpected(Unexpected(t, "',' or ')'"));
      QO_TRY(CheckValue(t.text));
      values.push_back(t.text);
      want_value = false;
      continue;
    }
    if (t.kind == Tok::kComma) {
      if (want_value) values.emplace_back();
      want_value = true;
      continue;
    }
    // The end of the text lands here too, so "(a" without its closing bracket is an error, not an
    // endless loop.
    return std::unexpected(Unexpected(t, "',', ')' or identifier"));
  }
}

Result<Requirement> ParseRequirement(Lexer& lx) {
  Requirement r;
  Token t = lx.Next();
  if (t.kind == Tok::kNot) {
    Token key = lx.Next();
    if (key.kind != Tok::kIdent) return std::unexpected(Unexpected(key, "identifier"));
    QO_TRY(CheckKey(key.text));
    r.key = key.text;
    r.op = Requirement::Op::kDoesNotExist;
    return r;
  }
  if (t.kind != Tok::kIdent) return std::unexpected(Unexpected(t, "!, identifier"));
  QO_TRY(CheckKey(t.text));
  r.key = t.text;
  // Only peeked at: the comma has to stay for LabelSelector::Parse, which takes it as the
  // separator in "a,b".
  Token op = lx.Peek();
  if (op.kind == Tok::kEnd || op.kind == Tok::kComma) {
    r.op = Requirement::Op::kExists;
    return r;
  }
  lx.Next();
  switch (op.kind) {
    case Tok::kEq:
    case Tok::kDoubleEq:
    case Tok::kNotEq:
    case Tok::kGt:
    case Tok::kLt: {
      r.op = op.kind == Tok::kNotEq ? Requirement::Op::kNotEquals
             : op.kind == Tok::kGt  ? Requirement::Op::kGreaterThan
             : op.kind == Tok::kLt  ? Requirement::Op::kLessThan
                                    : Requirement::Op::kEquals;
      // A missing value is the empty string, so "a=" and "a=,b" both ask for a label that is
      // present and empty. Peeking again leaves the comma in place.
      Token v = lx.Peek();
      std::string value;
      if (v.kind == Tok::kIdent || v.kind == Tok::kIn || v.kind == Tok::kNotIn) {
        lx.Next();
        value = v.text;
      } else if (v.kind != Tok::kEnd && v.kind != Tok::kComma) {
        return std::unexpected(Unexpected(v, "identifier"));
      }
      if (r.op == Requirement::Op::kGreaterThan || r.op == Requirement::Op::kLessThan) {
        long long n = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // The whole value must be used up: "3" passes, while "3x" stops at 'x' and "" has no
        // digits. Matches relies on this check when it converts the number again.
        if (ec != std::errc() || p != value.data() + value.size())
          return std::unexpected(
              qo::New(fmt::format("unable to parse requirement: for 'Gt', 'Lt' operators, the value must be an "
                                     "integer")));
      } else {
        QO_TRY(CheckValue(value));
      }
      r.values = {value};
      return r;
    }
    case Tok::kIn:
    case Tok::kNotIn:
      r.op = op.kind == Tok::kIn ? Requirement::Op::kIn : Requirement::Op::kNotIn;
      r.values = QO_TRY(ParseSet(lx));
      return r;
    default:
      return std::unexpected(Unexpected(op, "in, notin, =, ==, !=, gt, lt"));
  }
}

}  // namespace

Result<LabelSelector> LabelSelector::Parse(std::string_view text) {
  LabelSelector sel;
  Lexer lx(text);
  // Blank text gives a selector without requirements. A trailing comma is different: "a," goes
  // round once more and ParseRequirement fails on the end.
  if (lx.Peek().kind == Tok::kEnd) return sel;
  for (;;) {
    sel.reqs_.push_back(QO_TRY(ParseRequirement(lx)));
    Token t = lx.Next();
    if (t.kind == Tok::kEnd) return sel;
    if (t.kind != Tok::kComma) return std::unexpected(Unexpected(t, "','"));
  }
}

bool LabelSelector::Matches(const std::map<std::string, std::string>& labels) const {
  for (const auto& r : reqs_) {
    auto it = labels.find(r.key);
    bool has = it != labels.end();
    // False when the label is missing, so "c!=d" and "c notin (d)" match objects without c, while
    // "c=d" does not.
    auto in_values = [&] {
      for (const auto& v : r.values)
        if (has && it->second == v) return true;
      return false;
    };
    switch (r.op) {
      case Requirement::Op::kEquals:
      case Requirement::Op::kIn:
        if (!in_values()) return false;
        break;
      case Requirement::Op::kNotEquals:
      case Requirement::Op::kNotIn:
        if (in_values()) return false;
        break;
      case Requirement::Op::kExists:
        if (!has) return false;
        break;
      case Requirement::Op::kDoesNotExist:
        if (has) return false;
        break;
      case Requirement::Op::kGreaterThan:
      case Requirement::Op::kLessThan: {
        if (!has) return false;
        long long have = 0, want = 0;
        const std::string& s = it->second;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), have);
        // A label that is not a whole integer, or is too big for long long, does not match. The
        // comparison is numeric: "10" satisfies n>3, though as text it sorts before "3".
        if (ec != std::errc() || p != s.data() + s.size()) return false;
        // The result goes unchecked because ParseRequirement stored exactly one valid integer.
        std::from_chars(r.values[0].data(), r.values[0].data() + r.values[0].size(), want);
        if (r.op == Requirement::Op::kGreaterThan ? !(have > want) : !(have < want)) return false;
        break;
      }
    }
  }
  return true;
}

Result<FieldSelector> FieldSelector::Parse(std::string_view text) {
  FieldSelector sel;
  size_t pos = 0;
  // A `pos` equal to the size still starts a term: after a trailing comma that term is empty and
  // is refused below. Empty text skips the loop and matches everything.
  while (pos <= text.size() && !text.empty()) {
    size_t comma = text.find(',', pos);
    std::string_view term = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    Term t;
    size_t op_at;
    // The order matters: a search for '=' first would cut "metadata.name!=x" into field
    // "metadata.name!" and value "x". Nothing is trimmed, so spaces become part of the field or
    // value.
    if ((op_at = term.find("!=")) != std::string_view::npos) {
      t.equal = false;
      t.field = std::string(term.substr(0, op_at));
      t.value = std::string(term.substr(op_at + 2));
    } else if ((op_at = term.find("==")) != std::string_view::npos) {
      t.field = std::string(term.substr(0, op_at));
      t.value = std::string(term.substr(op_at + 2));
    } else if ((op_at = term.find('=')) != std::string_view::npos) {
      t.field = std::string(term.substr(0, op_at));
      t.value = std::string(term.substr(op_at + 1));
    } else {
      return Fail(fmt::format("invalid selector: '{}'; can't understand '{}'", text, term));
    }
    // Matches relies on this: whatever is not metadata.name it takes for the namespace.
    if (t.field != "metadata.name" && t.field != "metadata.namespace")
      return Fail(fmt::format("field label not supported: {}", t.field));
    sel.terms_.push_back(std::move(t));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return sel;
}

bool FieldSelector::Matches(const std::string& name, const std::string& ns) const {
  for (const auto& t : terms_) {
    const std::string& have = t.field == "metadata.name" ? name : ns;
    if ((have == t.value) != t.equal) return false;
  }
  return true;
}

}  // namespace qo::apiserver
