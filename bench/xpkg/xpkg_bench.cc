// Building a provider package from a folder of 100 CRDs (about 3 MB) against
// the floor of the same work done by standard tools in one pipeline:
// `tar c | gzip -1 | sha256sum` over the same files. The package build
// reads, parses, lints and re-encodes every document, then tars, gzips
// (level 1) and hashes the layer; the goal is at most 1.3x the floor.
//
//   build/bench/xpkg/bench_xpkg --benchmark_filter=. --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "internal/xpkg/build.h"
#include "internal/xpkg/xpkgtest/fixtures.h"
#include "lib/proc/proc.h"

namespace qo::xpkg {
namespace {

// The folder of the benchmark's package, made once per process.
class Folder {
 public:
  Folder() {
    dir_ = std::filesystem::temp_directory_path() / ("qo-bench-xpkg-" + std::to_string(::getpid()));
    auto osfs = fs::NewOsFs();
    auto st = xpkgtest::WriteProvider(*osfs, dir_.string(), {.crds = 100, .properties = 120, .auth = false,
                                                            .examples = false});
    if (!st) std::abort();
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      if (e.is_regular_file()) bytes_ += static_cast<int64_t>(e.file_size());
    }
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path() const { return dir_.string(); }
  int64_t bytes() const { return bytes_; }

 private:
  std::filesystem::path dir_;
  int64_t bytes_ = 0;
};

const Folder& TheFolder() {
  static Folder f;
  return f;
}

void BM_PackageBuild(benchmark::State& state) {
  const Folder& f = TheFolder();
  auto b = xpkgtest::FolderBuilder(fs::NewOsFs(), f.path());
  if (!b) {
    state.SkipWithError(b.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto built = b->Build(ctx::Background());
    if (!built) {
      state.SkipWithError(built.error().Message().c_str());
      return;
    }
    auto d = built->image->Digest(ctx::Background());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * f.bytes());
  state.counters["folder_bytes"] = static_cast<double>(f.bytes());
}
BENCHMARK(BM_PackageBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorTarGzipSha256(benchmark::State& state) {
  const Folder& f = TheFolder();
  std::string script = "tar c -C '" + f.path() + "' . | gzip -1 | sha256sum";
  for (auto _ : state) {
    auto out = proc::Output(ctx::Background(), {.args = {"/bin/sh", "-c", script}});
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * f.bytes());
}
BENCHMARK(BM_FloorTarGzipSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qo::xpkg
