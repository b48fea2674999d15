// Typing of YAML 1.1 scalars the way the Kubernetes YAML libraries do it.
//
// A plain (unquoted, untagged) scalar is a boolean when it is one of y Y yes
// Yes YES true True TRUE on On ON (true) or n N no No NO false False FALSE off
// Off OFF (false); null when empty or one of ~ null Null NULL; an integer when,
// with underscores removed, it reads as a signed 64-bit integer with an
// optional sign and a 0x/0o/0b prefix or a leading 0 for octal (values above
// the signed range read as unsigned); a float when it is .inf/.nan in their
// case forms or a decimal number with optional fraction and exponent.
// Everything else is a string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qo::yaml {

struct Scalar {
  enum class Type { kNull, kBool, kInt, kUint, kFloat, kString };
  Type type = Type::kString;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

// The type and value a plain scalar reads as (the text itself for strings).
Scalar ResolvePlain(std::string_view text);

// True when `text` has the shape of a YAML timestamp (2001-12-14,
// 2001-12-14T21:59:43.10Z, 2001-12-14 21:59:43.10). Readers keep such values
// as strings, but writers quote them so they read back unchanged by YAML
// libraries that do decode timestamps.
bool IsTimestamp(std::string_view text);

// True when `text` is a YAML 1.1 base-60 number (190:20:30).
bool IsBase60Float(std::string_view text);

// True when a string written as a plain scalar would read back as a string
// with the same text (only the typing is checked here; the writer also checks
// the characters).
bool PlainReadsAsString(std::string_view text);

// Go's strconv.FormatFloat(v, 'g', -1, 64), with .inf, -.inf and .nan for the
// special values: the form YAML writers use for floats.
std::string FormatFloatG(double v);
// The same at float32 precision (used when a float is a mapping key).
std::string FormatFloatG32(float v);

}  // namespace qo::yaml
