/*
 * Turns two lists of lines into matching blocks, then edits, then hunks of text. UnifiedDiff
 * builds a SequenceMatcher, whose constructor indexes the lines of b; the later stages only read
 * that index. GroupedOpCodes calls OpCodes, which calls MatchingBlocks, which calls LongestMatch
 * for one range after another. Positions are half-open and count from 0 until Range turns them
 * into line numbers.
 */
#include "lib/difflib/difflib.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace qo::difflib {

// Marks a line of a_ that does not occur in b_.
constexpr size_t kNone = static_cast<size_t>(-1);

SequenceMatcher::SequenceMatcher(std::vector<std::string> a, std::vector<std::string> b)
    : a_(std::move(a)), b_(std::move(b)) {
  // The keys are views into b_, which must not change while this map is in use.
  std::unordered_map<std::string_view, size_t> ids;
  for (size_t j = 0; j < b_.size(); ++j) {
    auto [it, added] = ids.emplace(b_[j], b2j_.size());
    if (added) b2j_.emplace_back();
    b2j_[it->second].push_back(j);
  }
  // Lines that are too common do not start matches.
  if (b_.size() >= 200) {
    // With 250 lines the limit is 3, so a line found 4 times loses its positions but keeps its id.
    size_t ntest = b_.size() / 100 + 1;
    for (auto& idxs : b2j_)
      if (idxs.size() > ntest) idxs.clear();
  }
  b_index_.assign(a_.size(), kNone);
  for (size_t i = 0; i < a_.size(); ++i) {
    auto it = ids.find(a_[i]);
    if (it != ids.end()) b_index_[i] = it->second;
  }
}

Match SequenceMatcher::LongestMatch(size_t alo, size_t ahi, size_t blo, size_t bhi) const {
  size_t besti = alo, bestj = blo, bestsize = 0;
  // j2len[j] is the length of the run of equal lines that ends at line i - 1 of a_ and line j of
  // b_.
  std::unordered_map<size_t, size_t> j2len, next;
  for (size_t i = alo; i < ahi; ++i) {
    next.clear();
    if (b_index_[i] != kNone) {
      for (size_t j : b2j_[b_index_[i]]) {
        if (j < blo) continue;
        // Positions were added in ascending order, so the rest lie past the range too.
        if (j >= bhi) break;
        size_t prev = 0;
        if (j > 0) {
          auto it = j2len.find(j - 1);
          if (it != j2len.end()) prev = it->second;
        }
        size_t k = next[j] = prev + 1;
        if (k > bestsize) {
          // A run of 3 ending at i = 4 starts at 2. Only a longer run replaces the best, so the
          // earliest wins a tie.
          besti = i - k + 1;
          bestj = j - k + 1;
          bestsize = k;
        }
      }
    }
    // Swapping also after a line without matches empties j2len, which ends the runs there.
    std::swap(j2len, next);
  }
  // No line is junk, so extending over equal neighbours is all that is left.
  while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
    // Lines dropped as too common can still join a block here, because the text itself is
    // compared.
    --besti;
    --bestj;
    ++bestsize;
  }
  while (besti + bestsize < ahi && bestj + bestsize < bhi && a_[besti + bestsize] == b_[bestj + bestsize]) ++bestsize;
  return {besti, bestj, bestsize};
}

std::vector<Match> SequenceMatcher::MatchingBlocks() const {
  struct Range {
    size_t alo, ahi, blo, bhi;
  };
  std::vector<Range> queue{{0, a_.size(), 0, b_.size()}};
  std::vector<Match> blocks;
  while (!queue.empty()) {
    Range r = queue.back();
    queue.pop_back();
    Match m = LongestMatch(r.alo, r.ahi, r.blo, r.bhi);
    if (m.size == 0) continue;
    blocks.push_back(m);
    if (r.alo < m.a && r.blo < m.b) queue.push_back({r.alo, m.a, r.blo, m.b});
    if (m.a + m.size < r.ahi && m.b + m.size < r.bhi) queue.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
  }
  // The stack yields blocks out of order, and merging needs neighbours side by side.
  std::sort(blocks.begin(), blocks.end(),
            [](const Match& x, const Match& y) { return std::tie(x.a, x.b, x.size) < std::tie(y.a, y.b, y.size); });
  std::vector<Match> out;
  Match cur;
  for (const Match& m : blocks) {
    if (cur.a + cur.size == m.a && cur.b + cur.size == m.b) {
      // {0,0,2} followed by {2,2,3} becomes {0,0,5}.
      cur.size += m.size;
    } else {
      if (cur.size) out.push_back(cur);
      cur = m;
    }
  }
  if (cur.size) out.push_back(cur);
  out.push_back({a_.size(), b_.size(), 0});
  return out;
}

