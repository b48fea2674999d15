#include "lib/json/write.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "lib/json/utf8.h"

namespace qo::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Per byte: 0 copied as is; 1 needs attention (escape or UTF-8 check).
struct EscapeTables {
  std::array<uint8_t, 256> html{};
  std::array<uint8_t, 256> plain{};
  constexpr EscapeTables() {
    for (int c = 0; c < 256; ++c) {
      bool special = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
      plain[c] = special ? 1 : 0;
      html[c] = (special || c == '<' || c == '>' || c == '&') ? 1 : 0;
    }
  }
};
constexpr EscapeTables kTables;

void AppendUnicodeEscape(std::string& out, unsigned c) {
  char buf[6] = {'\\', 'u', kHex[(c >> 12) & 0xf], kHex[(c >> 8) & 0xf], kHex[(c >> 4) & 0xf],
                 kHex[c & 0xf]};
  out.append(buf, 6);
}

template <typename Int>
void AppendInt(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

constexpr size_t kChunk = 64 * 1024;

// Writes one value tree. With a sink, output is handed over whenever the
// buffer passes kChunk at an element boundary.
template <typename J>
class Emitter {
 public:
  Emitter(std::string& out, const WriteOptions& opts, const Sink* sink)
      : out_(out), opts_(opts), sink_(sink), indented_(!opts.prefix.empty() || !opts.indent.empty()) {}

  // False on failure; error() tells why.
  bool Emit(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_.append("null", 4);
        return true;
      case nlohmann::json::value_t::boolean:
        if (v.template get_ref<const typename J::boolean_t&>()) {
          out_.append("true", 4);
        } else {
          out_.append("false", 5);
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
        if (!AppendFloat(out_, f)) {
          error_ = UnsupportedFloat(f);
          return false;
        }
        return true;
      }
      case nlohmann::json::value_t::string:
        AppendQuoted(out_, v.template get_ref<const typename J::string_t&>(), opts_.escape_html);
        return true;
      case nlohmann::json::value_t::binary:
        AppendBase64(v.get_binary());
        return true;
      case nlohmann::json::value_t::array:
        return EmitArray(v, depth);
      case nlohmann::json::value_t::object:
        return EmitObject(v, depth);
    }
    return true;
  }

  const std::optional<Error>& error() const { return error_; }

  // Hands buffered output to the sink.
  bool Flush() {
    if (sink_ == nullptr || out_.empty()) return true;
    Status st = (*sink_)(out_);
    out_.clear();
    if (!st) {
      error_ = st.error();
      return false;
    }
    return true;
  }

 private:
  void NewLine(int depth) {
    out_.push_back('\n');
    out_.append(opts_.prefix);
    for (int i = 0; i < depth; ++i) out_.append(opts_.indent);
  }

  bool MaybeFlush() {
    if (sink_ != nullptr && out_.size() >= kChunk) return Flush();
    return true;
  }

  bool EmitArray(const J& v, int depth) {
    const auto& arr = v.template get_ref<const typename J::array_t&>();
    if (arr.empty()) {
      out_.append("[]", 2);
      return true;
    }
    out_.push_back('[');
    bool first = true;
    for (const J& e : arr) {
      if (!first) out_.push_back(',');
      first = false;
      if (indented_) NewLine(depth + 1);
      if (!Emit(e, depth + 1)) return false;
      if (!MaybeFlush()) return false;
    }
    if (indented_) NewLine(depth);
    out_.push_back(']');
    return true;
  }

  bool EmitObject(const J& v, int depth) {
    const auto& obj = v.template get_ref<const typename J::object_t&>();
    if (obj.empty()) {
      out_.append("{}", 2);
      return true;
    }
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, val] : obj) {
      if (!first) out_.push_back(',');
      first = false;
      if (indented_) NewLine(depth + 1);
      AppendQuoted(out_, key, opts_.escape_html);
      out_.push_back(':');
      if (indented_) out_.push_back(' ');
      if (!Emit(val, depth + 1)) return false;
      if (!MaybeFlush()) return false;
    }
    if (indented_) NewLine(depth);
    out_.push_back('}');
    return true;
  }

  // Go writes []byte as standard base64 with padding.
  void AppendBase64(const std::vector<std::uint8_t>& b) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out_.push_back('"');
    size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
      unsigned n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
      char q[4] = {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
                   kAlphabet[n & 63]};
      out_.append(q, 4);
    }
    if (size_t rest = b.size() - i; rest > 0) {
      unsigned n = b[i] << 16;
      if (rest == 2) n |= b[i + 1] << 8;
      out_.push_back(kAlphabet[(n >> 18) & 63]);
      out_.push_back(kAlphabet[(n >> 12) & 63]);
      out_.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
      out_.push_back('=');
    }
    out_.push_back('"');
  }

  std::string& out_;
  const WriteOptions& opts_;
  const Sink* sink_;
  bool indented_;
  std::optional<Error> error_;
};

