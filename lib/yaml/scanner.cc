/*
 * Reads a common part of YAML straight from the text into events, one document per NextDocument
 * call, and gives up on the rest so that libyaml can take over. The constructor checks the
 * characters once; then Node looks at the first character of a value and hands it to a reader for
 * that form, and the block collections call Node again for their values. They share the position,
 * line number and line start, which NewLine moves together. A false from a reader travels up to
 * NextDocument, which refuses that call and every later one, leaving the events written so far
 * incomplete.
 */
#include "lib/yaml/scanner.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "lib/gofmt/quote.h"

namespace qo::yaml::events {
namespace {

// Deeper nesting goes to libyaml, keeping this scanner's recursion short.
constexpr size_t kMaxNesting = 200;
// A document's events are held until its end; past this many (about 8 MB of
// them, a document far larger than any single manifest, such as a whole
// List) the rest goes to libyaml, which streams them.
constexpr size_t kMaxDocumentEvents = size_t{1} << 16;
// libyaml forgets a possible key 1024 characters on; longer keys go to it.
constexpr size_t kMaxKeyBytes = 1000;

// Whether `s` holds only what the scanner reads: UTF-8 that libyaml takes
// without complaint, no line breaks but "\n" and "\r\n", no NEL, line
// or paragraph separators and no byte order mark inside. Fills where each
// character of more than one byte starts (as offsets in `s`) and how many
// bytes past the first these characters take, counted up to each one.
bool Readable(std::string_view s, std::vector<size_t>& wide_starts, std::vector<size_t>& wide_extra) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    // Eight printable ASCII characters at a time.
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, b + i, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      // Subtracting 0x20 sets the top bit of a byte below it: a line feed, 0x0A, becomes 0xEA. A
      // borrow can flag the neighbouring byte as well, but that only sends the block to the slower
      // checks below.
      const uint64_t below_space = (w - 0x20 * kOnes) & ~w;
      const uint64_t del = ((w ^ (0x7F * kOnes)) - kOnes) & ~(w ^ (0x7F * kOnes));
      if (((w | below_space | del) & kHigh) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = b[i];
    if ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t') {
      i++;
      continue;
    }
    if (c == '\r') {
      if (i + 1 < n && b[i + 1] == '\n') {
        i += 2;
        continue;
      }
      return false;
    }
    if (c < 0x80) return false;
    char32_t r;
    size_t w;
    if ((c & 0xE0) == 0xC0) {
      w = 2;
      r = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      w = 3;
      r = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      w = 4;
      r = c & 0x07;
    } else {
      return false;
    }
    if (i + w > n) return false;
    for (size_t k = 1; k < w; k++) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      r = r << 6 | (b[i + k] & 0x3F);
    }
    // Refuses a character written with more bytes than it needs: C0 AF decodes to 0x2F, which fits
    // one byte.
    if ((w == 2 && r < 0x80) || (w == 3 && r < 0x800) || (w == 4 && r < 0x10000)) return false;
    // The last test also catches characters past U+FFFF; the inner condition lets those through up
    // to U+10FFFF, so below that range it refuses just U+FFFE and U+FFFF.
    if (r < 0xA0 || (r >= 0xD800 && r <= 0xDFFF) || r == 0x2028 || r == 0x2029 || r == 0xFEFF || r >= 0xFFFE) {
      if (r < 0x10000 || r > 0x10FFFF) return false;
    }
    wide_starts.push_back(i);
    // A running total: a two-byte character followed by a three-byte one gives 1, then 3. A single
    // entry is thus enough to turn a byte offset into a character index.
    wide_extra.push_back((wide_extra.empty() ? 0 : wide_extra.back()) + w - 1);
    i += w;
  }
  return true;
}

