// Ignore patterns with git's ignore-file rules.
#include <cctype>
#include <cstring>

#include "internal/project/builder/builder.h"

namespace qo::project::builder {

// Compiles ignore-file lines into glob patterns and decides whether a path is ignored.
// NewIgnoreMatcher strips the markers from each line and keeps them as flags, preserving line
// order. Match then asks Decide about each parent folder from the top down and last about the path
// itself. Decide scans the patterns backwards, so the last one that fits wins, and leaves the glob
// comparison to the recursive Wild.
struct IgnoreMatcher::Pattern {
  std::string glob;       // without "!", the trailing "/" and a leading "/"
  bool negated = false;   // "!": re-includes
  bool dir_only = false;  // trailing "/"
  bool anchored = false;  // had a "/" before its end: matched against the whole path
};

namespace {

// The two abort values let nested "*" loops stop early. kAbortAll says that trying later text
// positions is useless; kAbortToStarStar says that a single "*" met a "/", so only an enclosing
// star that may cross slashes can go on.
enum WildResult { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

bool IsGlobSpecial(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// An unknown class name is reported through `known`, because a plain false would look like a
// character outside the class. Wild gives up on the whole pattern in that case.
bool InClass(std::string_view cls, unsigned char c, bool* known) {
  *known = true;
  if (cls == "alnum") return std::isalnum(c) != 0;
  if (cls == "alpha") return std::isalpha(c) != 0;
  if (cls == "blank") return c == ' ' || c == '\t';
  if (cls == "cntrl") return std::iscntrl(c) != 0;
  if (cls == "digit") return std::isdigit(c) != 0;
  if (cls == "graph") return std::isgraph(c) != 0;
  if (cls == "lower") return std::islower(c) != 0;
  if (cls == "print") return std::isprint(c) != 0;
  if (cls == "punct") return std::ispunct(c) != 0;
  if (cls == "space") return std::isspace(c) != 0;
  if (cls == "upper") return std::isupper(c) != 0;
  if (cls == "xdigit") return std::isxdigit(c) != 0;
  *known = false;
  return false;
}

// Matches `text` against the glob `p` (both NUL-terminated). With
// `pathname`, "*", "?" and classes never match "/", and "**" between
// slashes spans any number of folders.
WildResult Wild(const char* p, const char* text, bool pathname) {
  const char* pattern = p;
  for (; *p != '\0'; ++text, ++p) {
    unsigned char p_ch = static_cast<unsigned char>(*p);
    unsigned char t_ch = static_cast<unsigned char>(*text);
    // Only "*" can match empty text. Aborting, instead of reporting a plain mismatch, stops outer
    // stars from retrying with even less text.
    if (t_ch == '\0' && p_ch != '*') return kAbortAll;
    switch (p_ch) {
      case '\\':
        // The escaped character is compared literally. A trailing backslash yields NUL, which
        // cannot equal t_ch here, so the call returns before p runs past the terminator.
        p_ch = static_cast<unsigned char>(*++p);
        if (t_ch != p_ch) return kNoMatch;
        continue;
      default:
        if (t_ch != p_ch) return kNoMatch;
        continue;
      case '?':
        if (pathname && t_ch == '/') return kNoMatch;
        continue;
      case '*': {
        bool match_slash;
        if (*++p == '*') {
          const char* prev_p = p - 2;
          while (*++p == '*') {
          }
          // A run of stars spans folders only as a whole path element. In "a**b" it acts like a
          // single "*", which stops at "/" when `pathname` is set.
          if ((prev_p < pattern || *prev_p == '/') && (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
            // "**/" may match no folder at all.
            if (p[0] == '/' && Wild(p + 1, text, pathname) == kMatch) return kMatch;
            match_slash = true;
          } else {
            match_slash = !pathname;
          }
        } else {
          match_slash = !pathname;
        }
        if (*p == '\0') {
          if (!match_slash && std::strchr(text, '/') != nullptr) return kNoMatch;
          return kMatch;
        }
        if (!match_slash && *p == '/') {
          // One "*" followed by "/" takes the rest of this path element.
          const char* slash = std::strchr(text, '/');
          if (slash == nullptr) return kNoMatch;
          text = slash;
          break;  // the loop consumes the slash
        }
        // Tries the rest of the pattern at successive text positions. For "*.log" and "a.b.log",
        // the first "." fails at "b", and the second one matches.
        for (;;) {
          if (t_ch == '\0') break;
          if (!IsGlobSpecial(*p)) {
            // Skip ahead to the next place the literal after "*" occurs.
            unsigned char lit = static_cast<unsigned char>(*p);
            while ((t_ch = static_cast<unsigned char>(*text)) != '\0' && (match_slash || t_ch != '/')) {
              if (t_ch == lit) break;
              ++text;
            }
            if (t_ch != lit) return kNoMatch;
          }
          WildResult m = Wild(p, text, pathname);
          if (m != kNoMatch) {
            // Success and kAbortAll go straight up. kAbortToStarStar is absorbed only by a star
            // that may cross slashes, which then moves on to the next position.
            if (!match_slash || m != kAbortToStarStar) return m;
          } else if (!match_slash && t_ch == '/') {
            return kAbortToStarStar;
          }
          t_ch = static_cast<unsigned char>(*++text);
        }
        return kAbortAll;
      }
      case '[': {
        p_ch = static_cast<unsigned char>(*++p);
        if (p_ch == '^') p_ch = '!';
        bool negated = p_ch == '!';
        if (negated) p_ch = static_cast<unsigned char>(*++p);
        unsigned char prev_ch = 0;
        bool matched = false;
        // The body runs before the test for "]", so a "]" in first place is a member: "[]a]"
        // accepts "]" and "a".
        do {
          if (p_ch == '\0') return kAbortAll;
          if (p_ch == '\\') {
            p_ch = static_cast<unsigned char>(*++p);
            if (p_ch == '\0') return kAbortAll;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == '-' && prev_ch != 0 && p[1] != '\0' && p[1] != ']') {
            p_ch = static_cast<unsigned char>(*++p);
            if (p_ch == '\\') {
              p_ch = static_cast<unsigned char>(*++p);
              if (p_ch == '\0') return kAbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            p_ch = 0;  // a range cannot start another range
          } else if (p_ch == '[' && p[1] == ':') {
            const char* s = p += 2;
            while ((p_ch = static_cast<unsigned char>(*p)) != '\0' && p_ch != ']') ++p;
            if (p_ch == '\0') return kAbortAll;
            // The length leaves out the closing colon: in "[[:digit:]]" the scan stops 6
            // characters after the start, which gives 5 for "digit".
            long len = p - s - 1;
            if (len < 0 || p[-1] != ':') {
              // Not "[:class:]": the "[" is an ordinary member.
              p = s - 2;
              p_ch = '[';
              if (t_ch == p_ch) matched = true;
              continue;
            }
            bool known = false;
            if (InClass(std::string_view(s, static_cast<size_t>(len)), t_ch, &known)) matched = true;
            if (!known) return kAbortAll;
            p_ch = 0;
          } else if (t_ch == p_ch) {
            matched = true;
          }
        } while (prev_ch = p_ch, (p_ch = static_cast<unsigned char>(*++p)) != ']');
        // With `pathname`, even a negated set refuses "/", so "a[!b]c" does not match "a/c".
        if (matched == negated || (pathname && t_ch == '/')) return kNoMatch;
        continue;
      }
    }
  }
  return *text != '\0' ? kNoMatch : kMatch;
}

// A pattern line with trailing blanks removed unless escaped by "\".
std::string TrimTrailingSpaces(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    // Backslashes pair up, so only an odd number escapes the blank: it stays after one backslash
    // and is dropped after two.
    size_t backslashes = 0;
    for (size_t i = end - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;  // "\ " keeps its blank
    --end;
  }
  return std::string(line.substr(0, end));
}

std::string NormalisePath(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  while (path.starts_with("/")) path.remove_prefix(1);
  while (path.ends_with("/")) path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

IgnoreMatcher::IgnoreMatcher(std::vector<Pattern> patterns) : patterns_(std::move(patterns)) {}
// Defined here, where Pattern is a complete type, as destroying the pattern vector requires.
IgnoreMatcher::~IgnoreMatcher() = default;
IgnoreMatcher::IgnoreMatcher(IgnoreMatcher&&) noexcept = default;
IgnoreMatcher& IgnoreMatcher::operator=(IgnoreMatcher&&) noexcept = default;

// Returns 1 for ignored, -1 for re-included and 0 when no pattern fits.
int IgnoreMatcher::Decide(std::string_view path, bool is_dir) const {
  std::string full(path);
  auto slash = full.rfind('/');
  std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    const Pattern& p = *it;
    if (p.dir_only && !is_dir) continue;
    bool hit = p.anchored ? Wild(p.glob.c_str(), full.c_str(), true) == kMatch
                          : Wild(p.glob.c_str(), base.c_str(), false) == kMatch;
    if (hit) return p.negated ? -1 : 1;
  }
  return 0;
}

bool IgnoreMatcher::Match(std::string_view path, bool is_dir) const {
  std::string p = NormalisePath(path);
  if (p.empty()) return false;
  // A path inside an ignored folder is ignored; nothing below can re-include it.
  for (size_t pos = p.find('/'); pos != std::string::npos; pos = p.find('/', pos + 1)) {
    // Only a positive verdict ends the search. With "build/" and "!build/keep", the path
    // "build/keep" stays ignored because "build" is decided first.
    if (Decide(std::string_view(p).substr(0, pos), true) > 0) return true;
  }
  return Decide(p, is_dir) > 0;
}

// Returns null for an empty list. A list holding only comments or blank lines gives a matcher that
// ignores nothing.
IgnoreMatcherPtr NewIgnoreMatcher(const std::vector<std::string>& patterns) {
  if (patterns.empty()) return nullptr;
  std::vector<IgnoreMatcher::Pattern> compiled;
  for (const auto& raw : patterns) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    line = TrimTrailingSpaces(line);
    IgnoreMatcher::Pattern p;
    if (!line.empty() && line[0] == '!') {
      p.negated = true;
      line.erase(0, 1);
    }
    // The trailing slash must go before the anchor test: "build/" then matches at any depth, while
    // "/build" is anchored to the top.
    if (!line.empty() && line.back() == '/') {
      p.dir_only = true;
      line.pop_back();
    }
    if (line.empty()) continue;
    p.anchored = line.find('/') != std::string::npos;
    if (p.anchored && line[0] == '/') line.erase(0, 1);
    p.glob = std::move(line);
    compiled.push_back(std::move(p));
  }
  return std::make_shared<IgnoreMatcher>(std::move(compiled));
}

}  // namespace qo::project::builder
