#include "lib/yaml/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <utf8proc.h>

#include "lib/gofmt/quote.h"
#include "lib/gofmt/strconv.h"
#include "lib/yaml/resolve.h"

namespace qo::yaml {
namespace {

constexpr char kBinaryTag[] = "tag:yaml.org,2002:binary";

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Decodes UTF-8 into code points; an invalid byte becomes U+FFFD.
std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back(static_cast<char32_t>(cp));
    p += n;
    left -= n;
  }
  return out;
}

// The code point at `k` of a byte string (ASCII only) or a code point string.
template <typename S>
char32_t At(const S& s, size_t k) {
  if constexpr (std::is_same_v<S, std::u32string>) {
    return s[k];
  } else {
    return static_cast<unsigned char>(s[k]);
  }
}

template <typename S>
bool RuneLess(const S& ar, const S& br) {
  size_t n = std::min(ar.size(), br.size());
  for (size_t i = 0; i < n; i++) {
    char32_t a = At(ar, i), b = At(br, i);
    if (a == b) continue;
    bool al = gofmt::IsLetter(a), bl = gofmt::IsLetter(b);
    if (al && bl) return a < b;
    if (al || bl) return bl;
    // Digit runs from here compare as numbers; 64-bit arithmetic wraps.
    uint64_t an = 0, bn = 0;
    if (a == '0' || b == '0') {
      // A zero after other digits is part of a larger number.
      for (size_t j = i; j-- > 0 && gofmt::IsDigit(At(ar, j));) {
        if (At(ar, j) != '0') {
          an = bn = 1;
          break;
        }
      }
    }
    size_t ai = i, bi = i;
    for (; ai < ar.size() && gofmt::IsDigit(At(ar, ai)); ai++) {
      an = an * 10 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(At(ar, ai)) - '0'));
    }
    for (; bi < br.size() && gofmt::IsDigit(At(br, bi)); bi++) {
      bn = bn * 10 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(At(br, bi)) - '0'));
    }
    if (an != bn) return static_cast<int64_t>(an) < static_cast<int64_t>(bn);
    if (ai != bi) return ai < bi;
    return a < b;
  }
  return ar.size() < br.size();
}

// A merge sort: stable, and safe with any comparison function. Sorts the
// `n` items at `v`, with `tmp` as scratch space.
template <typename T, typename Less>
void MergeSort(T* v, size_t n, std::vector<T>& tmp, Less less) {
  if (tmp.size() < n) tmp.resize(n);
  T* from = v;
  T* to = tmp.data();
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) to[k++] = less(from[j], from[i]) ? from[j++] : from[i++];
      while (i < mid) to[k++] = from[i++];
      while (j < hi) to[k++] = from[j++];
    }
    std::swap(from, to);
  }
  if (from != v) std::copy(from, from + n, v);
}

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    if (*p < 0x80) {
      p++;
      left--;
      continue;
    }
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The text of a float as it reaches YAML through Go's JSON encoder and the
// YAML reader: integral values that fit 64 bits as integers with the
// encoder's shortest digits (6.902794097740845e17 as 690279409774084500, not
// its exact value 690279409774084480), the rest in the 'g' form.
std::string FloatText(double f) {
  if (f == std::trunc(f) && f >= -9223372036854775808.0 && f < 18446744073709551616.0) {
    if (std::fabs(f) < 9007199254740992.0) return std::to_string(static_cast<int64_t>(f));  // also -0 as 0
    return gofmt::FormatFloat(f, 'f', -1);
  }
  return FormatFloatG(f);
}

// Base64 as the Kubernetes writer gives !!binary values: in lines of 70
// characters, each ending in a line break, once there is more than one line
// (a value of 70 characters or more).
std::string FoldedBase64(std::string_view in) {
  constexpr size_t kLineLen = 70;
  const std::string b64 = Base64(in);
  if (b64.size() < kLineLen) return b64;
  std::string out;
  out.reserve(b64.size() + b64.size() / kLineLen + 1);
  for (size_t i = 0; i < b64.size(); i += kLineLen) {
    out.append(b64, i, kLineLen);
    out += '\n';
  }
  return out;
}

