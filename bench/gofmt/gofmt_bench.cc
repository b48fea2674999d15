// Hot paths of the Go formatting helpers: quoting names into messages,
// printing numbers, reading durations and timestamps.
#include <benchmark/benchmark.h>

#include "lib/gofmt/duration.h"
#include "lib/gofmt/quote.h"
#include "lib/gofmt/sprintf.h"
#include "lib/gofmt/strconv.h"
#include "lib/gofmt/time.h"

namespace qo::gofmt {
namespace {

// DoNotOptimize keeps the compiler from discarding a result that nobody reads, here and in the
// benchmarks below. The byte rate counts the input, 37 bytes per call, not the longer quoted
// output.
void BM_QuoteASCII(benchmark::State& state) {
  const std::string s = "function-name-with-some-length/v1.2.3";
  for (auto _ : state) benchmark::DoNotOptimize(Quote(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_QuoteASCII);

void BM_QuoteUnicode(benchmark::State& state) {
  // Mixes characters of two, three and four UTF-8 bytes with a no-break space and a tab, which
  // Go's quoting escapes while it keeps the printable ones. The size below counts bytes, not
  // characters.
  const std::string s = "caf\u00e9 \u263a na\u00efve \u00a0 \U0001F600 tab\t";
  for (auto _ : state) benchmark::DoNotOptimize(Quote(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_QuoteUnicode);

void BM_FormatFloatShortest(benchmark::State& state) {
  double f = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatFloat(f, 'g', -1));
    // Each pass formats another number (0.1, 1.35, 2.6 and so on), so the figure does not rest on
    // a single value. Precision -1 asks, as in Go, for the fewest digits that read back as the
    // same number.
    f += 1.25;
  }
}
BENCHMARK(BM_FormatFloatShortest);

void BM_ParseFloat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseFloat("12345.678e-3"));
}
BENCHMARK(BM_ParseFloat);

void BM_ParseInt(benchmark::State& state) {
  // One above the smallest 64-bit integer, so all 19 digits are parsed right up to the edge of the
  // range without overflowing.
  for (auto _ : state) benchmark::DoNotOptimize(ParseInt("-9223372036854775807"));
}
BENCHMARK(BM_ParseInt);

void BM_ParseDuration(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseDuration("1h2m3.5s"));
}
BENCHMARK(BM_ParseDuration);

void BM_FormatDuration(benchmark::State& state) {
  // Adds up to 1h2m3.456s, so hours, minutes and a fraction of a second all have to be printed.
  const Duration d = std::chrono::hours(1) + std::chrono::milliseconds(123456);
  for (auto _ : state) benchmark::DoNotOptimize(FormatDuration(d));
}
BENCHMARK(BM_FormatDuration);

void BM_ParseRFC3339(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseRFC3339("2024-05-01T10:00:00.123456789+02:00"));
}
BENCHMARK(BM_ParseRFC3339);

void BM_FormatRFC3339Nano(benchmark::State& state) {
  const Time t{1714557600, 123456789, 7200};
  for (auto _ : state) benchmark::DoNotOptimize(FormatRFC3339Nano(t));
}
BENCHMARK(BM_FormatRFC3339Nano);

void BM_Sprintf(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Sprintf("function %d: name %q is already used by function %d", 1, "fn-a", 0));
  }
}
BENCHMARK(BM_Sprintf);

}  // namespace
}  // namespace qo::gofmt
