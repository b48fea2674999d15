/*
 * Draws random strings for a regular expression in three stages. RE2 first checks that the pattern
 * is valid, Parser then turns it into a tree of Node, and Generate walks the tree, making a random
 * choice at each set, alternative and repetition. The tree is only an approximation, since anchors
 * become empty nodes, so RandomMatch tests each string with RE2 before returning it. Parser
 * refuses what it cannot express, which ends as an empty result.
 */
#include "internal/crd/pattern.h"

#include <re2/re2.h>

#include <memory>
#include <vector>

namespace qo::crd {

namespace {

// Caps open-ended repetition: * gives 0 to 3 copies, + gives 1 to 4, and {2,} gives 2 to 5.
constexpr int kExtraRepeats = 3;

// One node of the parsed pattern.
struct Node {
  enum Kind { kEmpty, kChars, kConcat, kAlt, kRepeat } kind = kEmpty;
  std::vector<char> chars;  // kChars: one of these
  // Parts of a kConcat, branches of a kAlt, or the single repeated node of a kRepeat.
  std::vector<std::unique_ptr<Node>> subs;
  int min = 0, max = 0;  // kRepeat
};
using NodePtr = std::unique_ptr<Node>;

std::vector<char> Printable() {
  std::vector<char> out;
  for (int c = 0x20; c < 0x7f; ++c) out.push_back(static_cast<char>(c));
  return out;
}

// The complement is taken within printable ASCII, so a negated class cannot yield control
// characters. It can be empty, which Chars treats as a failure.
std::vector<char> Complement(const std::vector<char>& set) {
  std::vector<char> out;
  for (char c : Printable()) {
    bool in = false;
    for (char s : set) in = in || s == c;
    if (!in) out.push_back(c);
  }
  return out;
}

std::vector<char> Range(char a, char b) {
  std::vector<char> out;
  // The counter is an int because a char could not pass b when b is the largest char value, and
  // the loop would not end.
  for (int c = a; c <= b; ++c) out.push_back(static_cast<char>(c));
  return out;
}

std::vector<char> Word() {
  std::vector<char> out = Range('0', '9');
  for (char c : Range('a', 'z')) out.push_back(c);
  for (char c : Range('A', 'Z')) out.push_back(c);
  // The underscore must stay last: the alnum class takes this set and drops its final element.
  out.push_back('_');
  return out;
}

// Recursive descent over the pattern, with Alt, Concat, Quantified and Atom from loosest to
// tightest binding. A parser serves one Parse call, as pos_ and ok_ are not reset, and the pattern
// text must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  NodePtr Parse() {
    NodePtr n = Alt();
    // Text left over means that parsing stopped early, for example at a closing parenthesis with
    // no opening one.
    if (!ok_ || pos_ != p_.size()) return nullptr;
    return n;
  }

 private:
  bool More() const { return pos_ < p_.size(); }
  // Has no bounds check, so More() must hold first.
  char Peek() const { return p_[pos_]; }

  NodePtr Alt() {
    auto alt = std::make_unique<Node>();
    alt->kind = Node::kAlt;
    alt->subs.push_back(Concat());
    while (ok_ && More() && Peek() == '|') {
      ++pos_;
      alt->subs.push_back(Concat());
    }
    return alt;
  }

  NodePtr Concat() {
    auto cat = std::make_unique<Node>();
    cat->kind = Node::kConcat;
    // The '|' or ')' is left unread for Alt or the enclosing group. An empty branch gives a node
    // with no parts, which generates nothing.
    while (ok_ && More() && Peek() != '|' && Peek() != ')') {
      NodePtr atom = Atom();
      if (!ok_) break;
      cat->subs.push_back(Quantified(std::move(atom)));
    }
    return cat;
  }

