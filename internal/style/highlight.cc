/*
 * Splits source text into lines and gives each line to a small hand-written lexer that sorts it
 * into tokens without parsing the language. Highlight picks the lexer from the fence's info string
 * and hands it each line with a fresh token list. The Go and YAML lexers also get a shared State,
 * which carries open comments, raw strings and block scalars to the next line, so lines must be
 * lexed in order. Characters that fit no rule still become tokens, because the tokens of a line
 * must add up to that line.
 */
#include "internal/style/highlight.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace qo::style {
namespace {

enum class Lang { kText, kShell, kYaml, kJson, kGo, kDiff };

// Takes the first word of the info string in lower case and matches it against the known aliases:
// "YAML {x}" gives "yaml" and so kYaml. An empty string or an unlisted name falls through to
// kText.
Lang LangOf(std::string_view info) {
  std::string name;
  for (char c : info) {
    if (c == ' ' || c == '\t' || c == '{' || c == ',') break;
    name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (name == "bash" || name == "sh" || name == "shell" || name == "zsh" || name == "console" ||
      name == "shell-session" || name == "shellsession") {
    return Lang::kShell;
  }
  if (name == "yaml" || name == "yml") return Lang::kYaml;
  if (name == "json" || name == "jsonc") return Lang::kJson;
  if (name == "go" || name == "golang") return Lang::kGo;
  if (name == "diff" || name == "patch") return Lang::kDiff;
  return Lang::kText;
}

template <size_t N>
bool OneOf(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Bytes from 0x80 up count as letters, so the bytes of a UTF-8 character such as "é" stay together
// in one word instead of being cut into separate tokens. The casts keep negative char values away
// from isalpha.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool IsIdent(char c) { return IsIdentStart(c) || std::isdigit(static_cast<unsigned char>(c)); }
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Appends a token, merging it into the previous one of the same kind.
void Add(std::vector<Token>& out, TokenKind kind, std::string_view text) {
  if (text.empty()) return;
  if (!out.empty() && out.back().kind == kind) {
    out.back().text.append(text);
  } else {
    out.push_back(Token{kind, std::string(text)});
  }
}

// A number at line[i]: decimal, hex, with fraction and exponent.
size_t NumberEnd(std::string_view line, size_t i) {
  size_t j = i;
  if (line.substr(j, 2) == "0x" || line.substr(j, 2) == "0X") {
    j += 2;
    while (j < line.size() && (std::isxdigit(static_cast<unsigned char>(line[j])) || line[j] == '_')) ++j;
    return j;
  }
  while (j < line.size() && (IsDigit(line[j]) || line[j] == '_')) ++j;
  // The dot belongs to the number only when a digit follows, so in "1.x" or "1..3" the number ends
  // after the "1".
  if (j + 1 < line.size() && line[j] == '.' && IsDigit(line[j + 1])) {
    ++j;
    while (j < line.size() && IsDigit(line[j])) ++j;
  }
  if (j < line.size() && (line[j] == 'e' || line[j] == 'E')) {
    // k looks ahead while j stays put, so an "e" without digits is left out: "2e" ends at 1,
    // "2e+5" at 4.
    size_t k = j + 1;
    if (k < line.size() && (line[k] == '+' || line[k] == '-')) ++k;
    if (k < line.size() && IsDigit(line[k])) {
      j = k;
      while (j < line.size() && IsDigit(line[j])) ++j;
    }
  }
  return j;
}

// A quoted string starting at line[i] (the quote); backslash escapes become
// string-escape tokens when `escapes` is set. Returns the end (past the
// closing quote, or the line's end when unclosed).
size_t QuotedString(std::string_view line, size_t i, bool escapes, std::vector<Token>& out) {
  // Text between escapes goes out in runs: `run` marks where the unsent part begins, and the
  // quotes belong to the first and last run. The source "a\nb" with its quotes gives three tokens:
  // the quote with a, the escape, and b with the quote.
  char q = line[i];
  size_t j = i + 1;
  size_t run = i;
  while (j < line.size() && line[j] != q) {
    // Taking the escape as a unit keeps an escaped quote from ending the string. A backslash that
    // is the last character of the line stays ordinary string text.
    if (escapes && line[j] == '\\' && j + 1 < line.size()) {
      Add(out, TokenKind::kString, line.substr(run, j - run));
      size_t len = 2;
      if (line[j + 1] == 'u') len = 6;
      if (line[j + 1] == 'x') len = 4;
      len = std::min(len, line.size() - j);
      out.push_back(Token{TokenKind::kStringEscape, std::string(line.substr(j, len))});
      j += len;
      run = j;
      continue;
    }
    ++j;
  }
  if (j < line.size()) ++j;
  Add(out, TokenKind::kString, line.substr(run, j - run));
  return j;
}

// Highlight creates one for each code block. At most one of the two Go flags is set at a time, as
// LexGo deals with an open construct before it looks for a new one.
struct State {
  bool go_block_comment = false;
  bool go_raw_string = false;
  int yaml_block_indent = -1;  // indentation of the key owning a block scalar
};

// Goes through the line once, testing blanks, comments, quotes and expansions before words. Each
// branch moves i forward by at least one character, so the loop ends on any input.
void LexShell(std::string_view line, std::vector<Token>& out) {
  static constexpr std::array<std::string_view, 20> kKeywords = {
      "if", "then", "else", "elif", "fi", "for", "do", "done", "case", "esac", "while", "until",
      "function", "in", "return", "select", "time", "break", "continue", "local"};
  static constexpr std::array<std::string_view, 20> kBuiltins = {
      "echo", "cd", "export", "set", "unset", "alias", "source", "read", "printf", "test",
      "eval", "exec", "exit", "shift", "trap", "type", "wait", "pwd", "declare", "kill"};
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      size_t j = i;
      while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
      Add(out, TokenKind::kText, line.substr(i, j - i));
      i = j;
    } else if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      Add(out, TokenKind::kComment, line.substr(i));
      return;
    } else if (c == '\'') {
      i = QuotedString(line, i, false, out);
    } else if (c == '"') {
      i = QuotedString(line, i, true, out);
    } else if (c == '\\') {
      size_t len = std::min<size_t>(2, line.size() - i);
      Add(out, TokenKind::kStringEscape, line.substr(i, len));
      i += len;
    } else if (c == '$') {
      size_t j = i + 1;
      if (j < line.size() && line[j] == '{') {
        size_t close = line.find('}', j);
        j = close == std::string_view::npos ? line.size() : close + 1;
      } else if (j < line.size() && line[j] == '(') {
        // Emits just "$(" and carries on, so the command inside is lexed like any other and its
        // ")" becomes an operator. In "$((1+2))" the second "(" is an operator too, and Add joins
        // the two.
        Add(out, TokenKind::kOperator, line.substr(i, 2));
        i += 2;
        continue;
      } else {
        while (j < line.size() && (IsIdent(line[j]) || (j == i + 1 && (line[j] == '?' || line[j] == '@' || line[j] == '#')))) ++j;
      }
      Add(out, TokenKind::kName, line.substr(i, j - i));
      i = j;
    } else if (std::string_view("|&;<>()[]{}=").find(c) != std::string_view::npos) {
      Add(out, TokenKind::kOperator, line.substr(i, 1));
      ++i;
    } else {
      // The word runs to the next character that an earlier branch handles. The two sets have to
      // agree: a stop character that no branch takes would leave j at i, and the loop would not
      // move.
      size_t j = i;
      while (j < line.size() && std::string_view(" \t'\"$|&;<>()[]{}=\\").find(line[j]) == std::string_view::npos) ++j;
      std::string_view word = line.substr(i, j - i);
      bool number = std::all_of(word.begin(), word.end(), [](char ch) { return IsDigit(ch); });
      TokenKind kind = number ? TokenKind::kNumber
                       : OneOf(word, kKeywords) ? TokenKind::kKeyword
                       : OneOf(word, kBuiltins) ? TokenKind::kNameBuiltin
                                                : TokenKind::kText;
      Add(out, kind, word);
      i = j;
    }
  }
}

