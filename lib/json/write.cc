/*
 * Turns JSON value trees, or a sequence of Writer calls, into JSON text in Go's style. Trees go
 * through Emitter, which recurses for ordinary nesting and switches to a heap-held stack for deep
 * nesting; Writer keeps its own record of open containers and borrows an Emitter for whole
 * subtrees. Both use the same helpers for strings, integers and floats, and write into an OutBuf.
 * A NaN or an infinity is the one value that cannot be written: appending calls cut the output
 * back to where they began, sink calls scan the tree before sending anything, and Writer keeps the
 * first error until Finish.
 */
#include "lib/json/write.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "lib/json/base64.h"
#include "lib/json/out_buf.h"
#include "lib/json/utf8.h"

namespace qo::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Per byte: 0 copied as is; 1 needs attention (escape or UTF-8 check).
struct EscapeTables {
  // The two tables differ only in '<', '>' and '&', which the html one also marks.
  std::array<uint8_t, 256> html{};
  std::array<uint8_t, 256> plain{};
  constexpr EscapeTables() {
    // The counter is an int because an 8-bit one would wrap after 255 and the loop would not end.
    for (int c = 0; c < 256; ++c) {
      bool special = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
      plain[c] = special ? 1 : 0;
      html[c] = (special || c == '<' || c == '>' || c == '&') ? 1 : 0;
    }
  }
};
constexpr EscapeTables kTables;

using detail::OutBuf;

void AppendUnicodeEscape(OutBuf& out, unsigned c) {
  char buf[6] = {'\\', 'u', kHex[(c >> 12) & 0xf], kHex[(c >> 8) & 0xf], kHex[(c >> 4) & 0xf],
                 kHex[c & 0xf]};
  out.Append(buf, 6);
}

template <typename Int>
void AppendInt(OutBuf& out, Int v) {
  // The longest 64-bit integers, -9223372036854775808 and 18446744073709551615, take 20
  // characters, so to_chars cannot run out of room and its error code needs no check.
  char* p = out.Reserve(24);
  auto r = std::to_chars(p, p + 24, v);
  out.Commit(static_cast<size_t>(r.ptr - p));
}

void Quote(OutBuf& out, std::string_view s, bool escape_html);

inline uint64_t Load8(const unsigned char* p) {
  uint64_t w;
  // memcpy allows any alignment, but eight bytes must be readable at p. The byte order of the
  // result does not matter, as NeedsAttention only asks whether some byte matches.
  std::memcpy(&w, p, 8);
  return w;
}

// True when some byte of `w` may need escaping or UTF-8 checking: a control
// byte, '"', '\\', a byte >= 0x80, or with HTML escaping '<', '>' or '&'.
inline bool NeedsAttention(uint64_t w, bool escape_html) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Subtracting one from a zero byte borrows and sets its high bit, and ~v rules out bytes whose
  // high bit was already set. The borrow can also flag a 0x01 byte just above a zero one, but only
  // when a real zero exists, so the yes-or-no answer is exact.
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Three tests in one word: the high bit finds bytes from 0x80 up, subtracting 0x20 finds control
  // bytes (0x1f turns into 0xff, while 0x20 turns into 0), and XOR with a repeated character makes
  // a matching byte zero for has_zero.
  uint64_t hit = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | has_zero(w ^ (kOnes * '"')) |
                 has_zero(w ^ (kOnes * '\\'));
  if (escape_html) hit |= has_zero(w ^ (kOnes * '<')) | has_zero(w ^ (kOnes * '>')) | has_zero(w ^ (kOnes * '&'));
  return hit != 0;
}
bool FloatInto(OutBuf& out, double v, int bits);

// A threshold, not a limit: size is checked only between elements, so one long string can take the
// buffer well past it.
constexpr size_t kChunk = 64 * 1024;

// Writes one value tree. With a sink, output is handed over whenever the
// buffer passes kChunk at an element boundary.
template <typename J>
class Emitter {
 public:
  // Keeps references to out and opts, so both must outlive the emitter. A null sink means that
  // everything stays in the buffer.
  Emitter(OutBuf& out, const WriteOptions& opts, const Sink* sink)
      : out_(out), opts_(opts), sink_(sink), indented_(!opts.prefix.empty() || !opts.indent.empty()) {
    newline_ = "\n" + opts.prefix;
  }