// Characters a plain scalar in block context goes on over without a look.
constexpr auto kPlainRun = [] {
  std::array<bool, 256> t{};
  // '#' stays in the run, since it starts a comment only after a blank, where Plain looks for it.
  // ':' is left out because it may end a key.
  for (int c = 0; c < 256; c++) t[c] = c != ' ' && c != '\n' && c != '\r' && c != ':' && c != '\t';
  return t;
}();

bool IsFlowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

}  // namespace

Scanner::Scanner(std::string_view text) : s_(text) {
  if (s_.starts_with("\xEF\xBB\xBF")) base_ = 3;
  p_ = line_start_ = base_;
  usable_ = Readable(s_.substr(base_), wide_starts_, wide_extra_);
  for (size_t& w : wide_starts_) w += base_;
}

// A marker counts only at the start of a line and with a blank or the end after it, so "---a" is
// ordinary text.
bool Scanner::AtDocMarker() const {
  if (p_ != line_start_ || p_ + 3 > s_.size()) return false;
  const char c = s_[p_];
  if (c != '-' && c != '.') return false;
  return s_[p_ + 1] == c && s_[p_ + 2] == c && IsBlankz(p_ + 3);
}

void Scanner::NewLine() {
  // Readable let '\r' through only before '\n', so the two bytes are one break. The caller must
  // already stand on a break.
  p_ += Cur() == '\r' ? 2 : 1;
  line_++;
  line_start_ = p_;
}

void Scanner::SkipToToken() {
  for (;;) {
    while (Cur() == ' ') p_++;
    if (Cur() == '#') {
      const void* nl = std::memchr(s_.data() + p_, '\n', s_.size() - p_);
      p_ = nl ? static_cast<size_t>(static_cast<const char*>(nl) - s_.data()) : s_.size();
      // Steps back to the '\r' so that NewLine takes "\r\n" as one break.
      if (p_ < s_.size() && s_[p_ - 1] == '\r') p_--;
    }
    if (!IsBreak(p_)) return;
    NewLine();
  }
}

size_t Scanner::WideBefore(size_t pos) const {
  // Positions asked for move little from one to the next.
  size_t& n = wide_hint_;
  while (n < wide_starts_.size() && wide_starts_[n] < pos) n++;
  while (n > 0 && wide_starts_[n - 1] >= pos) n--;
  return n;
}

size_t Scanner::CharIndex(size_t pos) const {
  const size_t n = WideBefore(pos);
  // For a two-byte character and then a colon, the colon is at byte 2 but has index 1.
  return pos - base_ - (n == 0 ? 0 : wide_extra_[n - 1]);
}

Pos Scanner::MarkOf(const At& a) const {
  Pos m;
  m.offset = a.pos;
  m.line = a.line;
  const size_t n = WideBefore(a.pos);
  m.index = a.pos - base_ - (n == 0 ? 0 : wide_extra_[n - 1]);
  // Within a line of single bytes, the column counts bytes.
  m.column = n == 0 || wide_starts_[n - 1] < a.line_start ? a.pos - a.line_start : m.index - CharIndex(a.line_start);
  return m;
}

size_t Scanner::Column() { return MarkOf(Here()).column; }

Pos Scanner::EndMark(int indent) {
  Pos m = HereMark();
  // At the end of the stream, libyaml first closes the collections indented
  // past the last line's column where it stands, then moves to a line of its
  // own to close the rest.
  if (AtEnd() && m.column != 0 && indent <= static_cast<int>(m.column)) {
    // Only line and column move; offset and index go on naming the end of the text. Text that ends
    // in a line break is already at column 0 and needs no move.
    m.line++;
    m.column = 0;
  }
  return m;
}

std::string& Scanner::Store() { return store_.emplace_back(); }

void Scanner::Emit(Event::Type type, Pos start, Pos end, bool flow) {
  Event& e = out_->emplace_back();
  e.type = type;
  e.flow = flow;
  e.start = start;
  e.end = end;
}