std::vector<OpCode> SequenceMatcher::OpCodes() const {
  std::vector<OpCode> out;
  size_t i = 0, j = 0;
  // i and j are the first lines not yet covered; the closing block of size 0 brings out an edit at
  // the end.
  for (const Match& m : MatchingBlocks()) {
    char tag = 0;
    if (i < m.a && j < m.b) tag = 'r';
    else if (i < m.a) tag = 'd';
    else if (j < m.b) tag = 'i';
    if (tag) out.push_back({tag, i, m.a, j, m.b});
    i = m.a + m.size;
    j = m.b + m.size;
    if (m.size) out.push_back({'e', m.a, i, m.b, j});
  }
  return out;
}

std::vector<std::vector<OpCode>> SequenceMatcher::GroupedOpCodes(size_t n) const {
  std::vector<OpCode> codes = OpCodes();
  // Two empty inputs give no codes; this placeholder keeps front() and back() valid and is dropped
  // at the end.
  if (codes.empty()) codes.push_back({'e', 0, 1, 0, 1});
  if (codes.front().tag == 'e') {
    OpCode& c = codes.front();
    // With n = 3 a leading run 0..10 shrinks to 7..10; the comparison keeps the unsigned
    // subtraction from wrapping.
    c.i1 = std::max(c.i1, c.i2 >= n ? c.i2 - n : 0);
    c.j1 = std::max(c.j1, c.j2 >= n ? c.j2 - n : 0);
  }
  if (codes.back().tag == 'e') {
    OpCode& c = codes.back();
    c.i2 = std::min(c.i2, c.i1 + n);
    c.j2 = std::min(c.j2, c.j1 + n);
  }
  std::vector<std::vector<OpCode>> groups;
  std::vector<OpCode> group;
  for (OpCode c : codes) {
    if (c.tag == 'e' && c.i2 - c.i1 > 2 * n) {
      // With n = 3 an equal run 10..20 closes this group with 10..13 and opens the next with
      // 17..20.
      group.push_back({'e', c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
      groups.push_back(std::move(group));
      group.clear();
      c.i1 = std::max(c.i1, c.i2 - n);
      c.j1 = std::max(c.j1, c.j2 - n);
    }
    group.push_back(c);
  }
  // A lone equal run holds no change, so identical inputs give no groups.
  if (!group.empty() && !(group.size() == 1 && group[0].tag == 'e')) groups.push_back(std::move(group));
  return groups;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(at));
      break;
    }
    out.emplace_back(text.substr(at, nl + 1 - at));
    at = nl + 1;
  }
  return out;
}

namespace {

std::string Range(size_t start, size_t stop) {
  size_t beginning = start + 1;
  size_t length = stop - start;
  if (length == 1) return fmt::format("{}", beginning);
  if (length == 0) --beginning;
  return fmt::format("{},{}", beginning, length);
}

}  // namespace

std::string UnifiedDiff(const UnifiedDiffOptions& o) {
  SequenceMatcher m(o.a, o.b);
  std::string out;
  bool started = false;
  for (const auto& group : m.GroupedOpCodes(o.context)) {
    if (!started) {
      started = true;
      out += fmt::format("--- {}\n+++ {}\n", o.from_file, o.to_file);
    }
    out += fmt::format("@@ -{} +{} @@\n", Range(group.front().i1, group.back().i2),
                       Range(group.front().j1, group.back().j2));
    for (const OpCode& c : group) {
      if (c.tag == 'e') {
        for (size_t i = c.i1; i < c.i2; ++i) out += " " + o.a[i];
        continue;
      }
      if (c.tag == 'r' || c.tag == 'd')
        for (size_t i = c.i1; i < c.i2; ++i) out += "-" + o.a[i];
      if (c.tag == 'r' || c.tag == 'i')
        for (size_t j = c.j1; j < c.j2; ++j) out += "+" + o.b[j];
    }
  }
  return out;
}

}  // namespace qo::difflib