  // Writes `v` as if nested `depth` levels deep. False on failure; error()
  // tells why.
  bool Emit(const J& v, int depth) { return EmitNested(v, depth, 0); }

  // Nesting up to kMaxRecursion levels is followed by recursion (the fast
  // way); deeper values continue on an explicit stack, so deep documents cost
  // heap rather than call stack.
  static constexpr int kMaxRecursion = 64;

  // Whenever this returns false, error_ has been set, either by Unsupported or by Flush, and the
  // partial text is left for the caller to deal with.
  bool EmitNested(const J& v, int depth, int level) {
    switch (v.type()) {
      case nlohmann::json::value_t::object: {
        const auto& obj = v.template get_ref<const typename J::object_t&>();
        // Empty containers are handled before the level check and before any line break, so they
        // stay "{}" even in indented output.
        if (obj.empty()) {
          out_.Append("{}", 2);
          return true;
        }
        if (level >= kMaxRecursion) [[unlikely]]
          return EmitDeep(v, depth);
        out_.Put('{');
        bool first = true;
        for (const auto& [key, val] : obj) {
          if (!first) out_.Put(',');
          first = false;
          if (indented_) NewLine(depth + 1);
          Quote(out_, key, opts_.escape_html);
          out_.Put(':');
          if (indented_) out_.Put(' ');
          if (!EmitNested(val, depth + 1, level + 1)) return false;
          // The comma for the next member is not written yet, so a piece handed to the sink here
          // ends right after a complete member.
          if (!MaybeFlush()) return false;
        }
        if (indented_) NewLine(depth);
        out_.Put('}');
        return true;
      }
      case nlohmann::json::value_t::array: {
        const auto& arr = v.template get_ref<const typename J::array_t&>();
        if (arr.empty()) {
          out_.Append("[]", 2);
          return true;
        }
        if (level >= kMaxRecursion) [[unlikely]]
          return EmitDeep(v, depth);
        out_.Put('[');
        bool first = true;
        for (const J& e : arr) {
          if (!first) out_.Put(',');
          first = false;
          if (indented_) NewLine(depth + 1);
          if (!EmitNested(e, depth + 1, level + 1)) return false;
          if (!MaybeFlush()) return false;
        }
        if (indented_) NewLine(depth);
        out_.Put(']');
        return true;
      }
      default:
        return Scalar(v);
    }
  }

  // Each pass writes one scalar or opening bracket, then asks the innermost frame for the next
  // value. It does not call EmitNested, so at most one walk uses stack_ at a time.
  [[gnu::noinline]] bool EmitDeep(const J& root, int depth) {
    // clear() keeps the capacity, so further subtrees past the recursion limit can reuse the
    // memory.
    stack_.clear();
    const J* cur = &root;
    for (;;) {
      if (cur->is_object() && !cur->empty()) {
        const auto& obj = cur->template get_ref<const typename J::object_t&>();
        out_.Put('{');
        Frame f;
        f.is_object = true;
        f.oit = obj.begin();
        f.oend = obj.end();
        stack_.push_back(f);
      } else if (cur->is_array() && !cur->empty()) {
        const auto& arr = cur->template get_ref<const typename J::array_t&>();
        out_.Put('[');
        Frame f;
        f.is_object = false;
        f.ait = arr.begin();
        f.aend = arr.end();
        stack_.push_back(f);
      } else if (!Scalar(*cur)) {
        return false;
      }
      // Find the next value to write, closing containers that are done.
      cur = nullptr;
      while (cur == nullptr) {
        // No open frame is left, so root itself has been written in full.
        if (stack_.empty()) return true;
        // The frame is fetched afresh on each pass because push_back may move the frames. cur
        // points into the value tree, so it stays valid.
        Frame& f = stack_.back();
        // Members of the innermost container sit at this level and its closing bracket one level
        // less. With depth 64 and one open frame, members are indented for 65 and the bracket for
        // 64.
        int level = depth + static_cast<int>(stack_.size());
        bool done = f.is_object ? f.oit == f.oend : f.ait == f.aend;
        if (done) {
          if (indented_) NewLine(level - 1);
          out_.Put(f.is_object ? '}' : ']');
          stack_.pop_back();
          continue;
        }
        if (!f.first) {
          out_.Put(',');
          if (!MaybeFlush()) return false;
        }
        f.first = false;
        if (indented_) NewLine(level);
        if (f.is_object) {
          Quote(out_, f.oit->first, opts_.escape_html);
          out_.Put(':');
          if (indented_) out_.Put(' ');
          cur = &f.oit->second;
          // The iterator moves on before the value is written, so when a nested container closes,
          // its parent's frame already stands at the next sibling.
          ++f.oit;
        } else {
          cur = &*f.ait;
          ++f.ait;
        }
      }
    }
  }

