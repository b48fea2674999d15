// Writing JSON text the way Go's encoding/json does.
//
// Generic values are nlohmann::json (objects are std::map, so keys come out
// sorted like Go maps) or nlohmann::ordered_json (keys in insertion order, as
// records produce them). Output matches Go byte for byte:
//   - strings: `"` `\` `\n` `\r` `\t` escaped by name, other control bytes as
//     \u00XX (lower-case hex, so \b is \u0008), `<` `>` `&` as \u003c \u003e
//     \u0026 unless HTML escaping is off, U+2028/U+2029 always escaped,
//     invalid UTF-8 replaced by \ufffd;
//   - numbers: integers as integers (int64 and uint64), floats in their
//     shortest round-trip form, 'f' style unless the magnitude is below 1e-6 or
//     at least 1e21 ('e' style, "e-07" written "e-7"); NaN and infinities are
//     an error "json: unsupported value: NaN";
//   - indentation as json.MarshalIndent: empty containers stay "{}" / "[]",
//     ": " after keys, no prefix before the first line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/errors/errors.h"
#include "lib/json/out_buf.h"

namespace qo::json {

// A generic JSON value; objects keep keys sorted.
using Value = nlohmann::json;
// A JSON value whose objects keep insertion order (records).
using OrderedValue = nlohmann::ordered_json;

// Errors for values JSON cannot represent (NaN, infinities).
inline constexpr ErrorKind kUnsupportedValue{"*json.UnsupportedValueError"};

struct WriteOptions {
  // Escape <, > and & (Go's default; Encoder.SetEscapeHTML(false) turns it off).
  bool escape_html = true;
  // Indented form when either is non-empty (json.MarshalIndent(v, prefix, indent)).
  std::string prefix;
  std::string indent;
};

// Indented options as Go programs use them: no prefix, two spaces.
inline WriteOptions Indented() { return WriteOptions{.escape_html = true, .prefix = "", .indent = "  "}; }

// Appends the JSON text of `v` to `out`. On error `out` is left as it was.
Status AppendValue(std::string& out, const Value& v, const WriteOptions& opts = {});
Status AppendValue(std::string& out, const OrderedValue& v, const WriteOptions& opts = {});

// Receives output in pieces; an error stops the writing and is returned.
using Sink = std::function<Status(std::string_view)>;

// Writes the JSON text of `v` to `sink` in pieces of about 64 KiB, followed
// by `trailer`. Unsupported values are found before anything is written, so
// the sink sees either the whole text or nothing (unless the sink fails).
Status WriteValue(const Sink& sink, const Value& v, const WriteOptions& opts = {},
                  std::string_view trailer = {});
Status WriteValue(const Sink& sink, const OrderedValue& v, const WriteOptions& opts = {},
                  std::string_view trailer = {});

// Compact text (json.Marshal).
Result<std::string> Marshal(const Value& v);
Result<std::string> Marshal(const OrderedValue& v);
// Indented text (json.MarshalIndent(v, prefix, indent)).
Result<std::string> MarshalIndent(const Value& v, std::string_view prefix = "",
                                  std::string_view indent = "  ");
Result<std::string> MarshalIndent(const OrderedValue& v, std::string_view prefix = "",
                                  std::string_view indent = "  ");

// Appends `s` as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);

// Appends a float as Go's encoder prints it; `bits` is 64 or 32 (the value is
// then printed as the float32 it holds). Returns false, appending nothing, for
// NaN and infinities.
bool AppendFloat(std::string& out, double v, int bits = 64);

// The error for an unsupported float value ("json: unsupported value: +Inf").
Error UnsupportedFloat(double v);

// Writes JSON text piece by piece, for typed values written without building
// a tree first. Commas, indentation and escaping follow the options; the
// caller gives a well-formed sequence (a Key before each object member).
// Output is appended to `out`; Finish() cuts it back if anything failed.
class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions opts = {});

  void BeginObject();
  void EndObject();
  void Key(std::string_view key);
  void BeginArray();
  void EndArray();
  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // NaN and infinities record an error (see Finish).
  void Float(double v, int bits = 64);
  void String(std::string_view v);
  // A generic value, written at the current depth.
  void Raw(const Value& v);
  void Raw(const OrderedValue& v);

  bool failed() const { return error_.has_value(); }
  // Ends the writing: the first error met, with `out` as it was before;
  // otherwise `out` holds the text.
  Status Finish();

 private:
  void BeforeValue();
  void NewLine(size_t depth);

  detail::OutBuf buf_;
  WriteOptions opts_;
  bool indented_;
  std::string newline_;
  std::vector<bool> empty_;  // per open container: nothing written yet
  bool after_key_ = false;
  size_t start_;
  std::optional<Error> error_;
};

}  // namespace qo::json
