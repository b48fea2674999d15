// Registry throughput of lib/oci/remote against a local docker-registry: an
// image of 10 layers of 20 MB pulled (every blob streamed and checked
// against its digest) and pushed (to a new repository each time, so every
// blob is uploaded), in MB/s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "bench/registry/bench_image.h"
#include "lib/ctx/task_group.h"
#include "lib/oci/remote/remote.h"
#include "testing/registry/registry.h"

namespace qo {
namespace {

namespace v1 = oci::v1;

struct Fixture {
  std::unique_ptr<registry::Registry> reg;
  v1::ImagePtr img;
  std::string src;
};

// Made on first use and destroyed at exit (which stops the registry).
Fixture* Shared() {
  static std::unique_ptr<Fixture> f = [] {
    auto out = std::make_unique<Fixture>();
    auto reg = registry::Registry::Start(ctx::Background(), {});
    if (!reg) return out;
    out->reg = std::move(*reg);
    auto img = bench::RandomImage(10, 20 << 20);
    if (!img) return out;
    out->img = *img;
    out->src = out->reg->Host() + "/bench/src:v1";
    if (!remote::Write(ctx::Background(), *name::ParseReference(out->src), *out->img, {.jobs = 10})) out->img = nullptr;
    return out;
  }();
  return f.get();
}

void BM_Pull(benchmark::State& state) {
  Fixture* f = Shared();
  if (!f->img) return state.SkipWithError("no registry");
  remote::Options opts{.jobs = static_cast<int>(state.range(0))};
  for (auto _ : state) {
    auto img = remote::Image(ctx::Background(), *name::ParseReference(f->src), opts);
    if (!img) return state.SkipWithError(img.error().Message().c_str());
    auto layers = (*img)->Layers(ctx::Background());
    if (!layers) return state.SkipWithError("layers");
    auto st = ctx::ParallelFor(ctx::Background(), layers->size(), opts.jobs, [&](const ctx::Ctx& c, size_t i) -> Status {
      auto src = QO_TRY((*layers)[i]->Compressed(c));
      std::vector<char> buf(1 << 20);
      while (QO_TRY(src->Read(buf)) > 0) {
      }
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * bench::BlobBytes(*f->img));
}
BENCHMARK(BM_Pull)->Arg(1)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Push(benchmark::State& state) {
  Fixture* f = Shared();
  if (!f->img) return state.SkipWithError("no registry");
  static std::atomic<int> n{0};
  remote::Options opts{.jobs = static_cast<int>(state.range(0))};
  for (auto _ : state) {
    auto ref = name::ParseReference(fmt::format("{}/bench/push-{}:v1", f->reg->Host(), n++));
    auto st = remote::Write(ctx::Background(), *ref, *f->img, opts);
    if (!st) return state.SkipWithError(st.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * bench::BlobBytes(*f->img));
}
BENCHMARK(BM_Push)->Arg(1)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qo