  const std::optional<Error>& error() const { return error_; }

  // Returns false so that a caller can record the error and fail in one statement.
  [[gnu::noinline, gnu::cold]] bool Unsupported(double f) {
    error_ = UnsupportedFloat(f);
    return false;
  }

  // Hands buffered output to the sink.
  [[gnu::noinline]] bool Flush() {
    // Without a sink this succeeds and keeps the text; with an empty buffer the sink is not
    // called.
    if (sink_ == nullptr || out_.size() == 0) return true;
    // The sink sees a view of the buffer that is cleared right after, so it must use or copy the
    // bytes before it returns.
    Status st = (*sink_)(out_.View());
    out_.Clear();
    if (!st) {
      error_ = st.error();
      return false;
    }
    return true;
  }

 private:
  // newline_ only grows, and shallower depths write a leading part of it. With the prefix "> ", a
  // two-space indent and depth 3, want is 1 + 2 + 6 = 9 bytes. With an empty indent, want equals
  // the initial length, so the growing loop does not run.
  void NewLine(int depth) {
    size_t want = 1 + opts_.prefix.size() + static_cast<size_t>(depth) * opts_.indent.size();
    while (newline_.size() < want) newline_.append(opts_.indent);
    out_.Append(newline_.data(), want);
  }

  bool MaybeFlush() {
    if (sink_ != nullptr && out_.size() >= kChunk) [[unlikely]]
      return Flush();
    return true;
  }

  // Writes a scalar or an empty container.
  [[gnu::always_inline]] bool Scalar(const J& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_.Append("null", 4);
        return true;
      case nlohmann::json::value_t::boolean:
        if (v.template get_ref<const typename J::boolean_t&>()) {
          out_.Append("true", 4);
        } else {
          out_.Append("false", 5);
        }
        return true;
      case nlohmann::json::value_t::number_integer:
        AppendInt(out_, v.template get_ref<const typename J::number_integer_t&>());
        return true;
      case nlohmann::json::value_t::number_unsigned:
        AppendInt(out_, v.template get_ref<const typename J::number_unsigned_t&>());
        return true;
      case nlohmann::json::value_t::number_float: {
        double f = v.template get_ref<const typename J::number_float_t&>();
        if (!FloatInto(out_, f, 64)) return Unsupported(f);
        return true;
      }
      case nlohmann::json::value_t::string:
        Quote(out_, v.template get_ref<const typename J::string_t&>(), opts_.escape_html);
        return true;
      case nlohmann::json::value_t::binary:
        AppendBinary(v.get_binary());
        return true;
      // Only empty containers get here, because both callers open the filled ones themselves.
      case nlohmann::json::value_t::array:
        out_.Append("[]", 2);
        return true;
      case nlohmann::json::value_t::object:
        out_.Append("{}", 2);
        return true;
    }
    return true;
  }

  // An open container and where writing it has got to.
  struct Frame {
    bool is_object = false;
    bool first = true;
    // Only the pair chosen by is_object is set; the other pair must not be compared or followed.
    typename J::object_t::const_iterator oit{}, oend{};
    typename J::array_t::const_iterator ait{}, aend{};
  };

  // Go writes []byte as standard base64 with padding.
  [[gnu::noinline]] void AppendBinary(const std::vector<std::uint8_t>& b) {
    // The base64 alphabet has no character that needs escaping, so the text goes between quotes
    // without passing through Quote.
    std::string text;
    AppendBase64(text, b.data(), b.size());
    out_.Put('"');
    out_.Append(text);
    out_.Put('"');
  }

  OutBuf& out_;
  const WriteOptions& opts_;
  std::string newline_;  // "\n", the prefix and indents for the deepest level so far
  const Sink* sink_;
  bool indented_;
  std::optional<Error> error_;
  std::vector<Frame> stack_;
};