// Whether `s` ends in a line or paragraph separator or a next-line character
// (a line break inside a scalar that is not a "\n").
bool EndsInUnicodeBreak(std::string_view s) {
  return s.ends_with("\u2028") || s.ends_with("\u2029") || s.ends_with("\u0085");
}

// The writer below, like libyaml's emitter, indents after a line break that
// ends a single-quoted scalar ('x\u2028    '); the Kubernetes writer closes
// the quote right after the break. Content after such a break never starts
// with spaces (that makes the scalar double-quoted), so spaces between a
// break and a lone closing quote are that indentation.
void DropIndentBeforeClosingQuote(std::string& out) {
  static constexpr std::string_view kBreaks[] = {"\u2028", "\u2029", "\u0085"};
  std::string fixed;
  fixed.reserve(out.size());
  size_t i = 0;
  while (i < out.size()) {
    bool matched = false;
    for (std::string_view br : kBreaks) {
      if (out.compare(i, br.size(), br) != 0) continue;
      size_t j = i + br.size();
      size_t k = j;
      while (k < out.size() && out[k] == ' ') k++;
      fixed.append(br);
      if (k > j && k < out.size() && out[k] == '\'' && (k + 1 == out.size() || out[k + 1] != '\'')) {
        i = k;
      } else {
        i = j;
      }
      matched = true;
      break;
    }
    if (!matched) fixed += out[i++];
  }
  out = std::move(fixed);
}

// The bytes of the UTF-8 sequence that starts with `c` (valid text only).
inline size_t CharWidth(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  return 4;
}

// Character classes of YAML text at byte `i` of `p` (`n` bytes; bytes past
// the end read as NUL, which ends the text).
struct Text {
  const unsigned char* p;
  size_t n;
  unsigned char At(size_t i) const { return i < n ? p[i] : 0; }
  // A line break: CR, LF, NEL, LS or PS.
  bool IsBreak(size_t i) const {
    unsigned char c = At(i);
    if (c == '\r' || c == '\n') return true;
    if (c == 0xC2) return At(i + 1) == 0x85;
    if (c == 0xE2) return At(i + 1) == 0x80 && (At(i + 2) == 0xA8 || At(i + 2) == 0xA9);
    return false;
  }
  // A space, a tab, a line break or the end.
  bool IsBlankZ(size_t i) const {
    unsigned char c = At(i);
    return c == ' ' || c == '\t' || c == 0 || IsBreak(i);
  }
  // A character YAML lets stand as it is: LF, printable ASCII and the
  // printable part of the Basic Multilingual Plane (no byte order mark, no
  // U+FFFE or U+FFFF).
  bool IsPrintable(size_t i) const {
    unsigned char c = At(i);
    if (c == 0x0A || (c >= 0x20 && c <= 0x7E)) return true;
    if (c == 0xC2) return At(i + 1) >= 0xA0;
    if (c > 0xC2 && c < 0xED) return true;
    if (c == 0xED) return At(i + 1) < 0xA0;
    if (c == 0xEE) return true;
    if (c == 0xEF) {
      unsigned char c1 = At(i + 1), c2 = At(i + 2);
      return !(c1 == 0xBB && c2 == 0xBF) && !(c1 == 0xBF && (c2 == 0xBE || c2 == 0xBF));
    }
    return false;
  }
};

enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral };

// What the characters of a scalar allow.
struct Analysis {
  bool multiline = false;
  bool plain_allowed = false;
  bool single_quoted_allowed = false;
  bool block_allowed = false;
  size_t chars = 0;  // code points
};

// How the analysis treats each byte: most printable ASCII needs nothing.
enum ByteClass : uint8_t { kOrdinary, kSpace, kColon, kHash, kOther };

constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; c++) {
    t[c] = c > 0x20 && c < 0x7F ? kOrdinary : kOther;
  }
  t[' '] = kSpace;
  t[':'] = kColon;
  t['#'] = kHash;
  return t;
}();