  NodePtr Quantified(NodePtr atom) {
    while (ok_ && More()) {
      int min = 0, max = 0;
      char c = Peek();
      if (c == '*') {
        min = 0, max = kExtraRepeats, ++pos_;
      } else if (c == '+') {
        min = 1, max = 1 + kExtraRepeats, ++pos_;
      } else if (c == '?') {
        min = 0, max = 1, ++pos_;
      } else if (c == '{' && Bounds(min, max)) {
      } else {
        break;
      }
      if (More() && Peek() == '?') ++pos_;  // lazy: same strings
      auto rep = std::make_unique<Node>();
      rep->kind = Node::kRepeat;
      rep->min = min, rep->max = max;
      rep->subs.push_back(std::move(atom));
      atom = std::move(rep);
    }
    return atom;
  }

  // {n}, {n,} or {n,m}; a brace that is not one is a literal.
  bool Bounds(int& min, int& max) {
    // Reads ahead with its own index, so a refused brace leaves pos_ unchanged and Atom later
    // takes it as a literal.
    size_t i = pos_ + 1;
    // Reading stops once the value reaches 10000, so it stays at or below 99999 and cannot
    // overflow an int.
    auto number = [&](int& out) {
      size_t start = i;
      out = 0;
      while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9' && out < 10000) out = out * 10 + (p_[i++] - '0');
      return i > start;
    };
    if (!number(min)) return false;
    max = min;
    if (i < p_.size() && p_[i] == ',') {
      ++i;
      if (!number(max)) max = min + kExtraRepeats;
    }
    if (i >= p_.size() || p_[i] != '}' || max < min || max > 1000) return false;
    pos_ = i + 1;
    return true;
  }

  NodePtr Chars(std::vector<char> set) {
    auto n = std::make_unique<Node>();
    n->kind = Node::kChars;
    n->chars = std::move(set);
    // Generate draws an index up to size minus one, which would wrap around for an empty set.
    if (n->chars.empty()) ok_ = false;
    return n;
  }

  // The set of an escape after the backslash; false for what cannot be produced.
  bool Escape(char c, std::vector<char>& set) {
    switch (c) {
      case 'd': set = Range('0', '9'); return true;
      case 'D': set = Complement(Range('0', '9')); return true;
      case 'w': set = Word(); return true;
      case 'W': set = Complement(Word()); return true;
      case 's': set = {' '}; return true;
      case 'S': set = Complement({' ', '\t', '\n', '\r', '\f', '\v'}); return true;
      case 'n': set = {'\n'}; return true;
      case 't': set = {'\t'}; return true;
      default:
        // Letters and digits not handled above, such as \b or \1, have a meaning that cannot be
        // generated. Escaped punctuation stands for itself.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
        set = {c};
        return true;
    }
  }

  // Reads a character at once, so the caller must have checked that one is left.
  NodePtr Atom() {
    char c = p_[pos_++];
    switch (c) {
      case '(': {
        if (More() && Peek() == '?') {
          // Only non-capturing and named groups.
          if (p_.substr(pos_, 2) == "?:") {
            pos_ += 2;
          } else if (p_.substr(pos_, 3) == "?P<" || p_.substr(pos_, 2) == "?<") {
            size_t end = p_.find('>', pos_);
            if (end == std::string_view::npos) return Fail();
            pos_ = end + 1;
          } else {
            return Fail();
          }
        }
        NodePtr inner = Alt();
        if (!ok_ || !More() || Peek() != ')') return Fail();
        ++pos_;
        return inner;
      }
      case '[': return Class();
      case '.': {
        // Word characters are a subset of what a dot matches, which keeps the output readable.
        std::vector<char> set = Word();
        return Chars(set);
      }
      case '^':
      // Anchors produce no text. Whether they hold is settled by the final match.
      case '$': return std::make_unique<Node>();
      case '\\': {
        if (!More()) return Fail();
        char e = p_[pos_++];
        if (e == 'A' || e == 'z') return std::make_unique<Node>();
        std::vector<char> set;
        if (!Escape(e, set)) return Fail();
        return Chars(set);
      }
      case '*':
      case '+':
      case '?':
      case ')': return Fail();
      default: return Chars({c});
    }
  }