void Scanner::EmitScalar(std::string_view value, ScalarStyle style, Pos start, Pos end) {
  Event& e = out_->emplace_back();
  e.type = Event::kScalar;
  e.value = value;
  e.style = style;
  e.start = start;
  e.end = end;
}

Scanner::Step Scanner::NextDocument(std::vector<Event>& out) {
  if (!usable_) return Step::kGiveUp;
  if (done_) return Step::kEnd;
  out.clear();
  store_.clear();
  out_ = &out;
  // Clearing usable_ makes the refusal final, as p_ is left wherever the scan stopped.
  auto give_up = [&] {
    usable_ = false;
    return Step::kGiveUp;
  };
  SkipToToken();
  if (AtEnd()) {
    done_ = true;
    return Step::kEnd;
  }
  if (AtDocMarker() && Cur() == '-') {
    const Pos s = HereMark();
    p_ += 3;
    Emit(Event::kDocumentStart, s, HereMark());
  } else {
    // After the first document, each one starts with "---".
    if (!first_ || AtDocMarker() || Cur() == '%') return give_up();
    const Pos s = HereMark();
    Emit(Event::kDocumentStart, s, s);
    out.back().implicit = true;
  }
  first_ = false;
  // With a parent indent of -1, text at column 0 counts as indented deeper than the parent.
  if (!Node(-1, Ctx::kRoot, Pos{}, 0)) return give_up();
  SkipToToken();
  // A following "---" ends this document but is not consumed, since it opens the next one. The
  // "..." below is consumed, and only a comment may follow it on its line.
  if (AtEnd() || (AtDocMarker() && Cur() == '-')) {
    const Pos m = EndMark(-1);
    Emit(Event::kDocumentEnd, m, m);
    out.back().implicit = true;
  } else if (AtDocMarker()) {
    const Pos s = HereMark();
    p_ += 3;
    Emit(Event::kDocumentEnd, s, HereMark());
    while (Cur() == ' ') p_++;
    if (Cur() == '#') {
      while (!AtEnd() && !IsBreak(p_)) p_++;
    }
    if (!AtEnd() && !IsBreak(p_)) return give_up();
  } else {
    return give_up();
  }
  return Step::kDocument;
}

bool Scanner::Node(int parent_indent, Ctx ctx, Pos empty_mark, size_t depth) {
  if (depth > kMaxNesting || out_->size() > kMaxDocumentEvents) return false;
  while (Cur() == ' ') p_++;
  if (Cur() == '#' || IsBreak(p_) || AtEnd()) SkipToToken();
  bool new_line = true;
  for (size_t i = line_start_; i < p_; i++) {
    if (s_[i] != ' ') {
      new_line = false;
      break;
    }
  }
  if (AtEnd() || AtDocMarker()) {
    // An empty value has no text of its own, so it takes the mark just after the ':' or '-' that
    // the caller passed in.
    const Pos m = ctx == Ctx::kRoot ? EndMark(-1) : empty_mark;
    EmitScalar({}, ScalarStyle::kPlain, m, m);
    return true;
  }
  const int col = static_cast<int>(Column());
  // Text at or left of the parent's column belongs to an outer collection, so this node is empty.
  // The exception is a list written at the same column as its key, which is that key's value.
  if (new_line && col <= parent_indent) {
    if (ctx == Ctx::kValue && col == parent_indent && IsEntry(p_)) return Sequence(col, true, depth + 1);
    EmitScalar({}, ScalarStyle::kPlain, empty_mark, empty_mark);
    return true;
  }
  const char c = Cur();
  if (IsEntry(p_)) {
    // "- - a" nests on one line, but "k: - a" is refused.
    if (!new_line && ctx != Ctx::kEntry) return false;
    return Sequence(col, false, depth + 1);
  }
  if (c == '[' || c == '{') return Flow(depth + 1) && RestOfLineEmpty();
  if (c == '|' || c == '>') return BlockScalar(parent_indent);
  ScalarScan sc;
  ScalarStyle style = ScalarStyle::kPlain;
  if (c == '\'' || c == '"') {
    style = c == '"' ? ScalarStyle::kDoubleQuoted : ScalarStyle::kSingleQuoted;
    if (!Quoted(sc)) return false;
    size_t q = p_;
    while (C(q) == ' ') q++;
    if (C(q) == ':' && IsBlankz(q + 1)) {
      sc.colon = true;
      p_ = q;
    }
  } else if (c != '-' && std::strchr("?:,[]{}#&*!|>'\"%@`", c) == nullptr) {
    if (!Plain(parent_indent, sc)) return false;
  } else if (c == '-') {
    if (!Plain(parent_indent, sc)) return false;
  } else {
    return false;
  }
  if (sc.colon) {
    if (sc.multi_line || p_ - sc.start.pos > kMaxKeyBytes) return false;
    // Refuses a second key on a line, as in "a: b: c", while "- a: 1" may start a mapping whose
    // indent is the column of the a.
    if (!new_line && ctx != Ctx::kEntry) return false;
    return Mapping(col, sc, style, depth + 1);
  }
  // What follows a quoted scalar on its last line would be read against the
  // indentation of where the scalar began.
  if (style != ScalarStyle::kPlain && !RestOfLineEmpty()) return false;
  EmitScalar(sc.value, style, MarkOf(sc.start), MarkOf(sc.end));
  return true;
}