// A YAML scalar value (after a key or a dash, or in a flow collection).
void YamlValue(std::string_view v, std::vector<Token>& out) {
  size_t i = 0;
  while (i < v.size()) {
    char c = v[i];
    if (c == ' ' || c == '\t') {
      size_t j = i;
      while (j < v.size() && (v[j] == ' ' || v[j] == '\t')) ++j;
      Add(out, TokenKind::kText, v.substr(i, j - i));
      i = j;
    } else if (c == '#' && (i == 0 || v[i - 1] == ' ')) {
      Add(out, TokenKind::kComment, v.substr(i));
      return;
    } else if (c == '"') {
      i = QuotedString(v, i, true, out);
    } else if (c == '\'') {
      i = QuotedString(v, i, false, out);
    } else if (std::string_view("{}[],").find(c) != std::string_view::npos) {
      Add(out, TokenKind::kPunctuation, v.substr(i, 1));
      ++i;
    } else if (c == '&' || c == '*') {
      size_t j = i + 1;
      while (j < v.size() && v[j] != ' ' && v[j] != ',' && v[j] != ']' && v[j] != '}') ++j;
      Add(out, TokenKind::kName, v.substr(i, j - i));
      i = j;
    } else if (c == '!') {
      size_t j = i + 1;
      while (j < v.size() && v[j] != ' ') ++j;
      Add(out, TokenKind::kKeywordType, v.substr(i, j - i));
      i = j;
    } else {
      // A plain scalar up to a comment, or a flow indicator.
      size_t j = i;
      while (j < v.size() && !(v[j] == '#' && j > 0 && v[j - 1] == ' ') &&
             std::string_view(",]}").find(v[j]) == std::string_view::npos) {
        ++j;
      }
      std::string_view word = v.substr(i, j - i);
      // Blanks before a comment or comma are cut off for the comparison and then added back as
      // text, so "true  # c" still matches "true" and no character gets lost.
      size_t end = word.find_last_not_of(' ');
      std::string_view trimmed = end == std::string_view::npos ? word : word.substr(0, end + 1);
      static constexpr std::array<std::string_view, 12> kConstants = {
          "true", "false", "True", "False", "TRUE", "FALSE", "null", "Null", "NULL", "~", "yes", "no"};
      // The whole scalar must be a number, which is why NumberEnd has to reach its end: "3" and
      // "-0.5" pass, while "1.2.3" stops after "1.2" and stays text.
      bool number = !trimmed.empty() && (IsDigit(trimmed[0]) || ((trimmed[0] == '-' || trimmed[0] == '.') && trimmed.size() > 1 && IsDigit(trimmed[1]))) &&
                    NumberEnd(trimmed, trimmed[0] == '-' ? 1 : 0) == trimmed.size();
      TokenKind kind = OneOf(trimmed, kConstants) ? TokenKind::kKeyword : number ? TokenKind::kNumber : TokenKind::kText;
      Add(out, kind, trimmed);
      Add(out, TokenKind::kText, word.substr(trimmed.size()));
      i = j;
    }
  }
}

