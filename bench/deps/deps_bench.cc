// Resolving and fetching the diamond package graph (three configurations
// and a provider) from a local docker-registry: cold (empty cache: every
// package downloaded), warm through the registry (AddAll: tags and digests
// checked, nothing downloaded) and warm from the cache alone (Resolve: no
// registry request at all). Each run reports the registry requests it
// caused, counted in the registry's access log.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "internal/xpkg/dep/cache/cache.h"
#include "internal/xpkg/dep/deptest/graph.h"
#include "internal/xpkg/dep/manager/manager.h"
#include "testing/peer/peer.h"
#include "testing/registry/registry.h"

namespace qo {
namespace {

namespace mgr = xpkg::dep::manager;

struct Fixture {
  std::unique_ptr<registry::Registry> reg;
  xpkg::dep::deptest::Pushed pushed;
  std::unique_ptr<peer::TempDir> dir;
  bool ok = false;
};

// Made on first use and destroyed at exit (which stops the registry).
Fixture* Shared() {
  static std::unique_ptr<Fixture> f = [] {
    auto out = std::make_unique<Fixture>();
    auto reg = registry::Registry::Start(ctx::Background(), {.access_log = true});
    if (!reg) return out;
    out->reg = std::move(*reg);
    auto pushed = xpkg::dep::deptest::Push(ctx::Background(), out->reg->Host(), xpkg::dep::deptest::Diamond());
    if (!pushed) return out;
    out->pushed = *pushed;
    out->dir = std::make_unique<peer::TempDir>("qo-bench-deps");
    out->ok = true;
    return out;
  }();
  return f.get();
}

std::shared_ptr<mgr::Manager> Manager(const std::string& root) {
  auto c = xpkg::dep::cache::NewLocal(root);
  if (!c) return nullptr;
  auto m = mgr::New({mgr::WithCache(*c)});
  return m ? *m : nullptr;
}

xpkg::Dependency App(const Fixture& f) { return {.package = f.pushed.Package("app"), .constraints = ">=v0.0.0"}; }

enum class Mode { kCold, kWarmRegistry, kWarmCache };

void Run(benchmark::State& state, Mode mode) {
  Fixture* f = Shared();
  if (!f->ok) return state.SkipWithError("no registry");
  static int n = 0;
  std::string root = f->dir->path().string() + fmt::format("/cache-{}", n++);
  auto m = Manager(root);
  if (!m) return state.SkipWithError("manager");
  if (mode != Mode::kCold && !m->AddAll(ctx::Background(), App(*f))) return state.SkipWithError("fill");
  size_t requests_before = f->reg->Requests().size();
  int64_t packages = 0;
  for (auto _ : state) {
    if (mode == Mode::kCold) {
      state.PauseTiming();
      (void)fs::NewOsFs()->RemoveAll(root);
      state.ResumeTiming();
    }
    auto got = mode == Mode::kWarmCache ? m->Resolve(ctx::Background(), App(*f)) : m->AddAll(ctx::Background(), App(*f));
    if (!got) return state.SkipWithError(got.error().Message().c_str());
    packages += static_cast<int64_t>(got->packages.size());
  }
  // The access log is written as requests complete; let it settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t requests = f->reg->Requests().size() - requests_before;
  state.counters["registry_requests_per_run"] =
      benchmark::Counter(static_cast<double>(requests) / static_cast<double>(state.iterations()));
  state.counters["packages_per_run"] =
      benchmark::Counter(static_cast<double>(packages) / static_cast<double>(state.iterations()));
}

void BM_ResolveCold(benchmark::State& state) { Run(state, Mode::kCold); }
void BM_ResolveWarmRegistry(benchmark::State& state) { Run(state, Mode::kWarmRegistry); }
void BM_ResolveWarmCacheOnly(benchmark::State& state) { Run(state, Mode::kWarmCache); }
BENCHMARK(BM_ResolveCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResolveWarmRegistry)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResolveWarmCacheOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qo