// The first unsupported float in the tree, if any.
template <typename J>
std::optional<Error> FindUnsupported(const J& root) {
  // A work list on the heap replaces recursion, so a deeply nested document does not use up the
  // call stack. The pointers refer into the tree, which must not change during the scan.
  std::vector<const J*> todo = {&root};
  while (!todo.empty()) {
    const J* v = todo.back();
    todo.pop_back();
    switch (v->type()) {
      case nlohmann::json::value_t::number_float: {
        double f = v->template get_ref<const typename J::number_float_t&>();
        if (!std::isfinite(f)) return UnsupportedFloat(f);
        break;
      }
      // Children go on in reverse, so they come off in document order.
      case nlohmann::json::value_t::array: {
        const auto& arr = v->template get_ref<const typename J::array_t&>();
        for (auto it = arr.rbegin(); it != arr.rend(); ++it) todo.push_back(&*it);
        break;
      }
      case nlohmann::json::value_t::object: {
        const auto& obj = v->template get_ref<const typename J::object_t&>();
        for (auto it = obj.rbegin(); it != obj.rend(); ++it) todo.push_back(&it->second);
        break;
      }
      default:
        break;
    }
  }
  return std::nullopt;
}

template <typename J>
Status AppendImpl(std::string& out, const J& v, const WriteOptions& opts) {
  OutBuf buf(out);
  // For [1,NaN] the text "[1," is already in the buffer when the error shows up, and truncating to
  // this mark removes it. That works because there is no sink: a flush would clear the buffer and
  // make the mark meaningless.
  size_t mark = buf.size();
  Emitter<J> e(buf, opts, nullptr);
  if (!e.Emit(v, 0)) {
    buf.Truncate(mark);
    return Fail(*e.error());
  }
  return Ok();
}

template <typename J>
Status WriteImpl(const Sink& sink, const J& v, const WriteOptions& opts, std::string_view trailer) {
  // Pieces given to the sink cannot be taken back, so the whole tree is checked first, and an
  // unsupported float fails before the sink has seen any byte. An error from the sink itself can
  // still come after earlier pieces were delivered.
  if (auto err = FindUnsupported(v)) return Fail(*err);
  std::string storage;
  storage.reserve(kChunk + 4096);
  OutBuf buf(storage);
  Emitter<J> e(buf, opts, &sink);
  if (!e.Emit(v, 0)) return Fail(*e.error());
  buf.Append(trailer);
  // Flush rather than MaybeFlush, since the remainder must go out however short it is.
  if (!e.Flush()) return Fail(*e.error());
  return Ok();
}

template <typename J>
Result<std::string> MarshalImpl(const J& v, const WriteOptions& opts) {
  std::string out;
  QO_TRY(AppendImpl(out, v, opts));
  return out;
}

