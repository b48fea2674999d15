// Go's string quoting and unquoting (strconv.Quote and friends), byte for
// byte: what "%q" prints and what Go source literals read back as.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace qo::gofmt {

// The error of every malformed literal and number: "invalid syntax".
const Error& ErrSyntax();
// The error of numbers beyond their type's range: "value out of range".
const Error& ErrRange();

// Whether Go counts the rune as printable: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// Go's unicode.IsLetter (categories Lu, Ll, Lt, Lm, Lo) and unicode.IsDigit
// (category Nd).
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int HexDigitValue(char c);

// A double-quoted Go string literal for `s`: \a \b \f \n \r \t \v, \\ and \"
// escaped, other non-printable runes as \xHH (below U+0020 and U+007F),
// \uHHHH or \UHHHHHHHH, and each byte of invalid UTF-8 as \xHH. Printable
// non-ASCII runes stay as they are.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);

// Like Quote, but every non-ASCII rune is escaped too.
std::string QuoteToASCII(std::string_view s);

// A single-quoted Go rune literal ('a', '\n', '\u00a0'). Invalid runes
// (surrogates, beyond U+10FFFF) print as U+FFFD.
std::string QuoteRune(char32_t r);
// Like QuoteRune, escaping every non-ASCII rune ('\u263a').
std::string QuoteRuneToASCII(char32_t r);

// The value of a Go string literal: "..." with escapes, `...` raw (carriage
// returns dropped) or '...' holding one character ('' reads as empty, as in
// Go). Anything else, including text after the closing quote, fails with
// ErrSyntax.
Result<std::string> Unquote(std::string_view s);

// Whether `s` is a back-quoted raw literal body: no back quote, no control
// characters but tab, valid UTF-8 and no byte-order mark.
bool CanBackquote(std::string_view s);

// The quoting Go's time package uses in its error texts: bytes outside
// printable ASCII as \xHH, double quote and backslash escaped.
std::string QuoteBytes(std::string_view s);

// Appends the UTF-8 encoding of `r` (U+FFFD for invalid runes).
void AppendRune(std::string& out, char32_t r);

// Decodes the rune at the start of `s` as Go does: returns U+FFFD with width
// 1 for invalid or truncated encodings, surrogates and overlong forms, and
// width 0 for empty input.
struct DecodedRune {
  char32_t rune;
  int width;
};
DecodedRune DecodeRune(std::string_view s);

// Whether `s` is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace qo::gofmt
