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
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/errors/errors.h"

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

}  // namespace qo::json