// Tries the cases in a fixed order: block scalar text, blank line, document marker, comment, and
// then list dashes, key and value.
void LexYaml(std::string_view line, State& st, std::vector<Token>& out) {
  size_t indent = line.find_first_not_of(' ');
  // While this is 0 or more, blank lines and lines indented deeper than the key belong to the
  // block scalar. After "script: |" at column 0, the line "  echo hi" is string text; "next: 1"
  // resets the state and is lexed as usual.
  if (st.yaml_block_indent >= 0) {
    if (indent == std::string_view::npos || static_cast<int>(indent) > st.yaml_block_indent) {
      Add(out, TokenKind::kString, line);
      return;
    }
    st.yaml_block_indent = -1;
  }
  if (indent == std::string_view::npos) {
    Add(out, TokenKind::kText, line);
    return;
  }
  Add(out, TokenKind::kText, line.substr(0, indent));
  std::string_view rest = line.substr(indent);
  if (rest == "---" || rest == "..." || rest.starts_with("--- ")) {
    Add(out, TokenKind::kPunctuation, rest.substr(0, 3));
    YamlValue(rest.substr(3), out);
    return;
  }
  if (rest[0] == '#') {
    Add(out, TokenKind::kComment, rest);
    return;
  }
  size_t key_indent = indent;
  while (rest.starts_with("- ") || rest == "-") {
    Add(out, TokenKind::kPunctuation, "-");
    size_t sp = rest.find_first_not_of(' ', 1);
    Add(out, TokenKind::kText, rest.substr(1, sp == std::string_view::npos ? std::string_view::npos : sp - 1));
    // Counts the dash and its blanks into the key's column: in "- run: |" the key sits at 2, so
    // block text has to be indented by 3 or more.
    key_indent += sp == std::string_view::npos ? rest.size() : sp;
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
  }
  if (rest.empty()) return;
  // A key: a quoted or plain scalar followed by ": " or ":" at the end.
  size_t colon = std::string_view::npos;
  if (rest[0] == '"' || rest[0] == '\'') {
    size_t close = rest.find(rest[0], 1);
    if (close != std::string_view::npos && close + 1 < rest.size() + 1 && rest.substr(close + 1).starts_with(":")) colon = close + 1;
  } else if (rest[0] != '{' && rest[0] != '[') {
    // The colon needs a space or the line's end behind it, so the one in "12:30" does not split
    // the value. A "#" after a space ends the search, as a colon inside a comment makes no key.
    for (size_t k = 0; k < rest.size(); ++k) {
      if (rest[k] == '#' && k > 0 && rest[k - 1] == ' ') break;
      if (rest[k] == ':' && (k + 1 == rest.size() || rest[k + 1] == ' ')) {
        colon = k;
        break;
      }
    }
  }
  std::string_view value = rest;
  if (colon != std::string_view::npos) {
    Add(out, TokenKind::kNameTag, rest.substr(0, colon));
    Add(out, TokenKind::kPunctuation, ":");
    value = rest.substr(colon + 1);
  }
  // A "|" or ">" in front opens a block scalar. Its header runs to the next space, as in "|-", and
  // what follows goes to YamlValue, which finds a comment there.
  size_t vstart = value.find_first_not_of(' ');
  if (vstart != std::string_view::npos && (value[vstart] == '|' || value[vstart] == '>')) {
    Add(out, TokenKind::kText, value.substr(0, vstart));
    size_t end = value.find(' ', vstart);
    Add(out, TokenKind::kPunctuation, value.substr(vstart, end == std::string_view::npos ? std::string_view::npos : end - vstart));
    if (end != std::string_view::npos) YamlValue(value.substr(end), out);
    st.yaml_block_indent = static_cast<int>(key_indent);
    return;
  }
  YamlValue(value, out);
}

