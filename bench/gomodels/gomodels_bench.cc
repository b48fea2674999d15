// Go models for a provider package of 100 CRDs (bench/schemas/provider.h):
//   - BM_GoModels: the whole "go" generator (reading, OpenAPI documents,
//     passes, models of every version in canonical form, in memory);
//   - BM_GoCode: the Go part alone, from the collected OpenAPI documents
//     (collected once, copied outside the timing, released inside it as
//     in a generation): passes, code, printing;
//   - BM_GoModelsOverGofmt: the generator, its Go part, and `gofmt -l` over
//     the tree it produced (written to disk once, outside the timing), timed
//     in the same run; counter "ratio" is the whole generation's time over
//     gofmt's and "code_ratio" the Go part's, which should stay below 1:
//     writing canonical source ourselves must cost less than running gofmt
//     over it.
// Counters "docs_per_second" count CRD files.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/schemas/provider.h"
#include "internal/filesystem/filesystem.h"
#include "internal/schemas/golang/generator.h"
#include "lib/ctx/ctx.h"
#include "lib/fs/fs.h"
#include "lib/proc/proc.h"

namespace qo::schemas::golang {
namespace {

using bench::kCRDs;
using bench::Provider;

class NoRunner : public SchemaRunner {
 public:
  Status Generate(const ctx::Ctx&, const fs::FsPtr&, std::string_view, std::string_view, std::string_view,
                  const std::vector<std::string>&, const std::vector<GenerateOption>&) const override {
    return Fail("no runner");
  }
};

fs::FsPtr Generate(benchmark::State& state) {
  static const NoRunner runner;
  auto tree = GoGenerator().GenerateFromCRD(ctx::Background(), Provider().tree, runner);
  if (!tree || *tree == nullptr) {
    state.SkipWithError(tree ? "no models" : tree.error().Message().c_str());
    return nullptr;
  }
  return *tree;
}

const std::vector<openapi::CollectedOpenAPI>& Collected() {
  static const auto collected = [] {
    auto c = openapi::CollectOpenAPIs(*Provider().tree);
    return c ? *c : std::vector<openapi::CollectedOpenAPI>();
  }();
  return collected;
}

// The Go part of one generation; the copy of the documents is not timed.
std::chrono::steady_clock::duration GenerateCode(benchmark::State& state) {
  std::vector<openapi::CollectedOpenAPI> docs = Collected();
  auto t0 = std::chrono::steady_clock::now();
  auto tree = GenerateFromCollected(std::move(docs));
  auto t1 = std::chrono::steady_clock::now();
  if (!tree) state.SkipWithError(tree.error().Message().c_str());
  benchmark::DoNotOptimize(tree);
  return t1 - t0;
}

void Report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Provider().bytes));
  state.counters["docs_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kCRDs), benchmark::Counter::kIsRate);
}

void BM_GoModels(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Generate(state));
  Report(state);
}
BENCHMARK(BM_GoModels)->Unit(benchmark::kMillisecond);

void BM_GoCode(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<openapi::CollectedOpenAPI> docs = Collected();
    state.ResumeTiming();
    benchmark::DoNotOptimize(GenerateFromCollected(std::move(docs)));
  }
  Report(state);
}
BENCHMARK(BM_GoCode)->Unit(benchmark::kMillisecond);

void BM_GoModelsOverGofmt(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  std::string gofmt;
  if (auto path = proc::LookPath("gofmt")) gofmt = *path;
  if (gofmt.empty()) {
    state.SkipWithError("gofmt is not installed");
    return;
  }
  char tmpl[] = "/tmp/qo-bench-gomodels-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::string dir = tmpl;
  if (fs::FsPtr tree = Generate(state)) {
    auto disk = fs::NewBasePathFs(fs::NewOsFs(), dir);
    if (auto st = filesystem::CopyFilesBetweenFs(*tree, *disk); !st) state.SkipWithError(st.error().Message().c_str());
  }
  Clock::duration generate{}, code{}, format{};
  for (auto _ : state) {
    code += GenerateCode(state);
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(Generate(state));
    auto t1 = Clock::now();
    auto out = proc::Output(ctx::Background(), proc::Command{.args = {gofmt, "-l", dir + "/models"}});
    auto t2 = Clock::now();
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    if (!out->empty()) {
      state.SkipWithError(("not in gofmt's form: " + *out).c_str());
      break;
    }
    generate += t1 - t0;
    format += t2 - t1;
  }
  std::filesystem::remove_all(dir);
  state.counters["generate_ms"] = std::chrono::duration<double, std::milli>(generate).count() /
                                  static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["code_ms"] = std::chrono::duration<double, std::milli>(code).count() /
                              static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["gofmt_ms"] = std::chrono::duration<double, std::milli>(format).count() /
                               static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["ratio"] = std::chrono::duration<double>(generate) / std::chrono::duration<double>(format);
  state.counters["code_ratio"] = std::chrono::duration<double>(code) / std::chrono::duration<double>(format);
}
BENCHMARK(BM_GoModelsOverGofmt)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qo::schemas::golang