  NodePtr Class() {
    bool negate = false;
    if (More() && Peek() == '^') negate = true, ++pos_;
    std::vector<char> set;
    // A ']' directly after the opening, or after '^', is a literal member, so []a] holds ']' and
    // 'a'.
    bool first = true;
    while (More() && (Peek() != ']' || first)) {
      first = false;
      if (p_.substr(pos_, 2) == "[:") {
        size_t end = p_.find(":]", pos_);
        if (end == std::string_view::npos) return Fail();
        std::string_view name = p_.substr(pos_ + 2, end - pos_ - 2);
        pos_ = end + 2;
        std::vector<char> add;
        if (name == "alpha") {
          add = Range('a', 'z');
          for (char x : Range('A', 'Z')) add.push_back(x);
        }
        else if (name == "digit") add = Range('0', '9');
        else if (name == "alnum") add = Word(), add.pop_back();
        else if (name == "lower") add = Range('a', 'z');
        else if (name == "upper") add = Range('A', 'Z');
        else return Fail();
        set.insert(set.end(), add.begin(), add.end());
        continue;
      }
      char lo = p_[pos_++];
      if (lo == '\\') {
        if (!More()) return Fail();
        char e = p_[pos_++];
        std::vector<char> add;
        if (!Escape(e, add)) return Fail();
        // A set such as \d cannot start a range, so it is added whole. A single character goes on
        // as a possible lower end.
        if (add.size() != 1) {
          set.insert(set.end(), add.begin(), add.end());
          continue;
        }
        lo = add[0];
      }
      char hi = lo;
      // A hyphen just before the closing bracket is a literal, as in [a-], and is read on the next
      // pass.
      if (pos_ + 1 < p_.size() && Peek() == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        hi = p_[pos_++];
        if (hi == '\\') {
          if (!More()) return Fail();
          std::vector<char> add;
          if (!Escape(p_[pos_++], add) || add.size() != 1) return Fail();
          hi = add[0];
        }
        if (hi < lo) return Fail();
      }
      for (char x : Range(lo, hi)) set.push_back(x);
    }
    if (!More()) return Fail();
    ++pos_;  // ']'
    return Chars(negate ? Complement(set) : set);
  }

  // Returns an empty node and not null, so callers can go on until they check ok_. Once cleared,
  // ok_ stays false and Parse returns null.
  NodePtr Fail() {
    ok_ = false;
    return std::make_unique<Node>();
  }

  std::string_view p_;
  size_t pos_ = 0;
  bool ok_ = true;
};

void Generate(const Node& n, std::mt19937_64& rng, std::string& out) {
  switch (n.kind) {
    case Node::kEmpty: return;
    case Node::kChars: {
      std::uniform_int_distribution<size_t> pick(0, n.chars.size() - 1);
      out.push_back(n.chars[pick(rng)]);
      return;
    }
    case Node::kConcat:
      for (const auto& s : n.subs) Generate(*s, rng, out);
      return;
    case Node::kAlt: {
      // Branches are equally likely, however many strings each of them can produce.
      std::uniform_int_distribution<size_t> pick(0, n.subs.size() - 1);
      Generate(*n.subs[pick(rng)], rng, out);
      return;
    }
    case Node::kRepeat: {
      std::uniform_int_distribution<int> count(n.min, n.max);
      // The child is generated afresh for each copy, so [a-z]{3} can give three different letters.
      for (int i = count(rng); i > 0; --i) Generate(*n.subs[0], rng, out);
      return;
    }
  }
}

}  // namespace

std::optional<std::string> RandomMatch(std::string_view pattern, std::mt19937_64& rng) {
  // The length is passed because a string_view need not end in a null character.
  RE2 re{re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet};
  if (!re.ok()) return std::nullopt;
  NodePtr tree = Parser(pattern).Parse();
  if (tree == nullptr) return std::nullopt;
  // Anchors in the middle of a pattern or classes the generator widens can
  // give a string the pattern refuses; a few draws settle that.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string s;
    Generate(*tree, rng, s);
    // A pattern such as a^b is valid but matches nothing, so all 16 attempts fail and the result
    // is empty.
    if (RE2::FullMatch(s, re)) return s;
  }
  return std::nullopt;
}

}  // namespace qo::crd