bool Scanner::RestOfLineEmpty() const {
  size_t q = p_;
  while (C(q) == ' ') q++;
  return q >= s_.size() || IsBreak(q) || (C(q) == '#' && q > p_);
}

bool Scanner::Key(int parent_indent, ScalarScan& out, ScalarStyle& style) {
  const char c = Cur();
  if (c == '\'' || c == '"') {
    style = c == '"' ? ScalarStyle::kDoubleQuoted : ScalarStyle::kSingleQuoted;
    if (!Quoted(out)) return false;
    size_t q = p_;
    while (C(q) == ' ') q++;
    if (C(q) != ':' || !IsBlankz(q + 1)) return false;
    p_ = q;
  } else if (c != '\0' && !IsBlankz(p_) && std::strchr("?:,[]{}#&*!|>'\"%@`", c) == nullptr) {
    style = ScalarStyle::kPlain;
    if (c == '-' && IsBlankz(p_ + 1)) return false;
    if (!Plain(parent_indent, out) || !out.colon) return false;
  } else {
    return false;
  }
  return !out.multi_line && p_ - out.start.pos <= kMaxKeyBytes;
}

bool Scanner::Mapping(int indent, const ScalarScan& first_key, ScalarStyle key_style, size_t depth) {
  if (depth > kMaxNesting) return false;
  const Pos start = MarkOf(first_key.start);
  Emit(Event::kMappingStart, start, start);
  ScalarScan key = first_key;
  ScalarStyle style = key_style;
  for (;;) {
    // Each round starts with p_ on the colon of the key in hand; Node and Key both leave it there.
    EmitScalar(key.value, style, MarkOf(key.start), MarkOf(key.end));
    p_++;  // ':'
    if (!Node(indent, Ctx::kValue, HereMark(), depth)) return false;
    SkipToToken();
    if (AtEnd() || AtDocMarker()) break;
    const int col = static_cast<int>(Column());
    // A smaller column ends this mapping and the line is left for the caller that owns it; a
    // larger one fits no open collection.
    if (col < indent) break;
    if (col > indent) return false;
    // Plain sets colon and multi_line to true but does not clear them, so a reused scan would
    // carry over the last key's values.
    key = ScalarScan{};
    if (!Key(indent, key, style)) return false;
  }
  const Pos end = EndMark(indent);
  Emit(Event::kMappingEnd, end, end);
  return true;
}