// Copies unchanged text in runs: start marks the first byte not yet copied and i is the scan
// position. For a"b, the quote at i = 1 first sends the run "a", then the escape, and start
// becomes 2; the last Append sends "b".
void Quote(OutBuf& out, std::string_view s, bool escape_html) {
  const auto& table = escape_html ? kTables.html : kTables.plain;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.Put('"');
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    // Skip eight plain bytes at a time.
    while (i + 8 <= n && !NeedsAttention(Load8(p + i), escape_html)) i += 8;
    // The eight-byte skip can land exactly on n, where p[i] would be out of range.
    if (i >= n) break;
    unsigned char c = p[i];
    // The word test only tells that one of the next eight bytes matters; the table finds which,
    // and also covers a tail shorter than eight bytes.
    if (!table[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.Append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out.Append("\\\"", 2);
          break;
        case '\\':
          out.Append("\\\\", 2);
          break;
        case '\n':
          out.Append("\\n", 2);
          break;
        case '\r':
          out.Append("\\r", 2);
          break;
        case '\t':
          out.Append("\\t", 2);
          break;
        default:
          AppendUnicodeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    auto [rune, size] = DecodeRune(s.substr(i));
    // Size 1 tells a malformed byte from a correctly encoded U+FFFD, which has size 3 and is
    // copied as it is. One byte is skipped at a time, so two stray 0xff bytes give two escapes.
    if (rune == kRuneError && size == 1) {
      out.Append(s.data() + start, i - start);
      out.Append("\\ufffd", 6);
      start = ++i;
      continue;
    }
    // These two separators are valid in JSON strings but ended a line in older JavaScript, so they
    // are escaped whatever escape_html says.
    if (rune == 0x2028 || rune == 0x2029) {
      out.Append(s.data() + start, i - start);
      AppendUnicodeEscape(out, rune);
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.Append(s.data() + start, n - start);
  out.Put('"');
}

// Returns false before writing anything for NaN and infinities, so the caller may put other text
// in place. Any value of bits other than 32 is treated as 64.
bool FloatInto(OutBuf& out, double v, int bits) {
  if (!std::isfinite(v)) return false;
  double abs = std::fabs(v);
  bool exponent_form = false;
  // Zero is kept out of the range test, which would otherwise give it an exponent. Negative zero
  // keeps its sign and comes out as "-0".
  if (abs != 0) {
    if (bits == 32) {
      // Compared as float because 1e-6f is slightly below 1e-6 when widened to double; a double
      // comparison would wrongly pick the exponent form for it.
      float a = static_cast<float>(abs);
      exponent_form = a < 1e-6f || a >= 1e21f;
    } else {
      exponent_form = abs < 1e-6 || abs >= 1e21;
    }
  }
  // The shortest round-trip digits, as "-d.ddde+XX".
  char sci[64];
  std::to_chars_result r = bits == 32
                               ? std::to_chars(sci, sci + sizeof(sci), static_cast<float>(v), std::chars_format::scientific)
                               : std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - sci);
  if (exponent_form) {
    // to_chars writes at least two exponent digits. Only negative exponents can have a leading
    // zero here, since positive ones start at 21; "e-10" is left alone.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      // "e-07" is written "e-7".
      sci[n - 2] = sci[n - 1];
      --n;
    }
    out.Append(sci, n);
    return true;
  }
  // Plain form from the same digits, padded with zeros (not the exact
  // binary value's digits).
  const char* p = sci;
  const char* end = sci + n;
  bool neg = *p == '-';
  if (neg) ++p;
  char digits[32];
  size_t nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp = 0;
  // p stands on the 'e'. from_chars accepts a minus sign but not a plus, so a plus is skipped.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  // The plain form covers exponents from -6 to 20, so the sign, point and padding zeros fit in the
  // 32 extra bytes.
  char* o = out.Reserve(nd + 32);
  char* start = o;
  if (neg) *o++ = '-';
  if (exp >= 0) {
    // The number of digits before the point. 1.5e+03 has digits "15" and whole 4, giving 1500;
    // 1.25e+01 has digits "125" and whole 2, giving 12.5.
    size_t whole = static_cast<size_t>(exp) + 1;
    if (nd <= whole) {
      std::memcpy(o, digits, nd);
      o += nd;
      std::memset(o, '0', whole - nd);
      o += whole - nd;
    } else {
      std::memcpy(o, digits, whole);
      o += whole;
      *o++ = '.';
      std::memcpy(o, digits + whole, nd - whole);
      o += nd - whole;
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    // Zeros between the point and the first digit: 2.5e-03 has exp -3, so two zeros, giving
    // 0.0025.
    size_t zeros = static_cast<size_t>(-exp - 1);
    std::memset(o, '0', zeros);
    o += zeros;
    std::memcpy(o, digits, nd);
    o += nd;
  }
  out.Commit(static_cast<size_t>(o - start));
  return true;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  OutBuf buf(out);
  Quote(buf, s, escape_html);
}

bool AppendFloat(std::string& out, double v, int bits) {
  OutBuf buf(out);
  return FloatInto(buf, v, bits);
}

Error UnsupportedFloat(double v) {
  // NaN is tested first because it also fails v > 0 and would be reported as -Inf.
  const char* text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return Errorf("json: unsupported value: {}", text).WithKind(kUnsupportedValue);
}

// The later members read opts_, not the moved-from parameter. Members are initialized in
// declaration order, so opts_ must be declared before indented_ and newline_, and buf_ before
// start_. Finish cuts back to start_ on error.
Writer::Writer(std::string& out, WriteOptions opts)
    : buf_(out),
      opts_(std::move(opts)),
      indented_(!opts_.prefix.empty() || !opts_.indent.empty()),
      newline_("\n" + opts_.prefix),
      start_(buf_.size()) {}

void Writer::NewLine(size_t depth) {
  size_t want = 1 + opts_.prefix.size() + depth * opts_.indent.size();
  while (newline_.size() < want) newline_.append(opts_.indent);
  buf_.Append(newline_.data(), want);
}

// Runs before each key and each value. After a key it only clears the flag, since the colon is
// already there; at top level it adds nothing. Otherwise it writes a comma unless the innermost
// entry of empty_ says that nothing has been written in that container.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) buf_.Put(',');
  empty_.back() = false;
  if (indented_) NewLine(empty_.size());
}

void Writer::BeginObject() {
  BeforeValue();
  buf_.Put('{');
  empty_.push_back(true);
}

void Writer::EndObject() {
  // A container must be open here, as back() needs an element. The entry is popped before NewLine
  // so that the bracket lines up with the parent's depth.
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (!was_empty && indented_) NewLine(empty_.size());
  buf_.Put('}');
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  Quote(buf_, key, opts_.escape_html);
  buf_.Put(':');
  if (indented_) buf_.Put(' ');
  // Makes the next BeforeValue skip its comma and line break, so a key must be followed by its
  // value.
  after_key_ = true;
}

void Writer::BeginArray() {
  BeforeValue();
  buf_.Put('[');
  empty_.push_back(true);
}

void Writer::EndArray() {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (!was_empty && indented_) NewLine(empty_.size());
  buf_.Put(']');
}

void Writer::Null() {
  BeforeValue();
  buf_.Append("null", 4);
}

void Writer::Bool(bool v) {
  BeforeValue();
  if (v) {
    buf_.Append("true", 4);
  } else {
    buf_.Append("false", 5);
  }
}

void Writer::Int(int64_t v) {
  BeforeValue();
  AppendInt(buf_, v);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  AppendInt(buf_, v);
}

void Writer::Float(double v, int bits) {
  BeforeValue();
  if (!FloatInto(buf_, v, bits)) {
    if (!error_) error_ = UnsupportedFloat(v);
    // The null keeps the text well formed while further calls come in; Finish removes it along
    // with the rest.
    buf_.Append("null", 4);
  }
}

void Writer::String(std::string_view v) {
  BeforeValue();
  Quote(buf_, v, opts_.escape_html);
}

void Writer::Raw(const Value& v) {
  BeforeValue();
  Emitter<Value> e(buf_, opts_, nullptr);
  // The number of open containers is the depth, so nested lines carry on the surrounding
  // indentation. A failure may leave a partial value in the buffer until Finish cuts it off.
  if (!e.Emit(v, static_cast<int>(empty_.size())) && !error_) error_ = *e.error();
}

void Writer::Raw(const OrderedValue& v) {
  BeforeValue();
  Emitter<OrderedValue> e(buf_, opts_, nullptr);
  if (!e.Emit(v, static_cast<int>(empty_.size())) && !error_) error_ = *e.error();
}

// The Writer methods return no status, so this is where a failed value is reported. On error all
// text since construction is dropped, while what the string held before stays.
Status Writer::Finish() {
  if (error_) {
    buf_.Truncate(start_);
    buf_.Finish();
    return Fail(*error_);
  }
  buf_.Finish();
  return Ok();
}

// Both overloads use one template, so sorted and ordered objects are formatted by the same code.
Status AppendValue(std::string& out, const Value& v, const WriteOptions& opts) {
  return AppendImpl(out, v, opts);
}
Status AppendValue(std::string& out, const OrderedValue& v, const WriteOptions& opts) {
  return AppendImpl(out, v, opts);
}

// The trailer goes out in the same sink call as the last bytes of the value, because the closing
// bracket is written after the last size check.
Status WriteValue(const Sink& sink, const Value& v, const WriteOptions& opts, std::string_view trailer) {
  return WriteImpl(sink, v, opts, trailer);
}
Status WriteValue(const Sink& sink, const OrderedValue& v, const WriteOptions& opts,
                  std::string_view trailer) {
  return WriteImpl(sink, v, opts, trailer);
}

Result<std::string> Marshal(const Value& v) { return MarshalImpl(v, WriteOptions{}); }
Result<std::string> Marshal(const OrderedValue& v) { return MarshalImpl(v, WriteOptions{}); }

// With an empty prefix and an empty indent the result is compact, the same as from Marshal.
Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent) {
  return MarshalImpl(v, WriteOptions{.escape_html = true, .prefix = std::string(prefix),
                                     .indent = std::string(indent)});
}
Result<std::string> MarshalIndent(const OrderedValue& v, std::string_view prefix,
                                  std::string_view indent) {
  return MarshalImpl(v, WriteOptions{.escape_html = true, .prefix = std::string(prefix),
                                     .indent = std::string(indent)});
}

}  // namespace qo::json
