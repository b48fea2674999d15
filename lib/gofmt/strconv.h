// Go's strconv number and boolean conversions with Go's texts, including its
// errors: `strconv.ParseInt: parsing "x": invalid syntax`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/gofmt/quote.h"

namespace qo::gofmt {

// The kind of conversion errors (Go's *strconv.NumError). Such an error
// carries ErrSyntax(), ErrRange() or a base/bit-size error as its cause, so
// `Is(err, ErrRange())` tells an overflow from bad text.
inline constexpr ErrorKind kNumError{"*strconv.NumError"};

std::string Itoa(int64_t i);
// `i` in base 2..36 with lower-case letters ("-ff" for -255 in base 16).
// Bases out of range are clamped to that range.
std::string FormatInt(int64_t i, int base);
std::string FormatUint(uint64_t u, int base);
// "true" or "false".
std::string FormatBool(bool b);

// Accepts 1 t T TRUE true True and 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

// Go's ParseInt: an optional sign, then digits in `base` (2..36), or with
// base 0 a prefix chooses it (0b, 0o, 0x, a leading 0 for octal, otherwise
// decimal) and underscores may separate digits. `bit_size` 0 means 64.
// Values beyond the size fail with a range error.
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bit_size = 64);
// Like ParseInt without a sign.
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bit_size = 64);
// ParseInt(s, 10, 64) reported as "strconv.Atoi: ...".
Result<int64_t> Atoi(std::string_view s);

// Go's ParseFloat: decimal or hexadecimal (0x1.8p3) floating-point text in Go
// syntax, and "Inf", "+Inf", "-Inf", "Infinity", "NaN" in any case.
// `bit_size` 32 rounds to float precision. Overflow fails with a range error.
Result<double> ParseFloat(std::string_view s, int bit_size = 64);

// Go's FormatFloat for the formats 'b', 'e', 'E', 'f', 'g', 'G', 'x', 'X' ("NaN", "+Inf",
// "-Inf" for the special values; another letter gives "%" and the letter).
// `prec` -1 means the fewest digits that read back as the same value;
// `bit_size` 32 treats `f` as a float.
std::string FormatFloat(double f, char fmt, int prec, int bit_size = 64);

// Whether the underscores in a number literal stand only between digits,
// or between a base prefix (0b, 0o, 0x) and a digit, as Go's syntax allows.
bool UnderscoreOK(std::string_view s);

// Builds Go's NumError text: "strconv.FN: parsing QUOTED: CAUSE".
Error NumError(std::string_view func, std::string_view num, const Error& cause);

}  // namespace qo::gofmt
