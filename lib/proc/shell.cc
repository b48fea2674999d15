#include "lib/proc/shell.h"

#include <algorithm>

namespace qo::proc {

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

namespace {

// A word no POSIX shell interprets: zsh expands a word that starts with "="
// to the path of the command it names.
bool IsPlain(std::string_view s) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  };
  return !s.empty() && s.front() != '=' && std::all_of(s.begin(), s.end(), plain);
}

}  // namespace

std::string ShellWord(std::string_view s) {
  if (IsPlain(s)) return std::string(s);
  return ShellQuote(s);
}

std::string FishWord(std::string_view s) {
  // fish expands "%self" to its process ID.
  if (IsPlain(s) && s.find('%') == std::string_view::npos) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace qo::proc
