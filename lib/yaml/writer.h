// Writing YAML in the style of the Kubernetes YAML writer.
//
// Mapping keys are sorted (see KeyLess) unless asked otherwise; indentation is
// two spaces and sequences under a mapping key are not indented ("key:\n- a");
// empty mappings and sequences are written "{}" and "[]", null as null.
// Strings are plain when they read back as the same string, double-quoted
// when they would read back as another type or a timestamp ("true", "1.0",
// "null", "yes", "0x1f", "~", "", "2001-12-14"), single-quoted when their
// characters do not allow plain style (leading indicators, ": " and " #",
// leading or trailing spaces), double-quoted with escapes when they hold
// control characters; a string with a line break is a literal block ("|-",
// "|" or "|+" after its trailing line breaks) where YAML allows one. Long
// plain and quoted strings are folded at the width (80 columns by default).
// Integers are written in decimal; floats as Go's JSON encoder and the YAML
// reader would pass them on (3.0 as 3, 1234567.5 as 1.2345675e+06,
// 6.902794097740845e17 as 690279409774084500). Strings that are not valid
// UTF-8 are written as !!binary base64, in a literal block of 70-character
// lines when longer than one. The text ends with a newline.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/errors/errors.h"

namespace qo::yaml {

struct WriteOptions {
  // Sort mapping keys with KeyLess; false keeps the container's order.
  bool sort_keys = true;
  // Column after which long scalars are folded; negative for never.
  int width = 80;
};

// The YAML text of a JSON value. Fails for infinite or NaN floats.
Result<std::string> JSONToYAML(const nlohmann::json& value, const WriteOptions& options = {});
Result<std::string> JSONToYAML(const nlohmann::ordered_json& value, const WriteOptions& options = {});

// The order of mapping keys in written YAML. Keys are compared code point by
// code point up to the first difference d: two letters compare by code point;
// a letter sorts after anything that is not one; otherwise the runs of digits
// starting at d are compared as numbers (a shorter run first when equal in
// value), and when neither is a number the code points decide. A key that is
// a prefix of another sorts first. So "a2" < "a10" < "b", "_x" < "a",
// "item9" < "item10".
bool KeyLess(std::string_view a, std::string_view b);

}  // namespace qo::yaml