bool Scanner::Sequence(int indent, bool indentless, size_t depth) {
  if (depth > kMaxNesting) return false;
  const Pos start = HereMark();
  // For a list at its key's column the start event covers the dash; otherwise it has no width.
  const Pos start_end = indentless ? MarkOf(At{p_ + 1, line_, line_start_}) : start;
  Emit(Event::kSequenceStart, start, start_end);
  for (;;) {
    p_++;  // '-'
    if (!Node(indent, Ctx::kEntry, HereMark(), depth)) return false;
    SkipToToken();
    if (AtEnd() || AtDocMarker()) break;
    const int col = static_cast<int>(Column());
    if (col == indent && IsEntry(p_)) continue;
    // At the same column without a dash, a list written level with its key is over and the next
    // key follows; in any other list such a line is refused.
    if (col < indent || (indentless && col == indent)) break;
    return false;
  }
  const Pos end = EndMark(indent);
  Emit(Event::kSequenceEnd, end, end);
  return true;
}

bool Scanner::Plain(int parent_indent, ScalarScan& out) {
  const int indent = parent_indent + 1;
  out.start = out.end = Here();
  const size_t begin = p_;
  // Stays null while the value is one slice of the input; the first line join copies the text so
  // far and builds on from there.
  std::string* own = nullptr;
  bool leading_blanks = false;
  size_t trailing = 0;
  size_t ws_b = 0, ws_e = 0;
  for (;;) {
    if (AtDocMarker() || Cur() == '#') break;
    while (!IsBlankz(p_)) {
      if (Cur() == '\t') return false;
      if (Cur() == ':' && IsBlankz(p_ + 1)) {
        out.colon = true;
        break;
      }
      // One break becomes a space; with more, the first is dropped and the others become line
      // feeds: "a\nb" gives "a b" and "a\n\nb" gives "a\nb". Joining waits until more text is
      // found, so breaks at the end are dropped.
      if (leading_blanks) {
        if (own == nullptr) {
          own = &Store();
          own->assign(s_.data() + begin, out.end.pos - begin);
        }
        if (trailing == 0) {
          *own += ' ';
        } else {
          own->append(trailing, '\n');
        }
        trailing = 0;
        leading_blanks = false;
        out.multi_line = true;
      } else if (ws_b != ws_e) {
        // Spaces between words are added only once another word follows. While own is null the
        // slice holds them already.
        if (own != nullptr) own->append(s_.data() + ws_b, ws_e - ws_b);
        ws_b = ws_e = 0;
      }
      // The character, and those after it that cannot end the scalar.
      size_t q = p_ + 1;
      while (q < s_.size() && kPlainRun[static_cast<unsigned char>(s_[q])]) q++;
      if (own != nullptr) own->append(s_.data() + p_, q - p_);
      p_ = q;
      out.end = Here();
    }
    if (!(Cur() == ' ' || IsBreak(p_))) break;
    while (Cur() == ' ' || IsBreak(p_)) {
      if (Cur() == ' ') {
        if (!leading_blanks) {
          if (ws_b == ws_e) ws_b = p_;
          ws_e = p_ + 1;
        }
        p_++;
      } else {
        if (!leading_blanks) {
          ws_b = ws_e = 0;
          leading_blanks = true;
        } else {
          trailing++;
        }
        NewLine();
      }
    }
    // Only spaces precede on a new line; within a line the column is past
    // the scalar's start.
    if (leading_blanks && static_cast<int>(p_ - line_start_) < indent) break;
  }
  out.value = own != nullptr ? std::string_view(*own) : s_.substr(begin, out.end.pos - begin);
  // A colon that comes first on a later line adds no text, so the loop did not set multi_line;
  // comparing lines catches it.
  if (line_ != out.start.line && out.colon) out.multi_line = true;
  return true;
}

