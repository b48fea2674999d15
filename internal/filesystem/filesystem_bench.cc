/*
 * Measures packing a tree held in memory into a string, so disk speed plays no part.
 */
#include <benchmark/benchmark.h>

#include "internal/filesystem/filesystem.h"

namespace qo::filesystem {
namespace {

// Packs an in-memory function folder of 20 packages with 50 files of 2 KiB.
void BM_FSToTar(benchmark::State& state) {
  auto mem = fs::NewMemMapFs();
  const std::string body(2048, 'x');
  for (int d = 0; d < 20; d++) {
    std::string dir = "pkg" + std::to_string(d);
    (void)mem->MkdirAll(dir, 0755);
    for (int f = 0; f < 50; f++) (void)fs::WriteFile(*mem, dir + "/f" + std::to_string(f) + ".py", body, 0644);
  }
  for (auto _ : state) {
    auto tar = FSToTar(*mem, "/src", {WithUIDOverride(2000), WithGIDOverride(2000)});
    // Keeps the optimizer from dropping the unused archive.
    benchmark::DoNotOptimize(tar);
  }
  // 20 folders times 50 files make 1000 items an iteration; folder entries are not counted.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_FSToTar);

}  // namespace
}  // namespace qo::filesystem
