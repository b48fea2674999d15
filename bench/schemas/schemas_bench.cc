// Schema generation for a provider package of 100 CRDs (two versions each,
// about 40 KB of YAML per CRD, in the shape controller-gen writes):
//   - BM_ParseYAML: reading every file into JSON values, nothing else;
//   - BM_OpenAPI: collecting the files as OpenAPI documents (reading included);
//   - BM_OpenAPIAndJSONSchema: the whole "json" generator (reading, OpenAPI
//     documents, one JSON Schema file per component schema);
//   - BM_GenerationOverParse: both of the first and last, timed in the same
//     run; its counter "ratio" is the generation time over the parse time.
// Counters "docs_per_second" count CRD files.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/schemas/provider.h"
#include "internal/schemas/jsonschema/json_generator.h"
#include "internal/schemas/openapi/collect.h"
#include "lib/fs/fs.h"
#include "lib/yaml/reader.h"

namespace qo::schemas {
namespace {

using bench::kCRDs;
using bench::Provider;

void Parse(benchmark::State& state) {
  for (const auto& f : Provider().files) {
    auto text = fs::ReadFile(*Provider().tree, f);
    auto v = yaml::YAMLToJSON(*text);
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
}

class NoRunner : public SchemaRunner {
 public:
  Status Generate(const ctx::Ctx&, const fs::FsPtr&, std::string_view, std::string_view, std::string_view,
                  const std::vector<std::string>&, const std::vector<GenerateOption>&) const override {
    return Fail("no runner");
  }
};

void Generate(benchmark::State& state) {
  static const NoRunner runner;
  auto tree = jsonschema::JSONGenerator().GenerateFromCRD(ctx::Background(), Provider().tree, runner);
  if (!tree || *tree == nullptr) state.SkipWithError("generation failed");
  benchmark::DoNotOptimize(tree);
}

void Report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Provider().bytes));
  state.counters["docs_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kCRDs), benchmark::Counter::kIsRate);
}

void BM_ParseYAML(benchmark::State& state) {
  for (auto _ : state) Parse(state);
  Report(state);
}
BENCHMARK(BM_ParseYAML)->Unit(benchmark::kMillisecond);

void BM_OpenAPI(benchmark::State& state) {
  for (auto _ : state) {
    auto docs = openapi::CollectOpenAPIs(*Provider().tree);
    if (!docs) state.SkipWithError(docs.error().Message().c_str());
    benchmark::DoNotOptimize(docs);
  }
  Report(state);
}
BENCHMARK(BM_OpenAPI)->Unit(benchmark::kMillisecond);

void BM_OpenAPIAndJSONSchema(benchmark::State& state) {
  for (auto _ : state) Generate(state);
  Report(state);
}
BENCHMARK(BM_OpenAPIAndJSONSchema)->Unit(benchmark::kMillisecond);

void BM_GenerationOverParse(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration parse{}, generate{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    Parse(state);
    auto t1 = Clock::now();
    Generate(state);
    auto t2 = Clock::now();
    parse += t1 - t0;
    generate += t2 - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(generate) / std::chrono::duration<double>(parse);
}
BENCHMARK(BM_GenerationOverParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qo::schemas