bool Scanner::Quoted(ScalarScan& out) {
  const char q = Cur();
  const bool single = q == '\'';
  out.start = Here();
  p_++;
  // The common case: one line, nothing escaped.
  size_t i = p_;
  while (i < s_.size()) {
    const char c = s_[i];
    if (c == q || c == '\n' || c == '\r' || c == '\t' || (!single && c == '\\')) break;
    i++;
  }
  // In single quotes a doubled quote stands for one quote, so it needs the slower path, which
  // starts again just after the opening quote.
  if (i < s_.size() && s_[i] == q && !(single && C(i + 1) == '\'')) {
    out.value = s_.substr(p_, i - p_);
    p_ = i + 1;
    out.end = Here();
    return true;
  }
  std::string& v = Store();
  const size_t start_line = line_;
  std::string ws;
  bool leading_break = false;
  size_t trailing = 0;
  for (;;) {
    if (AtDocMarker() || AtEnd()) return false;
    bool leading_blanks = false;
    while (!IsBlankz(p_)) {
      const char c = Cur();
      if (c == '\t') return false;
      if (single && c == '\'' && C(p_ + 1) == '\'') {
        v += '\'';
        p_ += 2;
      } else if (c == q) {
        break;
      } else if (!single && c == '\\' && IsBreak(p_ + 1)) {
        // An escaped break joins two lines with nothing between them. leading_break stays false,
        // so the folding below adds no space.
        p_++;
        NewLine();
        leading_blanks = true;
        break;
      } else if (!single && c == '\\') {
        const char e = C(p_ + 1);
        size_t hex = 0;
        switch (e) {
          case '0': v += '\0'; break;
          case 'a': v += '\x07'; break;
          case 'b': v += '\x08'; break;
          case 't': v += '\x09'; break;
          case 'n': v += '\x0A'; break;
          case 'v': v += '\x0B'; break;
          case 'f': v += '\x0C'; break;
          case 'r': v += '\x0D'; break;
          case 'e': v += '\x1B'; break;
          case ' ': v += ' '; break;
          case '"': v += '"'; break;
          case '\\': v += '\\'; break;
          case 'N': v += "\xC2\x85"; break;
          case '_': v += "\xC2\xA0"; break;
          case 'L': v += "\xE2\x80\xA8"; break;
          case 'P': v += "\xE2\x80\xA9"; break;
          case 'x': hex = 2; break;
          case 'u': hex = 4; break;
          case 'U': hex = 8; break;
          default: return false;
        }
        p_ += 2;
        if (hex != 0) {
          char32_t r = 0;
          for (size_t k = 0; k < hex; k++) {
            const int d = gofmt::HexDigitValue(C(p_ + k));
            if (d < 0) return false;
            r = r << 4 | static_cast<char32_t>(d);
          }
          // Surrogates and values past the last code point have no valid UTF-8 form.
          if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) return false;
          gofmt::AppendRune(v, r);
          p_ += hex;
        }
      } else {
        v += c;
        p_++;
      }
    }
    if (Cur() == q) break;
    while (Cur() == ' ' || IsBreak(p_)) {
      if (Cur() == ' ') {
        // Held back in ws, since spaces before a line break are dropped and only those inside a
        // line are kept.
        if (!leading_blanks) ws += ' ';
        p_++;
      } else {
        if (!leading_blanks) {
          ws.clear();
          leading_break = true;
          leading_blanks = true;
        } else {
          trailing++;
        }
        NewLine();
      }
    }
    if (leading_blanks) {
      if (leading_break && trailing == 0) {
        v += ' ';
      } else {
        v.append(trailing, '\n');
      }
      leading_break = false;
      trailing = 0;
    } else {
      v += ws;
      ws.clear();
    }
  }
  p_++;
  out.end = Here();
  out.multi_line = line_ != start_line;
  out.value = v;
  return true;
}

