/*
 * Turns JSON text into generic values and reports errors with byte offsets. One parser template
 * serves both the sorted-key and the ordered value type; members of ordered objects are gathered
 * on a side list and moved into their object when it closes. A failing step records a message and
 * returns false, and the entry points turn that into an error. A number too large for a double is
 * held back, so that a syntax error later in the text wins. The stream decoder runs a fresh parser
 * over its buffer for each value, and starts the value over when more input arrives.
 */
#include "lib/json/parse.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "lib/json/utf8.h"

namespace qo::json {
namespace {

// Go's quoteChar: the offending byte as it appears in syntax errors.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string s = "'";
  if (c < 0x20 || c == 0x7f) {
    s += "\\x";
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0xf]);
  } else if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0xa0 || c == 0xad) {
    // Not printable as a Latin-1 rune.
    s += "\\u00";
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0xf]);
  } else {
    AppendRune(s, c);
  }
  s.push_back('\'');
  return s;
}

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end the fast path of string scanning.
struct StringTable {
  bool stop[256] = {};
  constexpr StringTable() {
    // Bytes from 0x80 up stop the fast path too, because UTF-8 sequences have to be checked and
    // bad ones replaced.
    for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  }
};
constexpr StringTable kStringTable;

template <typename J>
class Parser {
 public:
  // Offsets in errors count from the start of `s`, not from `pos`, which is what lets the stream
  // decoder start in the middle of its buffer.
  explicit Parser(std::string_view s, size_t pos = 0, bool keep_uint64 = false)
      : s_(s), pos_(pos), keep_uint64_(keep_uint64) {}

  bool saw_unsigned() const { return saw_unsigned_; }

  // Parses one value starting at pos() (leading whitespace skipped).
  // Nesting is followed on an explicit stack, so deep documents cost heap
  // rather than call stack.
  bool Value(J& root) {
    stack_.clear();
    // Points at the slot the next value goes into: the root, the last element of an open array, or
    // the pending member of an open object. It stays valid while a nested value is read, because
    // an array grows only after its last element is complete and frames do not move.
    J* target = &root;
    for (;;) {
      // Read one value into *target; a container that has members leaves
      // them to be read next.
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      char c = s_[pos_];
      switch (c) {
        case '{':
        case '[': {
          // Checked before the bracket is consumed, so the error offset falls on the bracket that
          // goes one level too deep. Empty containers count as well.
          if (stack_.size() + 1 > static_cast<size_t>(kMaxDepth)) return TooDeep();
          bool is_object = c == '{';
          ++pos_;
          *target = J(is_object ? nlohmann::json::value_t::object : nlohmann::json::value_t::array);
          SkipSpace();
          if (pos_ >= s_.size()) return Eof();
          // An empty container is already complete and never gets a frame. This is also the one
          // place where a closing bracket may directly follow the opening one.
          if (s_[pos_] == (is_object ? '}' : ']')) {
            ++pos_;
            break;
          }
          // Remembers where this object's members will begin in members_; whatever lies before
          // that index belongs to objects further out.
          stack_.push_back(Frame{target, members_.size(), is_object, std::string(), J()});
          Frame& f = stack_.back();
          if (is_object) {
            if (!Key(f)) return false;
            target = &f.pending;
          } else {
            auto& arr = target->template get_ref<typename J::array_t&>();
            // The element is created first and filled in place, which saves moving a finished
            // value into the array.
            arr.emplace_back();
            target = &arr.back();
          }
          continue;
        }
        case '"':
          *target = J(nlohmann::json::value_t::string);
          if (!String(target->template get_ref<typename J::string_t&>())) return false;
          break;
        case 't':
          *target = true;
          if (!Literal("true")) return false;
          break;
        case 'f':
          *target = false;
          if (!Literal("false")) return false;
          break;
        case 'n':
          *target = nullptr;
          if (!Literal("null")) return false;
          break;
        default:
          if (c != '-' && !IsDigit(c)) return Invalid("looking for beginning of value");
          if (!Number(*target)) return false;
      }
      // A value is complete: store it, then go on to the next member or
      // close the containers that end here.
      for (;;) {
        // The root is complete. pos_ is just past it and trailing space is left alone, so callers
        // can either demand the end of the text or go on to another value.
        if (stack_.empty()) return true;
        Frame& f = stack_.back();
        if (f.is_object) {
          if constexpr (kOrdered) {
            members_.emplace_back(std::move(f.key), std::move(f.pending));
          } else {
            // A repeated key takes its last value here, as in ordered objects: {"a":1,"a":2} gives
            // 2.
            f.container->template get_ref<typename J::object_t&>().insert_or_assign(std::move(f.key),
                                                                                    std::move(f.pending));
          }
          f.pending = J();
          SkipSpace();
          if (pos_ >= s_.size()) return Eof();
          c = s_[pos_];
          if (c == ',') {
            ++pos_;
            SkipSpace();
            if (pos_ >= s_.size()) return Eof();
            // A comma commits to another member, so {"a":1,} fails on the brace, "looking for
            // beginning of object key string".
            if (!Key(f)) return false;
            target = &f.pending;
            break;
          }
          if (c == '}') {
            ++pos_;
            // Must run before the pop, which destroys the frame that `f` refers to.
            if constexpr (kOrdered) MoveMembers(f.container->template get_ref<typename J::object_t&>(), f.members_start);
            stack_.pop_back();
            // The container just closed is itself a finished value, so the loop goes round again
            // to store it in its parent or to return.
            continue;
          }
          return Invalid("after object key:value pair");
        }
        SkipSpace();
        if (pos_ >= s_.size()) return Eof();
        c = s_[pos_];
        if (c == ',') {
          ++pos_;
          auto& arr = f.container->template get_ref<typename J::array_t&>();
          // The new element is read by the outer loop, where a ']' is no value; that is how [1,]
          // gets refused.
          arr.emplace_back();
          target = &arr.back();
          break;
        }
        if (c == ']') {
          ++pos_;
          stack_.pop_back();
          continue;
        }
        return Invalid("after array element");
      }
    }
  }

