// Matching paths against .gitignore files the way git does: later patterns
// win, '!' re-includes, a '/' at the start or in the middle anchors a
// pattern to its file's folder, a trailing '/' matches folders only, '*',
// '?' and '[...]' never match '/', and "**" spans folders ("**/x", "x/**",
// "a/**/b"). A path inside an ignored folder is ignored whatever later
// patterns say about the path itself, as git does not look into it.
//
//   qo::git::IgnoreMatcher m;
//   m.Add("", "build/\n*.log\n!keep.log\n");
//   m.Add("docs", "/draft\n");                   // docs/.gitignore
//   m.Ignored("docs/draft/a.md", false);          // true
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qo::git {

class IgnoreMatcher {
 public:
  // Adds the patterns of the .gitignore file in folder `base` ("" for the
  // top, else a '/'-separated path relative to it). Files deeper in the
  // tree must be added after those of their parent folders.
  void Add(std::string_view base, std::string_view text);

  // Whether `path` ('/'-separated, relative to the top) is ignored;
  // `is_dir` says whether it names a folder.
  bool Ignored(std::string_view path, bool is_dir) const;

 private:
  struct Pattern {
    std::string base;  // "" or "dir/" prefix the pattern applies below
    std::string glob;
    bool negate = false;
    bool dir_only = false;
    bool anchored = false;
  };
  // Ignored (true), re-included (false) or untouched (nothing) by the
  // patterns, looking at `path` alone.
  int Decide(std::string_view path, bool is_dir) const;
  std::vector<Pattern> patterns_;
};

// git's wildmatch with paths: '*' and '?' stop at '/', "**" between slashes
// spans folders.
bool WildMatch(std::string_view pattern, std::string_view text);

}  // namespace qo::git