// Passes over blank lines and the indentation of the next text line, adding one line feed to
// breaks for each break. An *indent of 0 asks it to find the indentation. Afterwards p_ stands at
// the first text, or short of *indent when the block is over.
bool Scanner::BlockBreaks(int parent_indent, int* indent, std::string& breaks, At* end_mark) {
  int max_indent = 0;
  *end_mark = Here();
  for (;;) {
    while ((*indent == 0 || static_cast<int>(p_ - line_start_) < *indent) && Cur() == ' ') p_++;
    // Only spaces precede, but where the indicator's line ends the stream.
    const int col = static_cast<int>(AtEnd() ? Column() : p_ - line_start_);
    if (col > max_indent) max_indent = col;
    if ((*indent == 0 || col < *indent) && Cur() == '\t') return false;
    if (!IsBreak(p_)) break;
    breaks += '\n';
    NewLine();
    *end_mark = Here();
  }
  if (*indent == 0) {
    *indent = max_indent;
    // The deepest column seen counts, blank lines included, but at least one past the parent. With
    // parent 2 and text at column 2 the result is 3, so the caller finds the line too shallow and
    // the block is empty.
    if (*indent < parent_indent + 1) *indent = parent_indent + 1;
    if (*indent < 1) *indent = 1;
  }
  return true;
}

bool Scanner::BlockScalar(int parent_indent) {
  const At start = Here();
  const bool literal = Cur() == '|';
  p_++;
  // chomp is -1 to strip all final breaks, 0 to keep one and 1 to keep them all; an increment of 0
  // means no indentation was given.
  int chomp = 0, increment = 0;
  auto digit = [&] {
    if (Cur() < '0' || Cur() > '9') return true;
    if (Cur() == '0') return false;
    increment = Cur() - '0';
    p_++;
    return true;
  };
  if (Cur() == '+' || Cur() == '-') {
    chomp = Cur() == '+' ? 1 : -1;
    p_++;
    if (!digit()) return false;
  } else if (Cur() >= '0' && Cur() <= '9') {
    if (!digit()) return false;
    if (Cur() == '+' || Cur() == '-') {
      chomp = Cur() == '+' ? 1 : -1;
      p_++;
    }
  }
  while (Cur() == ' ') p_++;
  if (Cur() == '#') {
    while (!AtEnd() && !IsBreak(p_)) p_++;
  }
  if (!AtEnd() && !IsBreak(p_)) return false;
  if (IsBreak(p_)) NewLine();
  At end_mark;
  // An explicit indentation counts from the parent: 2 under a parent at column 4 gives 6. At the
  // root it is taken as it is.
  int indent = increment == 0 ? 0 : (parent_indent >= 0 ? parent_indent + increment : increment);
  std::string& out = Store();
  std::string trailing;
  bool leading_break = false;
  if (!BlockBreaks(parent_indent, &indent, trailing, &end_mark)) return false;
  bool leading_blank = false;
  while (!AtEnd() && static_cast<int>(p_ - line_start_) == indent) {
    const bool trailing_blank = Cur() == ' ' || Cur() == '\t';
    // Folding applies only between two lines that both start with text. "a\nb" gives "a b"; with a
    // blank line between, the first break is dropped and trailing supplies one line feed. Next to
    // a line starting with a blank, the breaks are kept.
    if (!literal && leading_break && !leading_blank && !trailing_blank) {
      if (trailing.empty()) out += ' ';
    } else if (leading_break) {
      out += '\n';
    }
    leading_break = false;
    out += trailing;
    trailing.clear();
    leading_blank = Cur() == ' ' || Cur() == '\t';
    const size_t b = p_;
    while (!AtEnd() && !IsBreak(p_)) p_++;
    out.append(s_.data() + b, p_ - b);
    if (IsBreak(p_)) {
      leading_break = true;
      NewLine();
    }
    if (!BlockBreaks(parent_indent, &indent, trailing, &end_mark)) return false;
  }
  // For "x" followed by one blank line, stripping gives "x", the default "x\n" and keeping
  // "x\n\n".
  if (chomp != -1 && leading_break) out += '\n';
  if (chomp == 1) out += trailing;
  EmitScalar(out, literal ? ScalarStyle::kLiteral : ScalarStyle::kFolded, MarkOf(start), MarkOf(end_mark));
  return true;
}