void LexJson(std::string_view line, std::vector<Token>& out) {
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == '"') {
      // Collected aside first, since whether the string is a key shows only behind its closing
      // quote. With a ":" next, its string parts become tags while the escapes keep their kind.
      std::vector<Token> str;
      size_t j = QuotedString(line, i, true, str);
      size_t k = line.find_first_not_of(" \t", j);
      bool key = k != std::string_view::npos && line[k] == ':';
      for (auto& t : str) Add(out, key && t.kind == TokenKind::kString ? TokenKind::kNameTag : t.kind, t.text);
      i = j;
    } else if (IsDigit(c) || (c == '-' && i + 1 < line.size() && IsDigit(line[i + 1]))) {
      size_t j = NumberEnd(line, c == '-' ? i + 1 : i);
      Add(out, TokenKind::kNumber, line.substr(i, j - i));
      i = j;
    } else if (IsIdentStart(c)) {
      size_t j = i;
      while (j < line.size() && IsIdent(line[j])) ++j;
      std::string_view word = line.substr(i, j - i);
      Add(out, word == "true" || word == "false" || word == "null" ? TokenKind::kKeyword : TokenKind::kError, word);
      i = j;
    } else if (std::string_view("{}[],:").find(c) != std::string_view::npos) {
      Add(out, TokenKind::kPunctuation, line.substr(i, 1));
      ++i;
    } else {
      Add(out, c == ' ' || c == '\t' ? TokenKind::kText : TokenKind::kError, line.substr(i, 1));
      ++i;
    }
  }
}