  // Fails unless only whitespace follows.
  bool End() {
    SkipSpace();
    if (pos_ < s_.size()) return Invalid("after top-level value");
    return true;
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  size_t pos() const { return pos_; }
  bool at_eof() const { return eof_; }

  // The error after a failed call, or a deferred number range error.
  std::optional<Error> TakeError() {
    // A syntax error takes precedence over a held-back range error: the text [1e400 reports the
    // missing end, not the number. After a failed call a message is set, so callers may
    // dereference the result. The held-back error is moved out, so take it once.
    if (!message_.empty()) {
      return Error(message_)
          .WithKind(kSyntaxError)
          .WithPayload(std::make_shared<SyntaxErrorInfo>(static_cast<int64_t>(offset_)));
    }
    return std::move(deferred_);
  }

 private:
  // Error paths stay out of line: they would otherwise enlarge the frames of
  // the recursive functions that deep documents stack up.
  [[gnu::noinline, gnu::cold]] bool Eof() {
    eof_ = true;
    message_ = "unexpected end of JSON input";
    offset_ = s_.size();
    return false;
  }

  [[gnu::noinline, gnu::cold]] bool Invalid(const char* context) {
    // Reads the byte at pos_, so callers must have checked that it exists and must leave pos_ on
    // the offending byte. The offset counts that byte too: for {x it is 2.
    message_ = "invalid character " + QuoteChar(static_cast<unsigned char>(s_[pos_])) + " " + context;
    offset_ = pos_ + 1;
    return false;
  }

  [[gnu::noinline, gnu::cold]] bool BadLiteral(std::string_view word, char expected) {
    std::string ctx = fmt::format("in literal {} (expecting '{}')", word, expected);
    return Invalid(ctx.c_str());
  }

  [[gnu::noinline, gnu::cold]] bool TooDeep() {
    message_ = "exceeded max depth";
    offset_ = pos_ + 1;
    return false;
  }

  bool Literal(std::string_view word) {
    // Starts at 1 because the caller chose the word by its first letter. On a mismatch pos_ moves
    // to the wrong byte, so "trux" complains about 'x' at offset 4, expecting 'e'.
    for (size_t i = 1; i < word.size(); ++i) {
      size_t p = pos_ + i;
      if (p >= s_.size()) return Eof();
      if (s_[p] != word[i]) {
        pos_ = p;
        return BadLiteral(word, word[i]);
      }
    }
    pos_ += word.size();
    return true;
  }

  // An open container: where it is, and for objects the member being read.
  struct Frame {
    // Not owned: it points into the root, a parent array or a parent frame's pending value.
    J* container;
    size_t members_start;  // ordered objects: first of their collected members
    bool is_object;
    std::string key;
    J pending;
  };

  // Reads `"key":` (pos_ on the quote) into f.key.
  bool Key(Frame& f) {
    // Callers have skipped space and checked that a byte is there.
    if (s_[pos_] != '"') return Invalid("looking for beginning of object key string");
    f.key.clear();
    if (!String(f.key)) return false;
    SkipSpace();
    if (pos_ >= s_.size()) return Eof();
    if (s_[pos_] != ':') return Invalid("after object key");
    ++pos_;
    return true;
  }

  // Moves the members collected since `start` into an ordered object: a
  // repeated key keeps its first position and takes its last value.
  template <typename Obj>
  [[gnu::noinline]] void MoveMembers(Obj& obj, size_t start) {
    // An inner object closes before its parent adds the member holding it, so the entries from
    // `start` to the end belong to this object alone. For a=1, b=2, a=3 the third entry hands its
    // value to the first and is marked dead, leaving a=3, b=2.
    auto* m = members_.data() + start;
    const size_t n = members_.size() - start;
    std::vector<bool> dead(n, false);
    size_t live = n;
    // Comparing pairs is cheap for a few members; larger objects sort an index instead, so that
    // the cost does not grow with the square of the count.
    if (n <= 32) {
      for (size_t i = 1; i < n; ++i) {
        for (size_t j = 0; j < i; ++j) {
          if (!dead[j] && m[j].first == m[i].first) {
            m[j].second = std::move(m[i].second);
            dead[i] = true;
            --live;
            break;
          }
        }
      }
    } else {
      std::vector<size_t> idx(n);
      for (size_t i = 0; i < n; ++i) idx[i] = i;
      // Stability keeps equal keys in document order, so in each run the first index is the
      // position to keep and the last one has the value to keep.
      std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return m[a].first < m[b].first; });
      for (size_t g = 0; g < n;) {
        size_t e = g + 1;
        while (e < n && m[idx[e]].first == m[idx[g]].first) ++e;
        if (e - g > 1) {
          m[idx[g]].second = std::move(m[idx[e - 1]].second);
          for (size_t k = g + 1; k < e; ++k) dead[idx[k]] = true;
          live -= e - g - 1;
        }
        g = e;
      }
    }
    obj.reserve(live);
    for (size_t i = 0; i < n; ++i) {
      if (!dead[i]) obj.emplace_back(std::move(m[i].first), std::move(m[i].second));
    }
    // Drops the moved-out entries and leaves those of the enclosing objects in place.
    members_.resize(start);
  }

  bool Digits() {
    while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    return true;
  }

  bool Number(J& out) {
    size_t start = pos_;
    bool is_float = false;
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return Invalid("in numeric literal");
    }
    // Nothing but a fraction or exponent may follow a leading zero. For "01" the number ends after
    // 0, and Parse() then refuses the 1 as coming after the top-level value.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      Digits();
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return Invalid("after decimal point in numeric literal");
      Digits();
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] == '+' || s_[pos_] == '-') {
        ++pos_;
        if (pos_ >= s_.size()) return Eof();
      }
      if (!IsDigit(s_[pos_])) return Invalid("in exponent of numeric literal");
      Digits();
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + pos_;
    // A fraction or exponent makes the value a double even if it is whole, so 1e2 is stored as
    // 100.0 and 100 as an integer.
    if (!is_float) {
      int64_t i = 0;
      auto r = std::from_chars(b, e, i);
      if (r.ec == std::errc() && r.ptr == e) {
        out = i;
        return true;
      }
      // Reached when the integer does not fit int64. 9223372036854775808 is kept exactly as
      // unsigned if the caller asked for that; otherwise it falls through and is rounded to a
      // double.
      if (keep_uint64_ && *b != '-') {
        uint64_t u = 0;
        auto ru = std::from_chars(b, e, u);
        if (ru.ec == std::errc() && ru.ptr == e) {
          out = u;
          saw_unsigned_ = true;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) d = OutOfRange(b, e);
    out = d;
    return true;
  }

  // A float literal from_chars cannot hold: underflow reads as a tiny value
  // or zero; overflow is an error (reported unless a syntax error follows).
  [[gnu::noinline, gnu::cold]] double OutOfRange(const char* b, const char* e) {
    std::string text(b, e);
    double d = std::strtod(text.c_str(), nullptr);
    if (!std::isinf(d)) return d;
    // Keeps the first overflow, so the error names the earliest such number, while parsing goes on
    // with 0 in its place.
    if (!deferred_) {
      deferred_ =
          Errorf("json: cannot decode number {} as float64", text).WithKind(kUnmarshalTypeError);
    }
    return 0;
  }

  // Reads a string literal at pos_ (on its opening quote) into `out`.
  bool String(std::string& out) {
    ++pos_;
    size_t start = pos_;
    const size_t n = s_.size();
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    while (pos_ < n && !kStringTable.stop[p[pos_]]) ++pos_;
    if (pos_ >= n) return Eof();
    // Most plain strings end here with a single copy. Otherwise the part scanned so far is kept
    // and the loop below handles escapes and non-ASCII bytes, copying plain runs whole.
    if (s_[pos_] == '"') {
      out.assign(s_.data() + start, pos_ - start);
      ++pos_;
      return true;
    }
    out.assign(s_.data() + start, pos_ - start);
    while (pos_ < n) {
      unsigned char c = p[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (pos_ + 1 >= n) return Eof();
        ++pos_;
        char esc = s_[pos_];
        switch (esc) {
          case '"':
          case '\\':
          case '/':
            out.push_back(esc);
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            int r = Hex4();
            if (r < 0) return false;
            char32_t rune = static_cast<char32_t>(r);
            if (rune >= 0xD800 && rune < 0xDC00) {
              // A high surrogate combines with an escaped low surrogate that
              // follows; otherwise it stands for U+FFFD.
              if (pos_ + 6 < n + 0 && s_[pos_ + 1] == '\\' && s_[pos_ + 2] == 'u') {
                size_t save = pos_;
                pos_ += 2;
                int r2 = Hex4();
                if (r2 < 0) return false;
                if (r2 >= 0xDC00 && r2 < 0xE000) {
                  rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
                } else {
                  // The second escape is not a low half, so it is left unread and the main loop
                  // decodes it by itself.
                  pos_ = save;
                  rune = kRuneError;
                }
              } else {
                rune = kRuneError;
              }
            }
            AppendRune(out, rune);
            break;
          }
          default:
            return Invalid("in string escape code");
        }
        // Steps past the last character of the escape; Hex4() stops on its last digit so that this
        // fits both kinds.
        ++pos_;
        continue;
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c >= 0x80) {
        auto [rune, size] = DecodeRune(s_.substr(pos_));
        // The size separates a bad byte, replaced by U+FFFD, from a genuine U+FFFD in the input,
        // which takes three bytes and is copied unchanged.
        if (rune == kRuneError && size == 1) {
          AppendRune(out, kRuneError);
          ++pos_;
        } else {
          out.append(s_.data() + pos_, size);
          pos_ += size;
        }
        continue;
      }
      size_t run = pos_;
      while (pos_ < n && !kStringTable.stop[p[pos_]]) ++pos_;
      out.append(s_.data() + run, pos_ - run);
    }
    return Eof();
  }

  // Reads the four hex digits after "\u" (pos_ on the 'u'), leaving pos_ on
  // the last digit. -1 on error.
  int Hex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      ++pos_;
      if (pos_ >= s_.size()) {
        Eof();
        return -1;
      }
      int h = HexVal(s_[pos_]);
      if (h < 0) {
        Invalid("in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + h;
    }
    return v;
  }

  static constexpr bool kOrdered = std::is_same_v<J, OrderedValue>;

  std::string_view s_;
  size_t pos_;
  bool keep_uint64_;
  bool saw_unsigned_ = false;
  // Containers being read, innermost last (a deque: frames stay put).
  std::deque<Frame> stack_;
  // Members of the ordered objects being read, innermost last.
  std::vector<std::pair<std::string, J>> members_;
  std::string message_;
  size_t offset_ = 0;
  bool eof_ = false;
  std::optional<Error> deferred_;
};