// Reads a bracketed collection that fits on one line. Only spaces are skipped between items, so a
// line break or a comment reaches a check that returns false.
bool Scanner::Flow(size_t depth) {
  if (depth > kMaxNesting) return false;
  const bool map = Cur() == '{';
  const char close = map ? '}' : ']';
  const Pos start = HereMark();
  p_++;
  Emit(map ? Event::kMappingStart : Event::kSequenceStart, start, HereMark(), true);
  bool first = true;
  for (;;) {
    while (Cur() == ' ') p_++;
    if (Cur() == close) break;
    if (!first) {
      if (Cur() != ',') return false;
      p_++;
      while (Cur() == ' ') p_++;
      // Allows a comma before the closing bracket, as in "[a, b,]".
      if (Cur() == close) break;
    }
    first = false;
    if (map) {
      const char c = Cur();
      if (c == '[' || c == '{') return false;  // collections as keys
      if (!FlowNode(depth)) return false;
      while (Cur() == ' ') p_++;
      if (Cur() != ':' || !IsBlankz(p_ + 1)) return false;
      p_++;
      while (Cur() == ' ') p_++;
      if (Cur() == ',' || Cur() == close) return false;
      if (!FlowNode(depth)) return false;
    } else {
      if (!FlowNode(depth)) return false;
      while (Cur() == ' ') p_++;
      if (Cur() == ':') return false;  // a single-pair mapping
    }
  }
  const Pos end = HereMark();
  p_++;
  Emit(map ? Event::kMappingEnd : Event::kSequenceEnd, end, HereMark());
  return true;
}

bool Scanner::FlowNode(size_t depth) {
  const char c = Cur();
  if (c == '[' || c == '{') return Flow(depth + 1);
  ScalarScan sc;
  ScalarStyle style = ScalarStyle::kPlain;
  if (c == '\'' || c == '"') {
    style = c == '"' ? ScalarStyle::kDoubleQuoted : ScalarStyle::kSingleQuoted;
    if (!Quoted(sc) || sc.multi_line) return false;
  } else if (!FlowPlain(sc)) {
    return false;
  }
  EmitScalar(sc.value, style, MarkOf(sc.start), MarkOf(sc.end));
  return true;
}

bool Scanner::FlowPlain(ScalarScan& out) {
  const char c = Cur();
  if (IsBlankz(p_) || std::strchr("?:,[]{}#&*!|>'\"%@`", c) != nullptr) return false;
  // A dash starts a scalar only with text right behind it, as in -1.
  if (c == '-' && (IsBlankz(p_ + 1) || IsFlowIndicator(C(p_ + 1)))) return false;
  out.start = Here();
  const size_t begin = p_;
  for (;;) {
    while (!IsBlankz(p_) && !IsFlowIndicator(Cur())) {
      if (Cur() == ':' && IsBlankz(p_ + 1)) break;
      if (Cur() == ':' || Cur() == '?' || Cur() == '\t') return false;
      p_++;
    }
    out.end = Here();
    // Looks past the spaces without moving p_: "a b" goes on as one scalar, while before a comma,
    // bracket, '#' or ':' the scalar ends at its last character.
    size_t q = p_;
    while (C(q) == ' ') q++;
    if (C(q) == ':' && !IsBlankz(q + 1)) return false;  // ":x" goes on the scalar
    if (q > p_ && !IsBlankz(q) && !IsFlowIndicator(C(q)) && C(q) != '#' && C(q) != ':') {
      p_ = q;
      continue;
    }
    break;
  }
  out.value = s_.substr(begin, out.end.pos - begin);
  return true;
}

}  // namespace qo::yaml::events
