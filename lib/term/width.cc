/*
 * Measures, cuts, pads and wraps text by the columns it takes on a terminal. Pieces splits the
 * text into escape sequences, which take no columns, and grapheme clusters, which are kept whole;
 * the public functions are built on it directly or through DisplayWidth. Cluster boundaries and
 * character widths come from utf8proc, with corrections for flags, emoji presentation and some
 * invisible characters. Functions that cut text copy the original bytes of whole pieces, so
 * neither a cluster nor an escape sequence is split by a piece boundary.
 */
#include "lib/term/width.h"

#include <utf8proc.h>

namespace qo::term {
namespace {

// Length of the escape sequence starting at text[i] (text[i] == ESC).
size_t EscapeLength(std::string_view text, size_t i) {
  size_t n = text.size();
  // A lone ESC at the end still has length 1, so the caller moves forward.
  if (i + 1 >= n) return 1;
  char kind = text[i + 1];
  if (kind == '[') {  // CSI: parameters and intermediates, then a final byte
    size_t j = i + 2;
    while (j < n && static_cast<unsigned char>(text[j]) >= 0x20 && static_cast<unsigned char>(text[j]) <= 0x3F) ++j;
    // For "\x1b[1m" the loop passes '1' and this takes 'm', giving length 4. A byte that cannot be
    // a final byte is left for the next piece.
    if (j < n && static_cast<unsigned char>(text[j]) >= 0x40 && static_cast<unsigned char>(text[j]) <= 0x7E) ++j;
    return j - i;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {  // string: ends with BEL or ESC '\'
    size_t j = i + 2;
    while (j < n) {
      if (text[j] == '\a') return j + 1 - i;
      if (text[j] == '\x1b' && j + 1 < n && text[j + 1] == '\\') return j + 2 - i;
      ++j;
    }
    // An unterminated string runs to the end of the text, so its contents are not counted as
    // visible.
    return n - i;
  }
  return 2;
}

// One step through the text: either an escape sequence or a grapheme cluster.
struct Piece {
  size_t begin = 0;
  size_t end = 0;
  int width = 0;
  bool escape = false;
};

// A forward-only cursor over the text. Successive pieces are adjacent and together cover every
// byte, so joining them gives the input back. It holds a view, so the text must outlive it.
class Pieces {
 public:
  explicit Pieces(std::string_view text) : text_(text) {}

  bool Next(Piece& piece) {
    if (pos_ >= text_.size()) return false;
    piece.begin = pos_;
    if (text_[pos_] == '\x1b') {
      pos_ += EscapeLength(text_, pos_);
      piece.end = pos_;
      piece.width = 0;
      piece.escape = true;
      return true;
    }
    piece.escape = false;
    // ASCII followed by ASCII (or the end) is a cluster of its own.
    unsigned char b = static_cast<unsigned char>(text_[pos_]);
    // The next byte must be checked too: an 'e' followed by a combining accent belongs to a longer
    // cluster and has to take the slow path below.
    if (b < 0x80 && (pos_ + 1 == text_.size() || static_cast<unsigned char>(text_[pos_ + 1]) < 0x80)) {
      ++pos_;
      piece.end = pos_;
      piece.width = (b >= 0x20 && b < 0x7F) ? 1 : 0;
      return true;
    }
    utf8proc_int32_t first = 0;
    size_t len = Decode(pos_, first);
    pos_ += len;
    bool invalid = first < 0;
    // An invalid byte becomes a piece of its own, one column wide. Otherwise the cluster takes the
    // width of its first character, so combining marks after it add nothing.
    int width = invalid ? 1 : RuneWidth(static_cast<char32_t>(first));
    bool regional = first >= 0x1F1E6 && first <= 0x1F1FF;
    int regional_count = regional ? 1 : 0;
    // Carries context from one call of the break test to the next, so it must live as long as the
    // cluster.
    utf8proc_int32_t state = 0;
    utf8proc_int32_t prev = first;
    while (!invalid && pos_ < text_.size() && text_[pos_] != '\x1b') {
      utf8proc_int32_t c = 0;
      size_t l = Decode(pos_, c);
      // The invalid byte is not consumed here and starts the next piece.
      if (c < 0) break;
      if (regional && c >= 0x1F1E6 && c <= 0x1F1FF) {
        // Two regional indicators make one flag, so a third starts a new cluster: four in a row
        // are two flags of two columns each.
        if (regional_count >= 2) break;
      } else if (utf8proc_grapheme_break_stateful(prev, c, &state)) {
        break;
      }
      if (c >= 0x1F1E6 && c <= 0x1F1FF) ++regional_count;
      // Variation selector 16 asks for the emoji form of the character before it, which takes two
      // columns where the plain form takes one.
      if (c == 0xFE0F && width == 1) width = 2;
      pos_ += l;
      prev = c;
    }
    if (regional && regional_count == 2) width = 2;
    piece.end = pos_;
    piece.width = width;
    return true;
  }

 private:
  // Decodes the character at `at` into `c` and returns its length in bytes. On invalid UTF-8 `c`
  // is -1 and the length is 1, so callers always make progress.
  size_t Decode(size_t at, utf8proc_int32_t& c) {
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text_.data() + at),
                              static_cast<utf8proc_ssize_t>(text_.size() - at), &c);
    if (n <= 0) {
      c = -1;
      return 1;
    }
    return static_cast<size_t>(n);
  }