// Whether any of the eight bytes at `p` is outside printable ASCII or is
// ":" or "#".
inline bool NeedsALook(const unsigned char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  constexpr uint64_t kOnes = ~uint64_t{0} / 255, kHigh = kOnes * 0x80;
  auto has_zero = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  auto has_less = [](uint64_t v, uint64_t m) { return ((v - kOnes * m) & ~v & kHigh) != 0; };
  return (x & kHigh) != 0 || has_less(x, 0x20) || has_zero(x ^ (kOnes * 0x7F)) || has_zero(x ^ (kOnes * ':')) ||
         has_zero(x ^ (kOnes * '#'));
}

// Whether non-empty text starts with a document marker ("---", "..."), an
// indicator, or "?", ":" or "-" before white space.
bool StartsWithIndicator(const Text& t) {
  if (t.n >= 3 && (t.p[0] == '-' || t.p[0] == '.') && t.p[1] == t.p[0] && t.p[2] == t.p[0]) return true;
  switch (t.p[0]) {
    case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*':
    case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
      return true;
    case '?': case ':': case '-':
      return t.IsBlankZ(1);
    default:
      return false;
  }
}

// Whether the character before byte `i` (i > 0) of valid UTF-8 text is a
// space, a tab, a NUL or a line break.
bool PrecededByWhitespace(const Text& t, size_t i) {
  const unsigned char c = t.p[i - 1];
  if (c == ' ' || c == '\t' || c == 0 || c == '\r' || c == '\n') return true;
  if (c == 0x85) return i >= 2 && t.p[i - 2] == 0xC2;
  if (c == 0xA8 || c == 0xA9) return i >= 3 && t.p[i - 3] == 0xE2 && t.p[i - 2] == 0x80;
  return false;
}

