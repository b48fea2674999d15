// Line differences in the form of Python's difflib (and of the Go port
// that Kubernetes tools print their diffs with): the same matching
// algorithm, so the same hunks, and the same unified text.
//
//   std::string text = difflib::UnifiedDiff({.a = difflib::SplitLines(want), .b = difflib::SplitLines(got),
//                                            .from_file = "expected", .to_file = "actual", .context = 3});
//
// SequenceMatcher finds the longest matching block, then recurses on both
// sides; with 200 or more lines in `b`, lines that make up more than 1% of
// `b` are not used to start a match (difflib's "autojunk").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qo::difflib {

struct Match {
  size_t a = 0, b = 0, size = 0;
  bool operator==(const Match&) const = default;
};

struct OpCode {
  char tag = 'e';  // 'e'qual, 'r'eplace, 'd'elete, 'i'nsert
  size_t i1 = 0, i2 = 0, j1 = 0, j2 = 0;
  bool operator==(const OpCode&) const = default;
};

class SequenceMatcher {
 public:
  SequenceMatcher(std::vector<std::string> a, std::vector<std::string> b);

  // The matching blocks in order, ended by {len(a), len(b), 0}.
  std::vector<Match> MatchingBlocks() const;
  // The edits turning `a` into `b`.
  std::vector<OpCode> OpCodes() const;
  // The edits in groups with at most `context` equal lines around changes.
  std::vector<std::vector<OpCode>> GroupedOpCodes(size_t context) const;

 private:
  Match LongestMatch(size_t alo, size_t ahi, size_t blo, size_t bhi) const;

  std::vector<std::string> a_, b_;
  std::vector<size_t> b_index_;  // per line of a_: its id in b2j_, or npos
  std::vector<std::vector<size_t>> b2j_;
};

// The lines of `text`, each with its line break; a last line without one
// is kept as it is.
std::vector<std::string> SplitLines(std::string_view text);

struct UnifiedDiffOptions {
  std::vector<std::string> a, b;  // lines with their line breaks
  std::string from_file, to_file;
  size_t context = 3;
};

// The unified diff: "--- from", "+++ to", then "@@ -l,n +l,n @@" hunks;
// empty when the two sides are equal.
std::string UnifiedDiff(const UnifiedDiffOptions& o);

}  // namespace qo::difflib
