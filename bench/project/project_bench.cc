// `qo project build` of a project with 50 compositions and 2 functions
// (each with amd64 and arm64 runtime images), cold and warm, against the
// floor of the same bytes through standard tools in one pipeline:
// `tar c | gzip -1 | sha256sum` over the project folder.
//
// Cold: a fresh copy of the project (no generated models yet) and empty
// layer and package caches. Warm: the same project built before, caches
// filled. The goal is a warm build at most 1.5x the floor.
//
//   build/bench/bench_project --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/project/projecttest/fixtures.h"
#include "lib/proc/proc.h"

namespace qo::project {
namespace {

namespace stdfs = std::filesystem;

// The benchmark's folders, made once per process and removed at its end.
class Folders {
 public:
  Folders() {
    root_ = stdfs::temp_directory_path() / ("qo-bench-project-" + std::to_string(::getpid()));
    auto st = projecttest::WriteProject(Source(), {.compositions = 50,
                                                   .properties = 24,
                                                   .functions = 2,
                                                   .runtime_size = 2 << 20,
                                                   .languages = {"go", "json"}});
    if (!st) {
      fprintf(stderr, "%s\n", st.error().Message().c_str());
      std::abort();
    }
    for (const auto& e : stdfs::recursive_directory_iterator(Source())) {
      if (e.is_regular_file()) bytes_ += static_cast<int64_t>(e.file_size());
    }
  }
  ~Folders() {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  std::string Source() const { return (root_ / "src").string(); }
  std::string Path(const std::string& name) const { return (root_ / name).string(); }
  int64_t bytes() const { return bytes_; }

 private:
  stdfs::path root_;
  int64_t bytes_ = 0;
};

const Folders& TheFolders() {
  static Folders f;
  return f;
}

Status Build(const std::string& project, const std::string& home) {
  proc::Command cmd{.args = {QO_BIN, "project", "build", "--output-dir", home + "/out"},
                    .env = std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin", "DO_NOT_TRACK=1"},
                    .dir = project};
  auto out = proc::Output(ctx::Background(), cmd);
  if (!out) return Fail(out.error());
  return Ok();
}

void Fresh(const Folders& f, const std::string& project, const std::string& home) {
  std::error_code ec;
  stdfs::remove_all(project, ec);
  stdfs::remove_all(home, ec);
  stdfs::create_directories(home);
  stdfs::copy(f.Source(), project, stdfs::copy_options::recursive);
}

void BM_BuildCold(benchmark::State& state) {
  const Folders& f = TheFolders();
  std::string project = f.Path("cold"), home = f.Path("cold-home");
  for (auto _ : state) {
    state.PauseTiming();
    Fresh(f, project, home);
    state.ResumeTiming();
    if (auto st = Build(project, home); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * f.bytes());
}
BENCHMARK(BM_BuildCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BuildWarm(benchmark::State& state) {
  const Folders& f = TheFolders();
  std::string project = f.Path("warm"), home = f.Path("warm-home");
  Fresh(f, project, home);
  if (auto st = Build(project, home); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    if (auto st = Build(project, home); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * f.bytes());
}
BENCHMARK(BM_BuildWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorTarGzipSha256(benchmark::State& state) {
  const Folders& f = TheFolders();
  std::string script = "tar c -C '" + f.Source() + "' . | gzip -1 | sha256sum";
  for (auto _ : state) {
    auto out = proc::Output(ctx::Background(), {.args = {"/bin/sh", "-c", script}});
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * f.bytes());
  state.counters["folder_bytes"] = static_cast<double>(f.bytes());
}
BENCHMARK(BM_FloorTarGzipSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qo::project