  std::string_view text_;
  size_t pos_ = 0;
};

void TrimRight(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

}  // namespace

int RuneWidth(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  // Zero width space, the two joiners, word joiner and byte order mark are invisible; they are
  // settled here without asking utf8proc.
  if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF) return 0;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w < 0 ? 0 : w;
}

int DisplayWidth(std::string_view text) {
  int total = 0;
  Pieces pieces(text);
  Piece p;
  while (pieces.Next(p)) total += p.width;
  return total;
}

std::string StripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Pieces pieces(text);
  Piece p;
  while (pieces.Next(p)) {
    if (!p.escape) out.append(text.substr(p.begin, p.end - p.begin));
  }
  return out;
}

// Cuts between pieces and counts the tail within the width: "abcdef" at width 4 with a one-column
// tail leaves room for 3, giving "abc" and the tail. Text that already fits is returned unchanged,
// without the tail.
std::string Truncate(std::string_view text, int width, std::string_view tail) {
  if (DisplayWidth(text) <= width) return std::string(text);
  if (width <= 0) return "";
  int tail_width = DisplayWidth(tail);
  // A tail wider than the whole result is dropped, which also keeps `room` from going negative.
  if (tail_width > width) {
    tail = "";
    tail_width = 0;
  }
  int room = width - tail_width;
  std::string out;
  bool styled = false;
  int used = 0;
  Pieces pieces(text);
  Piece p;
  while (pieces.Next(p)) {
    if (p.escape) {
      out.append(text.substr(p.begin, p.end - p.begin));
      styled = true;
      continue;
    }
    // A two-column cluster with one column left stops the copy, so the result can be one column
    // narrower than asked.
    if (used + p.width > room) break;
    used += p.width;
    out.append(text.substr(p.begin, p.end - p.begin));
  }
  out.append(tail);
  // The cut may have dropped the sequence that ends the styling, so a reset keeps it from running
  // into later output.
  if (styled) out.append("\x1b[0m");
  return out;
}

std::string PadRight(std::string_view text, int width) {
  std::string out(text);
  int w = DisplayWidth(text);
  // Text that is already wide enough is returned whole; nothing is cut here.
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
  return out;
}

// Wraps each input line separately. Empty text gives one empty line, and a trailing newline gives
// an empty last line.
std::vector<std::string> WrapLines(std::string_view text, int width) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view para = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (width <= 0) {
      std::string line(para);
      TrimRight(line);
      lines.push_back(std::move(line));
    } else {
      // Leading spaces are kept as the first line's indentation; words are
      // separated by runs of spaces, which become one space within a line.
      size_t i = 0;
      while (i < para.size() && para[i] == ' ') ++i;
      std::string line(para.substr(0, i));
      int line_width = static_cast<int>(i);
      // True once a word has been seen in this paragraph; before that there is only indentation,
      // and no separating space is due.
      bool any = false;
      while (i < para.size()) {
        if (para[i] == ' ') {
          ++i;
          continue;
        }
        size_t j = i;
        while (j < para.size() && para[j] != ' ') ++j;
        std::string_view word = para.substr(i, j - i);
        int ww = DisplayWidth(word);
        if (any) {
          // The 1 is the joining space. "aa bb cc" at width 5 fits "aa bb" (2 + 1 + 2), then 5 + 1
          // + 2 is too wide and "cc" starts a new line.
          if (line_width + 1 + ww <= width) {
            line.push_back(' ');
            ++line_width;
          } else {
            TrimRight(line);
            lines.push_back(std::move(line));
            line.clear();
            line_width = 0;
          }
        }
        any = true;
        if (line_width + ww <= width) {
          line.append(word);
          line_width += ww;
        } else {
          // A word too wide for a line is broken between grapheme clusters.
          Pieces pieces(word);
          Piece p;
          while (pieces.Next(p)) {
            // Escapes take no columns and never start a line. The check for a non-empty line lets
            // a cluster wider than the whole width stand on its own line without an empty one
            // before it.
            if (!p.escape && line_width + p.width > width && line_width > 0) {
              TrimRight(line);
              lines.push_back(std::move(line));
              line.clear();
              line_width = 0;
            }
            line.append(word.substr(p.begin, p.end - p.begin));
            line_width += p.width;
          }
        }
        i = j;
      }
      TrimRight(line);
      lines.push_back(std::move(line));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string Wrap(std::string_view text, int width) {
  std::string out;
  auto lines = WrapLines(text, width);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Newlines go between lines only, so the result ends with one only if the last line is empty
    // and not the first.
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace qo::term
