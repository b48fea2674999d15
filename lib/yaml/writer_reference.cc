// The YAML writer built on libyaml's emitter, kept for tests only: the
// writer in writer.cc must give the same bytes for every value and option.
// Never linked into qo.
#include "lib/yaml/writer_reference.h"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <utf8proc.h>

#include "lib/gofmt/quote.h"
#include "lib/gofmt/strconv.h"
#include "lib/yaml/resolve.h"

namespace qo::yaml::reference {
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

// A merge sort: stable, and safe with any comparison function.
template <typename T, typename Less>
void MergeSort(std::vector<T>& v, Less less) {
  std::vector<T> tmp(v.size());
  for (size_t width = 1; width < v.size(); width *= 2) {
    for (size_t lo = 0; lo < v.size(); lo += 2 * width) {
      size_t mid = std::min(lo + width, v.size()), hi = std::min(lo + 2 * width, v.size());
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) tmp[k++] = less(v[j], v[i]) ? v[j++] : v[i++];
      while (i < mid) tmp[k++] = v[i++];
      while (j < hi) tmp[k++] = v[j++];
    }
    v.swap(tmp);
  }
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

int AppendOutput(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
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

// libyaml indents after a line break that ends a single-quoted scalar
// ('x\u2028    '); the Kubernetes writer closes the quote right after the
// break. Content after such a break never starts with spaces (that makes the
// scalar double-quoted), so spaces between a break and a lone closing quote
// are that indentation.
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

template <typename J>
class Writer {
 public:
  Writer(const WriteOptions& options, std::string* out) : options_(options) {
    yaml_emitter_initialize(&emitter_);
    yaml_emitter_set_output(&emitter_, AppendOutput, out);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_width(&emitter_, options.width);
    yaml_emitter_set_indent(&emitter_, 2);
  }
  ~Writer() { yaml_emitter_delete(&emitter_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Whether a scalar ended in a break other than "\n" (see
  // DropIndentBeforeClosingQuote).
  bool trailing_unicode_break() const { return trailing_unicode_break_; }

  Status Write(const J& root) {
    yaml_event_t e;
    yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING);
    QO_TRY(Emit(&e));
    yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1);
    QO_TRY(Emit(&e));
    QO_TRY(WriteTree(root));
    yaml_document_end_event_initialize(&e, 1);
    QO_TRY(Emit(&e));
    yaml_stream_end_event_initialize(&e);
    QO_TRY(Emit(&e));
    if (!yaml_emitter_flush(&emitter_)) return Fail(EmitterError());
    return Ok();
  }

 private:
  // One open collection: its items (keys sorted for mappings) and the next.
  struct Frame {
    const J* node;
    bool is_map;
    std::vector<std::pair<const std::string*, const J*>> entries;
    typename J::const_iterator it;
    size_t next = 0;
  };

  Error EmitterError() {
    return New(fmt::format("yaml: {}", emitter_.problem ? emitter_.problem : "unknown problem writing YAML"));
  }

  Status Emit(yaml_event_t* e) {
    if (!yaml_emitter_emit(&emitter_, e)) return Fail(EmitterError());
    return Ok();
  }

  Status Scalar(std::string_view text, yaml_scalar_style_t style, const char* tag = nullptr) {
    yaml_event_t e;
    int implicit = tag == nullptr;
    if (!yaml_scalar_event_initialize(&e, nullptr, reinterpret_cast<const yaml_char_t*>(tag),
                                      reinterpret_cast<const yaml_char_t*>(text.data()),
                                      static_cast<int>(text.size()), implicit, implicit, style)) {
      return Fail("yaml: out of memory");
    }
    return Emit(&e);
  }

  Status String(std::string_view s, bool key = false) {
    if (!ValidUTF8(s)) {
      std::string b64 = FoldedBase64(s);
      const bool folded = b64.ends_with('\n');
      return Scalar(b64, folded ? YAML_LITERAL_SCALAR_STYLE : YAML_PLAIN_SCALAR_STYLE, kBinaryTag);
    }
    if (s.find('\n') != std::string_view::npos) return Scalar(s, YAML_LITERAL_SCALAR_STYLE);
    if (EndsInUnicodeBreak(s)) trailing_unicode_break_ = true;
    // A plain "<<" key would read back as a merge (the Kubernetes writer
    // writes it plain all the same, and cannot read its own output back).
    if (PlainReadsAsString(s) && !(key && s == "<<")) return Scalar(s, YAML_PLAIN_SCALAR_STYLE);
    return Scalar(s, YAML_DOUBLE_QUOTED_SCALAR_STYLE);
  }

  Status Leaf(const J& v) {
    switch (v.type()) {
      case J::value_t::null:
        return Scalar("null", YAML_PLAIN_SCALAR_STYLE);
      case J::value_t::boolean:
        return Scalar(v.template get<bool>() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
      case J::value_t::number_integer:
        return Scalar(std::to_string(v.template get<int64_t>()), YAML_PLAIN_SCALAR_STYLE);
      case J::value_t::number_unsigned:
        return Scalar(std::to_string(v.template get<uint64_t>()), YAML_PLAIN_SCALAR_STYLE);
      case J::value_t::number_float: {
        double f = v.template get<double>();
        if (!std::isfinite(f)) {
          return Fail(fmt::format("json: unsupported value: {}", std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf"));
        }
        return Scalar(FloatText(f), YAML_PLAIN_SCALAR_STYLE);
      }
      case J::value_t::string:
        return String(v.template get_ref<const std::string&>());
      case J::value_t::binary:
        return Fail("yaml: binary values cannot be written");
      default:
        return Fail("yaml: value cannot be written");
    }
  }

  Status Open(const J& v) {
    yaml_event_t e;
    Frame f;
    f.node = &v;
    f.is_map = v.is_object();
    if (f.is_map) {
      yaml_mapping_start_event_initialize(&e, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
      f.entries.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) f.entries.emplace_back(&it.key(), &it.value());
      if (options_.sort_keys && f.entries.size() > 1) {
        // KeyLess is not transitive for some keys (v2 < v10 < v1alpha1 < v2),
        // so start from one fixed order for the same output whatever the
        // container's order.
        if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
          std::sort(f.entries.begin(), f.entries.end(),
                    [](const auto& x, const auto& y) { return *x.first < *y.first; });
        }
        MergeSort(f.entries, [](const auto& x, const auto& y) { return KeyLess(*x.first, *y.first); });
      }
    } else {
      yaml_sequence_start_event_initialize(&e, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
      f.it = v.begin();
    }
    QO_TRY(Emit(&e));
    stack_.push_back(std::move(f));
    return Ok();
  }

  Status WriteTree(const J& root) {
    if (!root.is_structured()) return Leaf(root);
    QO_TRY(Open(root));
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const J* child = nullptr;
      if (f.is_map) {
        if (f.next < f.entries.size()) {
          QO_TRY(String(*f.entries[f.next].first, /*key=*/true));
          child = f.entries[f.next].second;
          f.next++;
        }
      } else if (f.it != f.node->end()) {
        child = &*f.it;
        ++f.it;
      }
      if (child == nullptr) {
        yaml_event_t e;
        if (f.is_map) {
          yaml_mapping_end_event_initialize(&e);
        } else {
          yaml_sequence_end_event_initialize(&e);
        }
        stack_.pop_back();
        QO_TRY(Emit(&e));
        continue;
      }
      if (child->is_structured()) {
        QO_TRY(Open(*child));
      } else {
        QO_TRY(Leaf(*child));
      }
    }
    return Ok();
  }

  WriteOptions options_;
  yaml_emitter_t emitter_;
  std::vector<Frame> stack_;
  bool trailing_unicode_break_ = false;
};

template <typename J>
Result<std::string> Write(const J& value, const WriteOptions& options) {
  std::string out;
  {
    Writer<J> w(options, &out);
    QO_TRY(w.Write(value));
    if (w.trailing_unicode_break()) DropIndentBeforeClosingQuote(out);
  }
  // libyaml closes a document that ends in a "|+" block with an explicit
  // end marker; the Kubernetes writer does not.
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

}  // namespace qo::yaml::reference
