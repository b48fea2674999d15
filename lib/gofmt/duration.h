// Go's time.Duration text ("1h2m3.5s") and the age forms Kubernetes tools
// print ("5m10s", "3d").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace qo::gofmt {

using Duration = std::chrono::nanoseconds;

// Go's time.ParseDuration: an optional sign, then one or more decimal
// numbers, each with an optional fraction and a unit (ns, us, µs, μs, ms, s,
// m, h): "300ms", "-1.5h", "2h45m". "0" alone is zero. Errors read
// `time: invalid duration "x"`, `time: missing unit in duration "1"` and
// `time: unknown unit "d" in duration "1d"`; durations beyond about 292 years
// are invalid.
Result<Duration> ParseDuration(std::string_view s);

// Go's Duration.String: "72h3m0.5s", "1m30s", "0s", "1.5s", "500ms", "2µs",
// "10ns". Sub-second values use the largest unit below a second that keeps
// them at least 1; longer values print hours, minutes and seconds with the
// leading zero units left out.
std::string FormatDuration(Duration d);

// kubectl's AGE column (HumanDuration): about two significant figures, with
// a second unit while it matters: "45s", "119s", "5m10s", "12m", "2h5m",
// "20h", "2d3h", "30d", "3y45d", "10y". Less than 2 seconds in the past
// (negative) reads "0s"; more is "<invalid>".
std::string HumanDuration(Duration d);

// The single-unit form (ShortHumanDuration): "45s", "12m", "5h", "3d", "2y".
std::string ShortHumanDuration(Duration d);

}  // namespace qo::gofmt
