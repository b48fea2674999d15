#include "lib/git/ignore.h"

namespace qo::git {
namespace {

// Matches a bracket expression at the start of `p` (just after '[')
// against `c`. Sets `len` to the expression's length including the closing
// ']'; returns false with len = 0 when there is no closing ']'.
bool MatchClass(std::string_view p, char c, size_t& len, bool& matched) {
  size_t i = 0;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (i < p.size() && (p[i] != ']' || first)) {
    first = false;
    char lo = p[i];
    if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
    ++i;
    char hi = lo;
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      hi = p[i + 1];
      if (hi == '\\' && i + 2 < p.size()) {
        hi = p[i + 2];
        ++i;
      }
      i += 2;
    }
    if (lo <= c && c <= hi) hit = true;
  }
  if (i >= p.size()) {
    len = 0;
    return false;
  }
  len = i + 1;
  matched = hit != negate;
  return true;
}

bool Match(std::string_view p, std::string_view t, bool at_segment_start) {
  while (!p.empty()) {
    char c = p[0];
    if (c == '*') {
      bool dbl = p.size() >= 2 && p[1] == '*';
      if (dbl && at_segment_start && (p.size() == 2 || p[2] == '/')) {
        if (p.size() == 2) return true;  // trailing "**": everything below
        std::string_view rest = p.substr(3);
        // "**/": zero or more whole folders.
        if (Match(rest, t, true)) return true;
        for (size_t i = 0; i < t.size(); ++i) {
          if (t[i] == '/' && Match(rest, t.substr(i + 1), true)) return true;
        }
        return false;
      }
      while (!p.empty() && p[0] == '*') p.remove_prefix(1);
      for (size_t i = 0; i <= t.size(); ++i) {
        if (Match(p, t.substr(i), false)) return true;
        if (i < t.size() && t[i] == '/') break;
      }
      return false;
    }
    if (t.empty()) return false;
    if (c == '?') {
      if (t[0] == '/') return false;
    } else if (c == '[') {
      size_t len = 0;
      bool matched = false;
      if (t[0] == '/') return false;
      if (MatchClass(p.substr(1), t[0], len, matched)) {
        if (!matched) return false;
        p.remove_prefix(len + 1);
        t.remove_prefix(1);
        at_segment_start = false;
        continue;
      }
      if (t[0] != '[') return false;  // no closing ']': a literal '['
    } else if (c == '\\' && p.size() >= 2) {
      p.remove_prefix(1);
      if (t[0] != p[0]) return false;
    } else if (c != t[0]) {
      return false;
    }
    at_segment_start = t[0] == '/';
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
  return t.empty();
}

}  // namespace

bool WildMatch(std::string_view pattern, std::string_view text) {
  return Match(pattern, text, true);
}

void IgnoreMatcher::Add(std::string_view base, std::string_view text) {
  std::string prefix(base);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty()) prefix += '/';
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trailing spaces go unless escaped.
    while (!line.empty() && line.back() == ' ' &&
           !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line[0] == '#') continue;
    Pattern pat;
    pat.base = prefix;
    if (line[0] == '!') {
      pat.negate = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      pat.dir_only = true;
      while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    }
    if (line.empty()) continue;
    pat.anchored = line.find('/') != std::string_view::npos;
    if (line[0] == '/') line.remove_prefix(1);
    pat.glob = std::string(line);
    patterns_.push_back(std::move(pat));
  }
}

int IgnoreMatcher::Decide(std::string_view path, bool is_dir) const {
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    const Pattern& pat = *it;
    if (pat.dir_only && !is_dir) continue;
    if (path.substr(0, pat.base.size()) != pat.base || path.size() == pat.base.size()) continue;
    std::string_view rel = path.substr(pat.base.size());
    bool hit;
    if (pat.anchored) {
      hit = WildMatch(pat.glob, rel);
    } else {
      size_t slash = rel.rfind('/');
      hit = WildMatch(pat.glob, slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    }
    if (hit) return pat.negate ? 0 : 1;
  }
  return -1;
}

bool IgnoreMatcher::Ignored(std::string_view path, bool is_dir) const {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // A folder that is ignored hides everything in it.
  for (size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1)) {
    if (Decide(path.substr(0, i), true) == 1) return true;
  }
  return Decide(path, is_dir) == 1;
}

}  // namespace qo::git