Analysis Analyze(std::string_view s) {
  Analysis a;
  if (s.empty()) {
    a.plain_allowed = true;
    a.single_quoted_allowed = true;
    return a;
  }
  const Text t{reinterpret_cast<const unsigned char*>(s.data()), s.size()};
  const size_t n = s.size();
  bool indicators = StartsWithIndicator(t);
  bool special = false, line_breaks = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false, previous_space = false, previous_break = false;
  size_t continuation = 0;
  for (size_t i = 0; i < n; i++) {
    // Eight bytes of printable ASCII other than ":" and "#" at a time, short
    // of both ends.
    while (i > 0 && i + 8 < n && !NeedsALook(t.p + i)) {
      if (previous_break && t.p[i] == ' ') break_space = true;
      previous_space = t.p[i + 7] == ' ';
      previous_break = false;
      i += 8;
    }
    const unsigned char c = t.p[i];
    switch (kByteClass[c]) {
      case kOrdinary:
        previous_space = previous_break = false;
        continue;
      case kSpace:
        if (i == 0) leading_space = true;
        if (i + 1 == n) trailing_space = true;
        if (previous_break) break_space = true;
        previous_space = true;
        previous_break = false;
        continue;
      case kColon:
        // ": " inside; at the start the rules above apply.
        if (i > 0 && t.IsBlankZ(i + 1)) indicators = true;
        previous_space = previous_break = false;
        continue;
      case kHash:
        if (i > 0 && PrecededByWhitespace(t, i)) indicators = true;
        previous_space = previous_break = false;
        continue;
      default:
        break;
    }
    if ((c & 0xC0) == 0x80) {
      continuation++;
      continue;
    }
    if (!t.IsPrintable(i)) special = true;
    if (t.IsBreak(i)) {
      line_breaks = true;
      if (i == 0) leading_break = true;
      if (i + CharWidth(c) == n) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
  }
  a.chars = n - continuation;
  a.multiline = line_breaks;
  a.plain_allowed = true;
  a.single_quoted_allowed = true;
  a.block_allowed = true;
  if (leading_space || leading_break || trailing_space || trailing_break) a.plain_allowed = false;
  if (trailing_space) a.block_allowed = false;
  if (break_space) a.plain_allowed = a.single_quoted_allowed = false;
  if (space_break || special) a.plain_allowed = a.single_quoted_allowed = a.block_allowed = false;
  if (line_breaks || indicators) a.plain_allowed = false;
  return a;
}

// Analyze for text of printable ASCII only, in one quick pass; false (with
// `a` unset) for any other text, and for empty text.
bool AnalyzePrintableASCII(std::string_view s, Analysis* a) {
  const size_t n = s.size();
  if (n == 0) return false;
  const Text t{reinterpret_cast<const unsigned char*>(s.data()), n};
  bool indicators = false;
  for (size_t i = 1; i < n; i++) {
    // Eight bytes at a time while none needs a look: all are printable
    // ASCII other than ":" and "#".
    while (i + 8 <= n && !NeedsALook(t.p + i)) i += 8;
    if (i >= n) break;
    switch (kByteClass[t.p[i]]) {
      case kOrdinary:
      case kSpace:
        continue;
      case kColon:
        if (t.IsBlankZ(i + 1)) indicators = true;
        continue;
      case kHash:
        if (t.p[i - 1] == ' ') indicators = true;
        continue;
      default:
        return false;
    }
  }
  if (kByteClass[t.p[0]] == kOther) return false;
  if (StartsWithIndicator(t)) indicators = true;
  const bool trailing_space = t.p[n - 1] == ' ';
  a->chars = n;
  a->multiline = false;
  a->plain_allowed = !indicators && t.p[0] != ' ' && !trailing_space;
  a->single_quoted_allowed = true;
  a->block_allowed = !trailing_space;
  return true;
}

// The number of code points in valid UTF-8 text.
size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Writes YAML text straight into a string. Layout follows the YAML emitter
// the Kubernetes writer is built on: block collections indented by two
// (sequences under a mapping key not indented), scalars in the style asked
// for unless their characters rule it out, continuation lines indented two
// past their collection, keys longer than 128 bytes or with line breaks as
// "? key" / ": value" pairs.
template <typename J>
class Writer {
 public:
  Writer(const WriteOptions& options, std::string* out) : out_(*out), sort_keys_(options.sort_keys) {
    // Widths up to twice the indentation mean the default.
    if (options.width < 0) {
      best_width_ = std::numeric_limits<int>::max();
    } else if (options.width <= 4) {
      best_width_ = 80;
    } else {
      best_width_ = options.width;
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Whether a scalar ended in a break other than "\n" (see
  // DropIndentBeforeClosingQuote).
  bool trailing_unicode_break() const { return trailing_unicode_break_; }

  Status Write(const J& root) {
    QO_TRY(Node(root, /*mapping_context=*/false));
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.is_map) {
        if (f.next == f.end) {
          Close();
          continue;
        }
        const Entry& e = entries_[f.next++];
        const std::string* key = e.key;
        const J* value = e.value;
        WriteIndent();
        QO_TRY(Key(*key));
        QO_TRY(Node(*value, /*mapping_context=*/true));
      } else {
        if (f.it == f.node->end()) {
          Close();
          continue;
        }
        const J& item = *f.it;
        ++f.it;
        WriteIndent();
        WriteIndicator("-", true, false, true);
        QO_TRY(Node(item, /*mapping_context=*/false));
      }
    }
    // The end of the document; a block scalar that keeps its trailing line
    // breaks is closed with an end marker.
    WriteIndent();
    if (open_ended_) {
      WriteIndicator("...", true, false, false);
      WriteIndent();
    }
    return Ok();
  }

 private:
  // One open block collection: its items (keys sorted for mappings, in
  // entries_[begin, end)) and the next one.
  struct Frame {
    const J* node;
    bool is_map;
    int indent;  // the indentation outside the collection
    size_t begin = 0, end = 0, next = 0;
    typename J::const_iterator it;
  };

  // A scalar ready to write: its text, the style asked for, whether it
  // carries the !!binary tag, and what its characters allow.
  struct Prepared {
    std::string_view text;
    Style style = Style::kPlain;
    bool binary = false;
    Analysis analysis;
  };

  void Put(char c) {
    out_ += c;
    column_++;
  }

  void PutBreak() {
    out_ += '\n';
    column_ = 0;
  }

  void WriteIndent() {
    const int indent = indent_ >= 0 ? indent_ : 0;
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) PutBreak();
    if (column_ < indent) {
      out_.append(static_cast<size_t>(indent - column_), ' ');
      column_ = indent;
    }
    whitespace_ = true;
    indention_ = true;
  }

  void WriteIndicator(std::string_view indicator, bool need_whitespace, bool is_whitespace, bool is_indention) {
    if (need_whitespace && !whitespace_) Put(' ');
    out_ += indicator;
    column_ += static_cast<int>(indicator.size());
    whitespace_ = is_whitespace;
    indention_ = indention_ && is_indention;
    open_ended_ = false;
  }

  // Copies the character at `i` of `s`; returns the index after it.
  size_t Copy(std::string_view s, size_t i) {
    const size_t w = CharWidth(static_cast<unsigned char>(s[i]));
    out_.append(s.data() + i, w);
    column_++;
    return i + w;
  }

  // Copies the line break at `i` of `s`; returns the index after it.
  size_t CopyBreak(std::string_view s, size_t i) {
    if (s[i] == '\n') {
      PutBreak();
      return i + 1;
    }
    const size_t w = CharWidth(static_cast<unsigned char>(s[i]));
    out_.append(s.data() + i, w);
    column_ = 0;
    return i + w;
  }

  // A plain scalar of numbers, letters and signs only: no folding, no
  // quoting.
  void Word(std::string_view text) {
    if (!whitespace_) Put(' ');
    out_ += text;
    column_ += static_cast<int>(text.size());
    whitespace_ = false;
    indention_ = false;
  }

  // Plain text never holds line breaks: they rule the style out.
  void Plain(std::string_view s, bool allow_breaks, size_t chars) {
    if (!whitespace_ && !s.empty()) Put(' ');
    if (!allow_breaks ||
        static_cast<int64_t>(column_) + static_cast<int64_t>(chars) <= static_cast<int64_t>(best_width_) + 1) {
      // No space can fall past the width.
      out_ += s;
      column_ += static_cast<int>(chars);
    } else {
      // A line break replaces the first space of a run past the width,
      // unless another space follows it.
      const bool ascii = chars == s.size();
      bool spaces = false;
      for (size_t i = 0; i < s.size();) {
        if (s[i] == ' ') {
          if (!spaces && column_ > best_width_ && (i + 1 == s.size() || s[i + 1] != ' ')) {
            WriteIndent();
          } else {
            Put(' ');
          }
          i++;
          spaces = true;
          continue;
        }
        size_t j = s.find(' ', i);
        if (j == std::string_view::npos) j = s.size();
        const std::string_view word = s.substr(i, j - i);
        out_ += word;
        column_ += static_cast<int>(ascii ? word.size() : CountChars(word));
        indention_ = false;
        spaces = false;
        i = j;
      }
    }
    whitespace_ = false;
    indention_ = false;
  }

  void SingleQuoted(std::string_view s, bool allow_breaks) {
    WriteIndicator("'", true, false, false);
    const Text t{reinterpret_cast<const unsigned char*>(s.data()), s.size()};
    bool spaces = false, breaks = false;
    for (size_t i = 0; i < s.size();) {
      if (s[i] == ' ') {
        if (allow_breaks && !spaces && column_ > best_width_ && i != 0 && i != s.size() - 1 && t.At(i + 1) != ' ') {
          WriteIndent();
          i++;
        } else {
          i = Copy(s, i);
        }
        spaces = true;
      } else if (t.IsBreak(i)) {
        if (!breaks && s[i] == '\n') PutBreak();
        i = CopyBreak(s, i);
        indention_ = true;
        breaks = true;
      } else {
        if (breaks) WriteIndent();
        if (s[i] == '\'') Put('\'');
        i = Copy(s, i);
        indention_ = false;
        spaces = false;
        breaks = false;
      }
    }
    if (breaks) WriteIndent();
    WriteIndicator("'", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  void DoubleQuoted(std::string_view s, bool allow_breaks) {
    WriteIndicator("\"", true, false, false);
    const Text t{reinterpret_cast<const unsigned char*>(s.data()), s.size()};
    bool spaces = false;
    for (size_t i = 0; i < s.size();) {
      const unsigned char c = t.p[i];
      if (c == ' ') {
        if (allow_breaks && !spaces && column_ > best_width_ && i != 0 && i != s.size() - 1) {
          WriteIndent();
          if (t.At(i + 1) == ' ') Put('\\');
          i++;
        } else {
          i = Copy(s, i);
        }
        spaces = true;
      } else if (c == '"' || c == '\\' || !t.IsPrintable(i) || t.IsBreak(i) ||
                 (c == 0xEF && t.At(i + 1) == 0xBB && t.At(i + 2) == 0xBF)) {
        const size_t w = CharWidth(c);
        uint32_t value = w == 1 ? c : w == 2 ? c & 0x1F : w == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; k < w; k++) value = (value << 6) + (t.At(i + k) & 0x3F);
        i += w;
        Put('\\');
        char e = 0;
        switch (value) {
          case 0x00: e = '0'; break;
          case 0x07: e = 'a'; break;
          case 0x08: e = 'b'; break;
          case 0x09: e = 't'; break;
          case 0x0A: e = 'n'; break;
          case 0x0B: e = 'v'; break;
          case 0x0C: e = 'f'; break;
          case 0x0D: e = 'r'; break;
          case 0x1B: e = 'e'; break;
          case 0x22: e = '"'; break;
          case 0x5C: e = '\\'; break;
          case 0x85: e = 'N'; break;
          case 0xA0: e = '_'; break;
          case 0x2028: e = 'L'; break;
          case 0x2029: e = 'P'; break;
          default: break;
        }
        if (e != 0) {
          Put(e);
        } else {
          int digits;
          if (value <= 0xFF) {
            Put('x');
            digits = 2;
          } else if (value <= 0xFFFF) {
            Put('u');
            digits = 4;
          } else {
            Put('U');
            digits = 8;
          }
          for (int k = (digits - 1) * 4; k >= 0; k -= 4) {
            int digit = static_cast<int>((value >> k) & 0x0F);
            Put(static_cast<char>(digit + (digit < 10 ? '0' : 'A' - 10)));
          }
        }
        spaces = false;
      } else {
        i = Copy(s, i);
        spaces = false;
      }
    }
    WriteIndicator("\"", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  void Literal(std::string_view s, bool ascii) {
    WriteIndicator("|", true, false, false);
    const Text t{reinterpret_cast<const unsigned char*>(s.data()), s.size()};
    if (!s.empty() && (s[0] == ' ' || t.IsBreak(0))) WriteIndicator("2", false, false, false);
    // Chomping: "-" without a trailing line break, "+" with more than one
    // (or when the text is one line break), none for exactly one.
    bool keep = false;
    const char* chomp = nullptr;
    if (s.empty()) {
      chomp = "-";
    } else {
      size_t last = s.size() - 1;
      while (last > 0 && (t.p[last] & 0xC0) == 0x80) last--;
      if (!t.IsBreak(last)) {
        chomp = "-";
      } else if (last == 0) {
        chomp = "+";
        keep = true;
      } else {
        size_t prev = last - 1;
        while (prev > 0 && (t.p[prev] & 0xC0) == 0x80) prev--;
        if (t.IsBreak(prev)) {
          chomp = "+";
          keep = true;
        }
      }
    }
    if (chomp != nullptr) WriteIndicator(chomp, false, false, false);
    if (keep) open_ended_ = true;
    PutBreak();
    indention_ = true;
    whitespace_ = true;
    bool breaks = true;
    size_t i = 0;
    while (i < s.size()) {
      if (t.IsBreak(i)) {
        i = CopyBreak(s, i);
        indention_ = true;
        breaks = true;
        continue;
      }
      if (breaks) WriteIndent();
      // The rest of the line at once; in ASCII text only "\n" breaks lines.
      size_t j = i;
      size_t chars = 0;
      if (ascii) {
        j = s.find('\n', i);
        if (j == std::string_view::npos) j = s.size();
        chars = j - i;
      } else {
        while (j < s.size()) {
          const unsigned char c = t.p[j];
          if (c == '\n' || ((c == 0xE2 || c == 0xC2 || c == '\r') && t.IsBreak(j))) break;
          chars += (c & 0xC0) != 0x80;
          j++;
        }
      }
      out_.append(s.data() + i, j - i);
      column_ += static_cast<int>(chars);
      i = j;
      indention_ = false;
      breaks = false;
    }
  }

  // The text, style and characters of a string scalar.
  Prepared PrepareString(std::string_view s, bool key) {
    Prepared p;
    p.text = s;
    if (AnalyzePrintableASCII(s, &p.analysis)) {
      p.style = PlainReadsAsString(s) && !(key && s == "<<") ? Style::kPlain : Style::kDoubleQuoted;
      return p;
    }
    if (!ValidUTF8(s)) {
      binary_ = FoldedBase64(s);
      p.text = binary_;
      p.style = binary_.ends_with('\n') ? Style::kLiteral : Style::kPlain;
      p.binary = true;
    } else if (s.find('\n') != std::string_view::npos) {
      p.style = Style::kLiteral;
    } else {
      if (EndsInUnicodeBreak(s)) trailing_unicode_break_ = true;
      // A plain "<<" key would read back as a merge (the Kubernetes writer
      // writes it plain all the same, and cannot read its own output back).
      p.style = PlainReadsAsString(s) && !(key && s == "<<") ? Style::kPlain : Style::kDoubleQuoted;
    }
    p.analysis = Analyze(p.text);
    return p;
  }

  // Writes a prepared scalar whose characters are `a`.
  void Scalar(const Prepared& p, const Analysis& a, bool simple_key) {
    Style style = p.style;
    if (simple_key && a.multiline) style = Style::kDoubleQuoted;
    if (style == Style::kPlain) {
      if (!a.plain_allowed || (p.text.empty() && simple_key)) style = Style::kSingleQuoted;
    }
    if (style == Style::kSingleQuoted && !a.single_quoted_allowed) style = Style::kDoubleQuoted;
    if (style == Style::kLiteral && (!a.block_allowed || simple_key)) style = Style::kDoubleQuoted;
    if (p.binary) {
      if (!whitespace_) Put(' ');
      out_ += "!!binary";
      column_ += 8;
      whitespace_ = false;
      indention_ = false;
    }
    const int saved = indent_;
    indent_ = indent_ < 0 ? 2 : indent_ + 2;
    switch (style) {
      case Style::kPlain:
        Plain(p.text, !simple_key, a.chars);
        break;
      case Style::kSingleQuoted:
        SingleQuoted(p.text, !simple_key);
        break;
      case Style::kDoubleQuoted:
        DoubleQuoted(p.text, !simple_key);
        break;
      case Style::kLiteral:
        Literal(p.text, a.chars == p.text.size());
        break;
    }
    indent_ = saved;
  }

  // A mapping key and the indicator after it: "key:" for keys of at most
  // 128 bytes on one line, "? key" and ":" on the next line otherwise.
  Status Key(const std::string& k) {
    const Prepared p = PrepareString(k, /*key=*/true);
    const Analysis& a = p.analysis;
    if (!a.multiline && p.text.size() + (p.binary ? 8 : 0) <= 128) {
      Scalar(p, a, /*simple_key=*/true);
      WriteIndicator(":", false, false, false);
    } else {
      WriteIndicator("?", true, false, true);
      Scalar(p, a, /*simple_key=*/false);
      WriteIndent();
      WriteIndicator(":", true, false, true);
    }
    return Ok();
  }

  Status Leaf(const J& v) {
    char buf[32];
    switch (v.type()) {
      case J::value_t::null:
        Word("null");
        return Ok();
      case J::value_t::boolean:
        Word(v.template get<bool>() ? "true" : "false");
        return Ok();
      case J::value_t::number_integer: {
        auto r = std::to_chars(buf, buf + sizeof buf, v.template get<int64_t>());
        Word(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
        return Ok();
      }
      case J::value_t::number_unsigned: {
        auto r = std::to_chars(buf, buf + sizeof buf, v.template get<uint64_t>());
        Word(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
        return Ok();
      }
      case J::value_t::number_float: {
        double f = v.template get<double>();
        if (!std::isfinite(f)) {
          return Fail(fmt::format("json: unsupported value: {}", std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf"));
        }
        Word(FloatText(f));
        return Ok();
      }
      case J::value_t::string: {
        const Prepared p = PrepareString(v.template get_ref<const std::string&>(), /*key=*/false);
        Scalar(p, p.analysis, /*simple_key=*/false);
        return Ok();
      }
      case J::value_t::binary:
        return Fail("yaml: binary values cannot be written");
      default:
        return Fail("yaml: value cannot be written");
    }
  }

  // Writes a node: a scalar at once, an empty collection as "{}" or "[]",
  // and opens any other collection.
  Status Node(const J& v, bool mapping_context) {
    if (!v.is_structured()) return Leaf(v);
    if (v.empty()) {
      WriteIndicator(v.is_object() ? "{" : "[", true, true, false);
      WriteIndicator(v.is_object() ? "}" : "]", false, false, false);
      return Ok();
    }
    Frame f;
    f.node = &v;
    f.is_map = v.is_object();
    f.indent = indent_;
    if (f.is_map) {
      f.begin = f.next = entries_.size();
      for (auto it = v.begin(); it != v.end(); ++it) entries_.push_back({&it.key(), &it.value(), IsASCII(it.key())});
      f.end = entries_.size();
      const size_t n = f.end - f.begin;
      if (sort_keys_ && n > 1) {
        Entry* first = entries_.data() + f.begin;
        // KeyLess is not transitive for some keys (v2 < v10 < v1alpha1 < v2),
        // so start from one fixed order for the same output whatever the
        // container's order.
        if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
          std::sort(first, first + n, [](const Entry& x, const Entry& y) { return *x.key < *y.key; });
        }
        MergeSort(first, n, scratch_, [](const Entry& x, const Entry& y) {
          return x.ascii && y.ascii ? RuneLess(std::string_view(*x.key), std::string_view(*y.key))
                                    : KeyLess(*x.key, *y.key);
        });
      }
      indent_ = indent_ < 0 ? 0 : indent_ + 2;
    } else {
      f.it = v.begin();
      // A sequence right after "key:" is not indented.
      const bool indentless = mapping_context && !indention_;
      if (indent_ < 0) {
        indent_ = 0;
      } else if (!indentless) {
        indent_ += 2;
      }
    }
    stack_.push_back(std::move(f));
    return Ok();
  }

  void Close() {
    const Frame& f = stack_.back();
    indent_ = f.indent;
    if (f.is_map) entries_.resize(f.begin);
    stack_.pop_back();
  }

  // A mapping item; `ascii` saves looking at the key on every comparison.
  struct Entry {
    const std::string* key;
    const J* value;
    bool ascii;
  };

  std::string& out_;
  bool sort_keys_;
  int best_width_;
  int indent_ = -1;
  int column_ = 0;
  // The last thing written is white space, or indentation.
  bool whitespace_ = true;
  bool indention_ = true;
  // The last scalar was a block keeping trailing line breaks ("|+").
  bool open_ended_ = false;
  bool trailing_unicode_break_ = false;
  std::vector<Frame> stack_;
  std::vector<Entry> entries_;
  std::vector<Entry> scratch_;
  std::string binary_;
};

template <typename J>
Result<std::string> Write(const J& value, const WriteOptions& options) {
  std::string out;
  {
    Writer<J> w(options, &out);
    QO_TRY(w.Write(value));
    if (w.trailing_unicode_break()) DropIndentBeforeClosingQuote(out);
  }
  // A document ending in a "|+" block is closed with an end marker; the
  // Kubernetes writer leaves it out.
  if (out.ends_with("\n...\n")) out.resize(out.size() - 4);
  return out;
}

}  // namespace

bool KeyLess(std::string_view a, std::string_view b) {
  if (IsASCII(a) && IsASCII(b)) return RuneLess(a, b);
  return RuneLess(Runes(a), Runes(b));
}

Result<std::string> JSONToYAML(const nlohmann::json& value, const WriteOptions& options) {
  return Write(value, options);
}

Result<std::string> JSONToYAML(const nlohmann::ordered_json& value, const WriteOptions& options) {
  return Write(value, options);
}

}  // namespace qo::yaml
