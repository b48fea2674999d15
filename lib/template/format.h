// Go's fmt and strconv behaviour over template values: what `print`,
// `printf`, `println` and the printing of action results produce.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/template/value.h"

namespace qo::lib_template {

// fmt.Sprint: operands in their default format, with a space between two
// operands when neither is a string.
std::string Sprint(std::span<const Value> args);
// fmt.Sprintln: operands separated by spaces, then a newline.
std::string Sprintln(std::span<const Value> args);
// fmt.Sprintf with Go's verbs, flags, width, precision and argument indexes,
// and Go's in-band error forms ("%!d(string=x)", "%!v(MISSING)", ...).
std::string Sprintf(std::string_view format, std::span<const Value> args);

// strconv.Quote / QuoteToASCII.
std::string Quote(std::string_view s, bool ascii_only = false);
// strconv.QuoteRune / QuoteRuneToASCII.
std::string QuoteRune(char32_t r, bool ascii_only = false);
// strconv.Unquote for "...", `...` and '...'; nothing for invalid syntax.
std::optional<std::string> Unquote(std::string_view s);
// unicode.IsPrint.
bool IsPrint(char32_t r);
// unicode.IsLetter / unicode.IsDigit.
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);

// Decodes one UTF-8 rune at the front of `s` (Go's utf8.DecodeRuneInString):
// U+FFFD with width 1 for an invalid byte, width 0 at the end.
std::pair<char32_t, int> DecodeRune(std::string_view s);
// Appends the UTF-8 form of `r` (U+FFFD for an invalid rune).
void AppendRune(std::string& out, char32_t r);

// strconv.FormatFloat of a float64 (gofmt::FormatFloat); a precision of -1
// selects the shortest text that reads back exactly.
std::string FormatFloat(double f, char fmt, int prec);

}  // namespace qo::lib_template
