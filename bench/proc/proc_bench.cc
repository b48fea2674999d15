// Child process costs: start-to-exit latency of a trivial program (commands
// that shell out to git or kubectl pay it per call) and output throughput.
#include <benchmark/benchmark.h>

#include "lib/proc/proc.h"

namespace qo::proc {
namespace {

void BM_RunTrue(benchmark::State& state) {
  Command cmd{.args = {"true"}};
  for (auto _ : state) {
    auto r = Run(ctx::Background(), cmd);
    if (!r || !r->state.Success()) state.SkipWithError("true failed");
  }
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond);

void BM_RunTrueUnderTimeout(benchmark::State& state) {
  Command cmd{.args = {"true"}};
  for (auto _ : state) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30));
    auto r = Run(c, cmd);
    if (!r || !r->state.Success()) state.SkipWithError("true failed");
  }
}
BENCHMARK(BM_RunTrueUnderTimeout)->Unit(benchmark::kMicrosecond);

// 64 MiB on stdout and 64 MiB on stderr, captured.
void BM_CaptureBothStreams(benchmark::State& state) {
  Command cmd{.args = {"sh", "-c", "head -c 67108864 /dev/zero & head -c 67108864 /dev/zero >&2; wait"}};
  for (auto _ : state) {
    auto r = Run(ctx::Background(), cmd);
    if (!r || r->stdout_data.size() != (64u << 20)) state.SkipWithError("short output");
  }
  state.SetBytesProcessed(state.iterations() * (128ll << 20));
}
BENCHMARK(BM_CaptureBothStreams)->Unit(benchmark::kMillisecond);

// 64 MiB through stdin and back out of cat.
void BM_StdinRoundTrip(benchmark::State& state) {
  Command cmd{.args = {"cat"}, .stdin_source = Source::Bytes(std::string(64u << 20, 'x'))};
  for (auto _ : state) {
    auto r = Run(ctx::Background(), cmd);
    if (!r || r->stdout_data.size() != (64u << 20)) state.SkipWithError("short output");
  }
  state.SetBytesProcessed(state.iterations() * (64ll << 20));
}
BENCHMARK(BM_StdinRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qo::proc
