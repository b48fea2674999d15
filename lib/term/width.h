// Display width of text on a terminal, and truncation and wrapping by it.
//
// Widths follow the terminal convention: East Asian wide and full-width
// characters and emoji take two columns, combining marks, joiners and
// variation selectors none, and a grapheme cluster counts as its first
// character (two columns when an emoji presentation selector U+FE0F follows a
// narrow one, and for a pair of regional indicators, a flag). ANSI escape
// sequences (CSI, OSC and two-byte escapes) take no columns and are kept
// intact by Truncate and Wrap. Invalid UTF-8 bytes count one column each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qo::term {

// Columns taken by one code point alone (0 for control and combining
// characters, 2 for wide ones).
int RuneWidth(char32_t c);

// Columns taken by `text` on one line. Newlines and other control characters
// count zero.
int DisplayWidth(std::string_view text);

// `text` without its ANSI escape sequences.
std::string StripAnsi(std::string_view text);

// `text` cut to at most `width` columns; when it had to be cut, `tail` is put at
// the end within the width (so the result is at most `width` columns wide). A
// wide character is never split. Escape sequences are kept, and a reset
// ("\x1b[0m") is added after the tail when the cut text contained any.
std::string Truncate(std::string_view text, int width, std::string_view tail = "…");

// `text` padded with spaces on the right to `width` columns (unchanged when it
// is already as wide or wider).
std::string PadRight(std::string_view text, int width);

// Word-wraps one paragraph to lines of at most `width` columns: words are
// separated by runs of spaces (collapsed to one at line breaks), a word wider
// than the width is broken at grapheme boundaries. Existing newlines start new
// lines. `width` <= 0 leaves each line whole. Trailing spaces are removed.
std::vector<std::string> WrapLines(std::string_view text, int width);

// WrapLines joined with "\n".
std::string Wrap(std::string_view text, int width);

}  // namespace qo::term
