// Reading JSON text into generic values.
//
// Numbers are decoded the way Kubernetes decodes unstructured objects: an
// integer literal that fits int64 becomes an integer, every other number a
// float (a literal beyond float64's range is an error). Strings are decoded as
// Go does: invalid UTF-8 and lone surrogate escapes become U+FFFD. Duplicate
// keys: the last one wins. Nesting deeper than 10000 levels is refused.
//
// Syntax errors carry Go's wording ("invalid character 'x' looking for
// beginning of value", "unexpected end of JSON input") with kind
// kSyntaxError and a SyntaxErrorInfo payload holding the offset: the number
// of bytes read when the error was found.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/json/write.h"

namespace qo::json {

inline constexpr ErrorKind kSyntaxError{"*json.SyntaxError"};
inline constexpr ErrorKind kUnmarshalTypeError{"*json.UnmarshalTypeError"};

struct SyntaxErrorInfo : ErrorPayload {
  explicit SyntaxErrorInfo(int64_t o) : offset(o) {}
  int64_t offset;
};

// Go's nesting limit.
inline constexpr int kMaxDepth = 10000;

// Parses exactly one JSON value (surrounding whitespace allowed).
Result<Value> Parse(std::string_view text);

// For typed decoding: integers past int64 that fit uint64 are kept as
// unsigned integers (so uint64 fields read them exactly); `saw_unsigned`, when
// given, tells whether any were. Generic values should not keep them.
Result<Value> ParseKeepingUint64(std::string_view text, bool* saw_unsigned = nullptr);
// As Parse, keeping object keys in document order.
Result<OrderedValue> ParseOrdered(std::string_view text);

// True when `text` is one syntactically valid JSON value.
bool Valid(std::string_view text);

// Reads a stream of JSON values one after another (newline-delimited JSON or
// values simply concatenated), like Go's json.Decoder.
class Decoder {
 public:
  // Reads from a buffer the caller keeps alive.
  explicit Decoder(std::string_view buffer);
  // Reads from a stream, in pieces, as values are asked for.
  explicit Decoder(std::istream& in);

  // The next value, or nothing at the end of the input. A value cut short at
  // the end of the input is an error "unexpected EOF".
  Result<std::optional<Value>> Next();
  Result<std::optional<OrderedValue>> NextOrdered();

  // True when another value follows (only whitespace is left otherwise).
  bool More();

  // Bytes of input consumed so far (the end of the last value decoded).
  int64_t InputOffset() const { return base_ + static_cast<int64_t>(pos_); }

 private:
  template <typename J>
  Result<std::optional<J>> NextImpl();
  // Reads more of the stream into buf_; false at its end or without one.
  bool Fill();
  void SkipSpace();

  std::istream* in_ = nullptr;
  std::string owned_;
  std::string_view buf_;
  size_t pos_ = 0;
  int64_t base_ = 0;  // stream offset of buf_[0]
  bool eof_ = false;
};

}  // namespace qo::json
