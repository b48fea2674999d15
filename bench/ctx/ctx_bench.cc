// Costs of contexts and task groups on hot paths: every blocking call makes
// or checks a context, and pulls fan out through task groups.
#include <benchmark/benchmark.h>

#include <chrono>

#include "lib/ctx/ctx.h"
#include "lib/ctx/task_group.h"

namespace qo::ctx {
namespace {

void BM_DoneCheck(benchmark::State& state) {
  auto [c, cancel] = WithCancel(Background());
  for (auto _ : state) benchmark::DoNotOptimize(c.Done());
}
BENCHMARK(BM_DoneCheck);

void BM_WithCancelThenCancel(benchmark::State& state) {
  auto [parent, cancel_parent] = WithCancel(Background());
  for (auto _ : state) {
    auto [c, cancel] = WithCancel(parent);
    cancel();
  }
}
BENCHMARK(BM_WithCancelThenCancel);

void BM_WithTimeoutDropped(benchmark::State& state) {
  for (auto _ : state) {
    auto [c, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
    benchmark::DoNotOptimize(c.Done());
  }
}
BENCHMARK(BM_WithTimeoutDropped);

void BM_OnCancelRegistration(benchmark::State& state) {
  auto [c, cancel] = WithCancel(Background());
  for (auto _ : state) {
    auto h = c.OnCancel([] {});
  }
}
BENCHMARK(BM_OnCancelRegistration);

// A group of N trivial tasks, limited to 8 at a time.
void BM_TaskGroup(benchmark::State& state) {
  for (auto _ : state) {
    TaskGroup g(Background(), 8);
    for (int64_t i = 0; i < state.range(0); ++i) g.Go([](const Ctx&) -> Status { return Ok(); });
    benchmark::DoNotOptimize(g.Wait());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TaskGroup)->Arg(16)->Arg(256);

void BM_ParallelFor(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParallelFor(Background(), static_cast<size_t>(state.range(0)), 8,
                                         [](const Ctx&, size_t) -> Status { return Ok(); }));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParallelFor)->Arg(16)->Arg(4096);

}  // namespace
}  // namespace qo::ctx