// The first unsupported float in the tree, if any.
template <typename J>
std::optional<Error> FindUnsupported(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_float: {
      double f = v.template get_ref<const typename J::number_float_t&>();
      if (!std::isfinite(f)) return UnsupportedFloat(f);
      return std::nullopt;
    }
    case nlohmann::json::value_t::array:
      for (const J& e : v.template get_ref<const typename J::array_t&>()) {
        if (auto err = FindUnsupported(e)) return err;
      }
      return std::nullopt;
    case nlohmann::json::value_t::object:
      for (const auto& [k, e] : v.template get_ref<const typename J::object_t&>()) {
        if (auto err = FindUnsupported(e)) return err;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

template <typename J>
Status AppendImpl(std::string& out, const J& v, const WriteOptions& opts) {
  size_t mark = out.size();
  Emitter<J> e(out, opts, nullptr);
  if (!e.Emit(v, 0)) {
    out.resize(mark);
    return Fail(*e.error());
  }
  return Ok();
}

template <typename J>
Status WriteImpl(const Sink& sink, const J& v, const WriteOptions& opts, std::string_view trailer) {
  if (auto err = FindUnsupported(v)) return Fail(*err);
  std::string buf;
  buf.reserve(kChunk + 4096);
  Emitter<J> e(buf, opts, &sink);
  if (!e.Emit(v, 0)) return Fail(*e.error());
  buf.append(trailer);
  if (!e.Flush()) return Fail(*e.error());
  return Ok();
}

template <typename J>
Result<std::string> MarshalImpl(const J& v, const WriteOptions& opts) {
  std::string out;
  QO_TRY(AppendImpl(out, v, opts));
  return out;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  const auto& table = escape_html ? kTables.html : kTables.plain;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (!table[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out.append("\\\"", 2);
          break;
        case '\\':
          out.append("\\\\", 2);
          break;
        case '\n':
          out.append("\\n", 2);
          break;
        case '\r':
          out.append("\\r", 2);
          break;
        case '\t':
          out.append("\\t", 2);
          break;
        default:
          AppendUnicodeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    auto [rune, size] = DecodeRune(s.substr(i));
    if (rune == kRuneError && size == 1) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd", 6);
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out.append(s.data() + start, i - start);
      AppendUnicodeEscape(out, rune);
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

bool AppendFloat(std::string& out, double v, int bits) {
  if (!std::isfinite(v)) return false;
  double abs = std::fabs(v);
  auto fmt = std::chars_format::fixed;
  if (abs != 0) {
    if (bits == 32) {
      float a = static_cast<float>(abs);
      if (a < 1e-6f || a >= 1e21f) fmt = std::chars_format::scientific;
    } else if (abs < 1e-6 || abs >= 1e21) {
      fmt = std::chars_format::scientific;
    }
  }
  char buf[400];
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), fmt)
                                      : std::to_chars(buf, buf + sizeof(buf), v, fmt);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (fmt == std::chars_format::scientific && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' &&
      buf[n - 2] == '0') {
    // "e-07" is written "e-7".
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

Error UnsupportedFloat(double v) {
  const char* text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return Errorf("json: unsupported value: {}", text).WithKind(kUnsupportedValue);
}

Status AppendValue(std::string& out, const Value& v, const WriteOptions& opts) {
  return AppendImpl(out, v, opts);
}
Status AppendValue(std::string& out, const OrderedValue& v, const WriteOptions& opts) {
  return AppendImpl(out, v, opts);
}

Status WriteValue(const Sink& sink, const Value& v, const WriteOptions& opts, std::string_view trailer) {
  return WriteImpl(sink, v, opts, trailer);
}
Status WriteValue(const Sink& sink, const OrderedValue& v, const WriteOptions& opts,
                  std::string_view trailer) {
  return WriteImpl(sink, v, opts, trailer);
}

Result<std::string> Marshal(const Value& v) { return MarshalImpl(v, WriteOptions{}); }
Result<std::string> Marshal(const OrderedValue& v) { return MarshalImpl(v, WriteOptions{}); }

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
