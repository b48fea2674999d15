// Helm's `--set` syntax: "a.b=1,c[0].d=x,e={x,y},f\.g=h".
//
// Keys are dotted paths; "\" escapes the next character (so "a\.b" is one
// key); "[N]" indexes a list, growing it with nulls; "{a,b}" is a list value.
// Values are typed as Helm types them: true/false (any case) are booleans,
// null (any case) is null, decimal integers without a leading zero are
// int64, everything else (floats included) stays a string.
#pragma once

#include <string_view>

#include "lib/chart/chart.h"
#include "lib/errors/errors.h"

namespace qo::chart {

// List indexes above this are refused.
inline constexpr int kMaxSetIndex = 65536;
// Paths nested deeper than this are refused.
inline constexpr int kMaxSetNesting = 30;

// Applies `s` to `dest` (an object). On an error, pairs before the faulty
// one stay applied.
Status ParseInto(std::string_view s, Values& dest);
// Like ParseInto, but every value is a string (`--set-string`).
Status ParseIntoString(std::string_view s, Values& dest);
// The values of `s` alone.
Result<Values> ParseSet(std::string_view s);

}  // namespace qo::chart