template <typename J>
Result<J> ParseImpl(std::string_view text) {
  Parser<J> p(text);
  J out;
  // Value() stops after one value, so End() is needed to refuse trailing text such as the second
  // number in "1 2".
  if (!p.Value(out) || !p.End()) return Fail(*p.TakeError());
  if (auto err = p.TakeError()) return Fail(*err);
  return out;
}

}  // namespace

Result<Value> Parse(std::string_view text) { return ParseImpl<Value>(text); }

Result<Value> ParseKeepingUint64(std::string_view text, bool* saw_unsigned) {
  Parser<Value> p(text, 0, true);
  Value out;
  if (!p.Value(out) || !p.End()) return Fail(*p.TakeError());
  if (auto err = p.TakeError()) return Fail(*err);
  // Written only on success, and the pointer may be null.
  if (saw_unsigned != nullptr) *saw_unsigned = p.saw_unsigned();
  return out;
}
Result<OrderedValue> ParseOrdered(std::string_view text) { return ParseImpl<OrderedValue>(text); }

bool Valid(std::string_view text) { return Parse(text).has_value(); }

// Views the caller's bytes without copying them, so they must outlive the decoder. With eof_ set
// from the start, Fill() never tries to read.
Decoder::Decoder(std::string_view buffer) : buf_(buffer), eof_(true) {}
Decoder::Decoder(std::istream& in) : in_(&in) {}

