// Regular expressions in Go's RE2 syntax, over RE2 itself.
#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/chart/funcs.h"
#include "lib/json/utf8.h"

namespace qo::chart::funcs {

namespace {

// Go's regexp replacement template ($1, ${name}) in RE2's form (\1).
std::string GoReplacement(std::string_view repl, const RE2& re) {
  std::string out;
  // RE2 can refer to groups in a replacement by number only, so a named group has to be turned
  // into its index through this map.
  const auto& names = re.NamedCapturingGroups();
  for (size_t i = 0; i < repl.size(); ++i) {
    char c = repl[i];
    if (c == '\\') {
      // A backslash starts a group reference in RE2's replacement text, so a literal one is
      // doubled.
      out += "\\\\";
      continue;
    }
    if (c != '$') {
      out += c;
      continue;
    }
    // "$$" stands for one plain dollar sign, and the extra step of i keeps the second dollar from
    // starting a reference.
    if (i + 1 < repl.size() && repl[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    // Without braces the longest run of letters, digits and underscores is the name. "$1W"
    // therefore asks for a group called 1W and adds nothing when there is none, while "${1}W" is
    // group 1 followed by W.
    std::string name;
    size_t j = i + 1;
    if (j < repl.size() && repl[j] == '{') {
      size_t close = repl.find('}', j);
      // With no closing brace the dollar is kept as text, and the loop goes on to copy the brace
      // and what follows it as ordinary characters.
      if (close == std::string_view::npos) {
        out += c;
        continue;
      }
      name = std::string(repl.substr(j + 1, close - j - 1));
      j = close + 1;
    } else {
      while (j < repl.size() && (std::isalnum(static_cast<unsigned char>(repl[j])) || repl[j] == '_')) name += repl[j++];
    }
    // Nothing usable follows the dollar, as in "$-" or "${}", so it stays in the output as a plain
    // character.
    if (name.empty()) {
      out += c;
      continue;
    }
    // j is one past the reference and the loop adds one itself. For "${1}W" the brace closes at 3,
    // j is 4 and i becomes 3, so the next character read is W.
    i = j - 1;
    if (std::all_of(name.begin(), name.end(), ::isdigit)) {
      int n = std::stoi(name);
      if (n <= re.NumberOfCapturingGroups()) out += "\\" + std::to_string(n);
    } else if (auto it = names.find(name); it != names.end()) {
      out += "\\" + std::to_string(it->second);
    }
  }
  return out;
}

// Go's texts for RE2's parse errors.
std::string_view GoErrorText(RE2::ErrorCode code) {
  // These texts end up in messages that the tests compare with helm's word for word, so their
  // wording is part of the behaviour.
  switch (code) {
    case RE2::ErrorBadEscape: return "invalid escape sequence";
    case RE2::ErrorBadCharClass: return "invalid character class";
    case RE2::ErrorBadCharRange: return "invalid character class range";
    case RE2::ErrorMissingBracket: return "missing closing ]";
    case RE2::ErrorMissingParen: return "missing closing )";
    case RE2::ErrorUnexpectedParen: return "unexpected )";
    case RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize: return "invalid repeat count";
    case RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8: return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture: return "invalid named capture";
    case RE2::ErrorPatternTooLarge: return "expression too large";
    default: return "regexp/syntax: internal error";
  }
}

// The compiled pattern; else Go's regexp.Compile error, or with `must_form`
// false the panic of regexp.MustCompile.
Result<std::unique_ptr<RE2>> Compile(const std::string& pattern, bool must_form = true) {
  RE2::Options o;
  // RE2 would otherwise write a bad pattern to its log as well; here the error travels in the
  // Result alone.
  o.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, o);
  if (!re->ok()) {
    // RE2 names the offending piece of the pattern where it can; if it gives none, the whole
    // pattern is quoted.
    std::string err = fmt::format("error parsing regexp: {}: `{}`", GoErrorText(re->error_code()),
                                  re->error_arg().empty() ? pattern : re->error_arg());
    // The inner message is complete on its own and gets wrapped. Pattern "(" gives "error parsing
    // regexp: missing closing ): `(`", and this form puts "regexp: Compile(`(`): " in front of it.
    if (!must_form) err = fmt::format("regexp: Compile(`{}`): {}", pattern, err);
    return Fail(err);
  }
  return re;
}

// Go's FindAllStringIndex: successive non-overlapping matches, an empty
// match right after a match skipped; at most n when n >= 0.
std::vector<std::pair<size_t, size_t>> FindAllIndex(const RE2& re, std::string_view s, int64_t n) {
  std::vector<std::pair<size_t, size_t>> out;
  re2::StringPiece input(s.data(), s.size());
  re2::StringPiece m;
  size_t pos = 0;
  // Starting at -1 lets an empty match at position 0 through, since no earlier match can have
  // ended there.
  int64_t prev_end = -1;
  while ((n < 0 || static_cast<int64_t>(out.size()) < n) && pos <= s.size()) {
    // The whole input is passed with a start position, not a cut-off tail, so that ^ and \b are
    // still judged by the text before pos.
    if (!re.Match(input, pos, s.size(), RE2::UNANCHORED, &m, 1)) break;
    size_t start = static_cast<size_t>(m.data() - s.data()), end = start + m.size();
    bool accept = true;
    // A match cannot start before pos, so one that ends at pos is empty. "x*" on "axb" finds an
    // empty match at 0, then "x" from 1 to 2, then an empty one at 2 that is dropped because the
    // last match ended there, then an empty one at 3.
    if (end == pos) {
      if (static_cast<int64_t>(start) == prev_end) accept = false;
      // An empty match would be found again without end, so pos moves on by one whole UTF-8
      // character. At the end of the text it moves by 1, which takes pos past s.size() and ends
      // the loop.
      pos += pos < s.size() ? json::DecodeRune(s.substr(pos)).size : 1;
    } else {
      pos = end;
    }
    prev_end = static_cast<int64_t>(end);
    if (accept) out.emplace_back(start, end);
  }
  return out;
}

std::vector<std::string> FindAll(const RE2& re, std::string_view s, int64_t n) {
  std::vector<std::string> out;
  for (const auto& [b, e] : FindAllIndex(re, s, n)) out.emplace_back(s.substr(b, e - b));
  return out;
}

// Go's Regexp.Split.
std::vector<std::string> Split(const RE2& re, const std::string& s, int64_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  // An empty text gives one empty piece, but not when the pattern is empty too: then the single
  // match ends at 0, nothing is added below, and the result has no pieces.
  if (!re.pattern().empty() && s.empty()) return {""};
  size_t beg = 0, end = 0;
  for (const auto& [mb, me] : FindAllIndex(re, s, n)) {
    // n limits the pieces, not the cuts, and the last piece takes the uncut rest. "," on "a,b,c"
    // with n = 2 adds "a", stops here at the second comma, and leaves "b,c" for the tail.
    if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) break;
    end = mb;
    // A match that ends at 0 is an empty one at the very start and must not produce an empty first
    // piece. The empty pattern on "abc" thus gives a, b and c.
    if (me != 0) out.push_back(s.substr(beg, end - beg));
    beg = me;
  }
  // end is where the last match used began. It equals the length only after an empty match at the
  // end of the text, where no tail is due; "," on "a," has end 1 and still adds its empty last
  // piece.
  if (end != s.size()) out.push_back(s.substr(beg));
  return out;
}

// A function of a pattern and more text arguments, registered as `name`
// (a failing compile reads as regexp.MustCompile's panic) and `must_name`
// (regexp.Compile's error).
void AddPair(FuncMap& f, const std::string& name, const std::string& must_name, std::vector<Param> params,
             std::function<Result<Value>(const RE2&, Args)> fn) {
  // One pass registers each of the two names, and the flag goes on to Compile, where it picks the
  // error form. fn and must are captured by value because the stored function outlives this call.
  for (bool must : {false, true}) {
    f[must ? must_name : name] = Function::Typed(params, false, [fn, must](Args a) -> Result<Value> {
      auto re = QO_TRY(Compile(a[0].AsString(), must));
      // The compiled pattern is freed when this call returns, so fn must hand back a value that
      // does not point into it.
      return fn(*re, a);
    });
  }
}

}  // namespace

void AddRegex(FuncMap& f) {
  const std::vector<Param> kTwo = {Param::kString, Param::kString};
  const std::vector<Param> kThreeInt = {Param::kString, Param::kString, Param::kInt};
  const std::vector<Param> kThree = {Param::kString, Param::kString, Param::kString};
  // The regexMatch entry made here is replaced by the assignment that follows, so the order of the
  // two matters; mustRegexMatch keeps the entry from the pair and reports a bad pattern.
  AddPair(f, "regexMatch", "mustRegexMatch", kTwo,
          [](const RE2& re, Args a) -> Result<Value> { return Value(RE2::PartialMatch(a[1].AsString(), re)); });
  // regexMatch alone swallows a bad pattern.
  f["regexMatch"] = StrFn2([](const std::string& pattern, const std::string& s) -> Value {
    auto re = Compile(pattern);
    return Value(re && RE2::PartialMatch(s, **re));
  });
  AddPair(f, "regexFind", "mustRegexFind", kTwo, [](const RE2& re, Args a) -> Result<Value> {
    // A limit of 1 stops the search at the first match. No match and an empty match both come out
    // as an empty text.
    auto all = FindAll(re, a[1].AsString(), 1);
    return Str(all.empty() ? "" : all[0]);
  });
  AddPair(f, "regexFindAll", "mustRegexFindAll", kThreeInt, [](const RE2& re, Args a) -> Result<Value> {
    return StrList(FindAll(re, a[1].AsString(), a[2].AsInt()));
  });
  AddPair(f, "regexReplaceAll", "mustRegexReplaceAll", kThree, [](const RE2& re, Args a) -> Result<Value> {
    std::string s = a[1].AsString();
    // The replacement is translated per call because it depends on the groups of this particular
    // pattern.
    RE2::GlobalReplace(&s, re, GoReplacement(a[2].AsString(), re));
    return Str(s);
  });
  AddPair(f, "regexReplaceAllLiteral", "mustRegexReplaceAllLiteral", kThree, [](const RE2& re, Args a) -> Result<Value> {
    std::string s = a[1].AsString();
    std::string lit;
    for (char c : a[2].AsString()) {
      // Only the backslash is special to RE2 here. A dollar passes through unchanged, so "${1}" is
      // inserted as those four characters.
      if (c == '\\') lit += '\\';
      lit += c;
    }
    RE2::GlobalReplace(&s, re, lit);
    return Str(s);
  });
  AddPair(f, "regexSplit", "mustRegexSplit", kThreeInt, [](const RE2& re, Args a) -> Result<Value> {
    return StrList(Split(re, a[1].AsString(), a[2].AsInt()));
  });
  f["regexQuoteMeta"] = StrFn1([](const std::string& s) {
    std::string out;
    for (char c : s) {
      // Just the characters in this list are escaped, so "a-b" stays as it is; RE2's own QuoteMeta
      // would escape the hyphen as well.
      if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  });
}

}  // namespace qo::chart::funcs
