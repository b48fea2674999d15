// Building a provider package from a folder of 100 CRDs (about 3 MB) against
// the floor of the same work done by standard tools in one pipeline:
// `tar c | gzip -1 | sha256sum` over the same files. The package build
// reads, parses, lints and re-encodes every document, then tars, gzips
// (level 1) and hashes the layer; the goal is at most 1.3x the floor.
//
//
// A package holding one very large CRD (45 MiB in one line of the cache's
// package.ndjson) read back from a warm package cache, beside the work a
// cold cache costs for it: the package read from its image and stored. The
// goal: the warm read takes no longer than the cold fill.
//
//   build/bench/xpkg/bench_xpkg --benchmark_filter=. --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/xpkg/build.h"
#include "internal/xpkg/dep/cache/cache.h"
#include "internal/xpkg/reader.h"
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

// A provider whose one managed resource CRD is about 45 MiB, built and
// stored once per process in a package cache of its own.
class BigCRDPackage {
 public:
  BigCRDPackage() {
    dir_ = std::filesystem::temp_directory_path() / ("qo-bench-xpkg-big-" + std::to_string(::getpid()));
    auto st = [&]() -> Status {
      auto osfs = fs::NewOsFs();
      QO_TRY(xpkgtest::WriteProvider(*osfs, (dir_ / "src").string(),
                                     {.crds = 1, .properties = 143000, .auth = false, .examples = false}));
      auto b = QO_TRY(xpkgtest::FolderBuilder(osfs, (dir_ / "src").string()));
      auto built = QO_TRY(b.Build(ctx::Background()));
      image_ = QO_TRY(AnnotateImage(ctx::Background(), built.image));
      std::string digest = QO_TRY(image_->Digest(ctx::Background())).String();
      meta_ = {.repo = "xpkg.acme.example.io/acme/provider-acme", .registry = "xpkg.acme.example.io",
               .version = "v1.0.0", .digest = digest};
      dep_.package = meta_.repo;
      dep_.constraints = meta_.version;
      marshaler_ = std::make_shared<Marshaler>(QO_TRY(NewMarshaler()));
      ParsedPackage pkg = QO_TRY(marshaler_->FromImage(ctx::Background(), {.meta = meta_, .image = image_}));
      warm_ = QO_TRY(dep::cache::NewLocal((dir_ / "warm").string()));
      QO_TRY(warm_->Store(dep_, &pkg));
      return Ok();
    }();
    if (!st) {
      std::fprintf(stderr, "bench_xpkg: %s\n", st.error().Message().c_str());
      std::abort();
    }
  }
  ~BigCRDPackage() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir() const { return dir_; }
  const v1::ImagePtr& image() const { return image_; }
  const ImageMeta& meta() const { return meta_; }
  const Dependency& dep() const { return dep_; }
  const Marshaler& marshaler() const { return *marshaler_; }
  dep::cache::Local& warm() const { return *warm_; }

 private:
  std::filesystem::path dir_;
  v1::ImagePtr image_;
  ImageMeta meta_;
  Dependency dep_;
  std::shared_ptr<Marshaler> marshaler_;
  std::shared_ptr<dep::cache::Local> warm_;
};

const BigCRDPackage& TheBigCRDPackage() {
  static BigCRDPackage p;
  return p;
}

void BM_BigCRDWarmCacheRead(benchmark::State& state) {
  const BigCRDPackage& p = TheBigCRDPackage();
  for (auto _ : state) {
    auto got = p.warm().Get(p.dep());
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_BigCRDWarmCacheRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BigCRDColdCacheFill(benchmark::State& state) {
  const BigCRDPackage& p = TheBigCRDPackage();
  int round = 0;
  for (auto _ : state) {
    auto st = [&]() -> Status {
      auto cold = QO_TRY(dep::cache::NewLocal((p.dir() / ("cold-" + std::to_string(round++))).string()));
      ParsedPackage pkg = QO_TRY(p.marshaler().FromImage(ctx::Background(), {.meta = p.meta(), .image = p.image()}));
      return cold->Store(p.dep(), &pkg);
    }();
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_BigCRDColdCacheFill)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qo::xpkg
