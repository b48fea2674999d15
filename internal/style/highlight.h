// A small syntax highlighter for code blocks: splits source lines into tokens
// of the kinds the code-block colours are given for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qo::style {

enum class TokenKind {
  kText,
  kError,
  kComment,
  kCommentPreproc,
  kKeyword,
  kKeywordReserved,
  kKeywordNamespace,
  kKeywordType,
  kOperator,
  kPunctuation,
  kName,
  kNameBuiltin,
  kNameTag,
  kNameAttribute,
  kNameClass,
  kNameConstant,
  kNameDecorator,
  kNameFunction,
  kNumber,
  kString,
  kStringEscape,
  kDeleted,
  kInserted,
  kEmph,
  kStrong,
  kSubheading,
  kCount,
};

struct Token {
  TokenKind kind;
  std::string text;
  friend bool operator==(const Token&, const Token&) = default;
};

// Tokenizes a code block line by line for the language named by a fence's
// info string ("go", "yaml", "json", "bash", "diff", ...; unknown or empty:
// one text token per line). The result has one token list per line of
// `code`; concatenating a line's tokens gives the line back.
std::vector<std::vector<Token>> Highlight(std::string_view language, std::string_view code);

}  // namespace qo::style
