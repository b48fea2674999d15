// Words for a POSIX shell: text that a printed or generated command line
// carries must reach the program exactly as given.
#pragma once

#include <string>
#include <string_view>

namespace qo::proc {

// `s` in single quotes, each "'" written as '\'' : nothing in it is
// interpreted.
std::string ShellQuote(std::string_view s);

// `s` as it is when it holds only characters no shell interprets (letters,
// digits and "@%+=:,./_-"), is not empty and does not start with "=" (zsh
// expands "=ls" to a path), else ShellQuote(s).
std::string ShellWord(std::string_view s);

// A word for fish, whose single quotes take "\\" and "\\'" as escapes: `s`
// as it is when ShellWord keeps it and it holds no "%" (fish expands
// "%self"), else in single quotes with each "\\" and "'" escaped by a
// backslash.
std::string FishWord(std::string_view s);

}  // namespace qo::proc