// An open comment or raw string is handled first in each round, so "//" or a quote inside it has
// no effect. Opening one just sets the flag; the following rounds look for its end, on this line
// or a later one.
void LexGo(std::string_view line, State& st, std::vector<Token>& out) {
  static constexpr std::array<std::string_view, 22> kKeywords = {
      "break", "case", "chan", "const", "continue", "default", "defer", "else", "fallthrough", "for", "func",
      "go", "goto", "if", "interface", "map", "range", "return", "select", "struct", "switch", "var"};
  static constexpr std::array<std::string_view, 20> kTypes = {
      "bool", "byte", "complex64", "complex128", "error", "float32", "float64", "int", "int8", "int16",
      "int32", "int64", "rune", "string", "uint", "uint8", "uint16", "uint32", "uint64", "uintptr"};
  static constexpr std::array<std::string_view, 15> kBuiltins = {
      "append", "cap", "close", "complex", "copy", "delete", "imag", "len", "make", "new", "panic", "print",
      "println", "real", "recover"};
  static constexpr std::array<std::string_view, 4> kConstants = {"true", "false", "nil", "iota"};
  size_t i = 0;
  while (i < line.size()) {
    if (st.go_block_comment) {
      size_t end = line.find("*/", i);
      size_t j = end == std::string_view::npos ? line.size() : end + 2;
      Add(out, TokenKind::kComment, line.substr(i, j - i));
      if (end != std::string_view::npos) st.go_block_comment = false;
      i = j;
      continue;
    }
    if (st.go_raw_string) {
      size_t end = line.find('`', i);
      size_t j = end == std::string_view::npos ? line.size() : end + 1;
      Add(out, TokenKind::kString, line.substr(i, j - i));
      if (end != std::string_view::npos) st.go_raw_string = false;
      i = j;
      continue;
    }
    char c = line[i];
    if (line.substr(i, 2) == "//") {
      Add(out, TokenKind::kComment, line.substr(i));
      return;
    }
    if (line.substr(i, 2) == "/*") {
      st.go_block_comment = true;
      Add(out, TokenKind::kComment, "/*");
      i += 2;
    } else if (c == '`') {
      st.go_raw_string = true;
      Add(out, TokenKind::kString, "`");
      ++i;
    } else if (c == '"' || c == '\'') {
      i = QuotedString(line, i, true, out);
    } else if (IsDigit(c)) {
      size_t j = NumberEnd(line, i);
      Add(out, TokenKind::kNumber, line.substr(i, j - i));
      i = j;
    } else if (IsIdentStart(c)) {
      size_t j = i;
      while (j < line.size() && IsIdent(line[j])) ++j;
      std::string_view word = line.substr(i, j - i);
      bool call = j < line.size() && line[j] == '(';
      // The order decides: types are tested before calls, so "string(b)" keeps the type kind and
      // does not become a function.
      TokenKind kind = word == "package" || word == "import" ? TokenKind::kKeywordNamespace
                       : word == "type"                      ? TokenKind::kKeywordType
                       : OneOf(word, kKeywords)              ? TokenKind::kKeyword
                       : OneOf(word, kTypes)                 ? TokenKind::kKeywordType
                       : OneOf(word, kConstants)             ? TokenKind::kKeyword
                       : OneOf(word, kBuiltins) && call      ? TokenKind::kNameBuiltin
                       : call                                ? TokenKind::kNameFunction
                                                             : TokenKind::kName;
      Add(out, kind, word);
      i = j;
    } else if (std::string_view("+-*/%&|^<>=!:").find(c) != std::string_view::npos) {
      // Goes one character at a time, but Add merges neighbours, so ":=" comes out as a single
      // operator token.
      Add(out, TokenKind::kOperator, line.substr(i, 1));
      ++i;
    } else if (std::string_view("()[]{}.,;").find(c) != std::string_view::npos) {
      Add(out, TokenKind::kPunctuation, line.substr(i, 1));
      ++i;
    } else {
      Add(out, TokenKind::kText, line.substr(i, 1));
      ++i;
    }
  }
}

void LexDiff(std::string_view line, std::vector<Token>& out) {
  TokenKind kind = TokenKind::kText;
  // The three-character file headers must be tested before the single "+" and "-", with which they
  // also start.
  if (line.starts_with("+++") || line.starts_with("---")) {
    kind = TokenKind::kStrong;
  } else if (line.starts_with("@@")) {
    kind = TokenKind::kSubheading;
  } else if (line.starts_with("+")) {
    kind = TokenKind::kInserted;
  } else if (line.starts_with("-")) {
    kind = TokenKind::kDeleted;
  }
  Add(out, kind, line);
}

}  // namespace

std::vector<std::vector<Token>> Highlight(std::string_view language, std::string_view code) {
  Lang lang = LangOf(language);
  State st;
  std::vector<std::vector<Token>> lines;
  size_t start = 0;
  // Drops a single final newline, so "a\n" is one line and not two. Empty code still gives one
  // line, with no tokens in it.
  if (code.ends_with('\n')) code.remove_suffix(1);
  while (true) {
    size_t nl = code.find('\n', start);
    std::string_view line = code.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::vector<Token> tokens;
    switch (lang) {
      case Lang::kShell: LexShell(line, tokens); break;
      case Lang::kYaml: LexYaml(line, st, tokens); break;
      case Lang::kJson: LexJson(line, tokens); break;
      case Lang::kGo: LexGo(line, st, tokens); break;
      case Lang::kDiff: LexDiff(line, tokens); break;
      case Lang::kText: Add(tokens, TokenKind::kText, line); break;
    }
    lines.push_back(std::move(tokens));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace qo::style