bool Decoder::Fill() {
  if (eof_ || in_ == nullptr) return false;
  // Drop what has been consumed, then read at least as much as is held.
  if (pos_ > 0) {
    owned_.erase(0, pos_);
    base_ += static_cast<int64_t>(pos_);
    pos_ = 0;
  }
  // Reading at least as much as is held doubles the buffer for a long value, which keeps the cost
  // of parsing it again after each read in proportion to its length.
  size_t want = std::max<size_t>(64 * 1024, owned_.size());
  size_t old = owned_.size();
  owned_.resize(old + want);
  in_->read(owned_.data() + old, static_cast<std::streamsize>(want));
  size_t got = static_cast<size_t>(in_->gcount());
  owned_.resize(old + got);
  if (got == 0 || !*in_) eof_ = true;
  // The view must be renewed, because erasing and resizing may have moved or changed the bytes it
  // showed.
  buf_ = owned_;
  return got > 0;
}

void Decoder::SkipSpace() {
  for (;;) {
    while (pos_ < buf_.size() && IsSpace(buf_[pos_])) ++pos_;
    if (pos_ < buf_.size() || !Fill()) return;
  }
}

bool Decoder::More() {
  SkipSpace();
  return pos_ < buf_.size();
}

// Returns an empty optional when nothing but space is left, and otherwise one value or an error.
template <typename J>
Result<std::optional<J>> Decoder::NextImpl() {
  SkipSpace();
  if (pos_ >= buf_.size()) return std::optional<J>();
  for (;;) {
    Parser<J> p(buf_, pos_);
    J out;
    bool ok = p.Value(out);
    // A value that reaches the end of what is buffered may go on in the
    // stream (a number, or anything cut short).
    if ((!ok && p.at_eof()) || (ok && p.pos() == buf_.size())) {
      // Fill() shifts the buffer and resets pos_, so the value is parsed again from its first
      // byte. If "12" ends the buffer and "34" follows, this yields 1234 rather than two numbers.
      // When no more input comes, the result stands as it is.
      if (Fill()) continue;
    }
    if (!ok) {
      Error err = *p.TakeError();
      if (p.at_eof()) {
        err = New("unexpected EOF")
                  .WithKind(kSyntaxError)
                  .WithPayload(std::make_shared<SyntaxErrorInfo>(base_ + static_cast<int64_t>(buf_.size())));
      } else if (const auto* info = err.OwnPayload<SyntaxErrorInfo>()) {
        err = err.WithPayload(std::make_shared<SyntaxErrorInfo>(base_ + info->offset));
      }
      // Leaves pos_ at the start of the bad value, so a further call meets the same error.
      return Fail(err);
    }
    // Moves on before the range error is checked: after a number like 1e400 the next call
    // continues with the value behind it.
    pos_ = p.pos();
    if (auto err = p.TakeError()) return Fail(*err);
    return std::optional<J>(std::move(out));
  }
}

Result<std::optional<Value>> Decoder::Next() { return NextImpl<Value>(); }
Result<std::optional<OrderedValue>> Decoder::NextOrdered() { return NextImpl<OrderedValue>(); }

}  // namespace qo::json
