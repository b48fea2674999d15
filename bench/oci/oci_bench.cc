// Throughput of the blob paths every image operation takes: sha256 hashing,
// gzip compression of layers at several levels (one pass gives digest and
// diff ID), gzip decompression, and compressing several layers at once with
// a bound. Layers are generated text-like data (gzip shrinks it about 3:1),
// 64 MiB each unless said otherwise.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/oci/layer/layer.h"
#include "lib/oci/random/random.h"
#include "lib/oci/tarball/tarball.h"
#include "lib/oci/v1/v1.h"
#include "lib/tar/gzip.h"

namespace qo::oci {
namespace {

constexpr int64_t kLayer = 64 << 20;

std::string Text(size_t n) {
  std::string s(n, ' ');
  uint64_t x = 88172645463325252ULL;
  static constexpr char kWords[] = "the quick brown fox jumps over lazy dogs and then some more text follows ";
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = kWords[x % (sizeof kWords - 1)];
  }
  return s;
}

void BM_SHA256(benchmark::State& state) {
  std::string data = Text(16 << 20);
  for (auto _ : state) {
    v1::Hasher h;
    for (size_t off = 0; off < data.size(); off += 256 * 1024) h.Update(std::string_view(data).substr(off, 256 * 1024));
    benchmark::DoNotOptimize(h.Sum());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_SHA256)->Unit(benchmark::kMillisecond);

// Digest of a fresh layer: tar hashed, gzip at the given level, gzip hashed.
void BM_LayerDigest(benchmark::State& state) {
  int level = static_cast<int>(state.range(0));
  uint64_t seed = 1;
  for (auto _ : state) {
    auto l = random::Layer(kLayer, seed++, {.gzip_level = level}, /*compressible=*/true);
    auto d = l->Digest(ctx::Background());
    if (!d) state.SkipWithError(d.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * kLayer);
  state.SetLabel("uncompressed MB/s");
}
BENCHMARK(BM_LayerDigest)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Gunzip(benchmark::State& state) {
  auto gz = tar::Gzip(Text(32 << 20), 6);
  for (auto _ : state) {
    tar::StringSource src(*gz);
    tar::GzipReader r(src);
    v1::HashingSource h(r);
    auto all = v1::ReadAll(h);
    benchmark::DoNotOptimize(all);
  }
  state.SetBytesProcessed(state.iterations() * (32 << 20));
}
BENCHMARK(BM_Gunzip)->Unit(benchmark::kMillisecond);

// Eight layers compressed at level 1, `range(0)` at a time.
void BM_PrecomputeParallel(benchmark::State& state) {
  uint64_t seed = 1000;
  for (auto _ : state) {
    std::vector<v1::LayerPtr> layers;
    for (int i = 0; i < 8; ++i) layers.push_back(random::Layer(kLayer / 2, seed++, {.gzip_level = 1}, true));
    auto st = layer::Precompute(ctx::Background(), layers, static_cast<int>(state.range(0)));
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * 8 * (kLayer / 2));
}
BENCHMARK(BM_PrecomputeParallel)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 10-layer, 200 MB image written as a docker-load tarball to memory-less sink.
void BM_TarballWrite(benchmark::State& state) {
  class Discard : public v1::Sink {
   public:
    Status Write(std::string_view) override { return Ok(); }
  } sink;
  uint64_t seed = 5000;
  for (auto _ : state) {
    auto img = random::Image(20 << 20, 10, seed++, {.gzip_level = 1});
    auto st = tarball::Write(ctx::Background(), {{img, {"bench:1"}}}, sink);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * 10 * (20 << 20));
}
BENCHMARK(BM_TarballWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qo::oci


