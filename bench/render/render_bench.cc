// One composition render end to end through the Docker engine, with warm
// images (the test function and the stand-in renderer, made once in a
// private test engine), timed in four phases from the driver's own debug
// messages:
//   setup    inputs loaded, function set formed, render network created
//   start    function containers started
//   render   the renderer's container ran the pipeline
//   cleanup  logs read, function containers removed, network removed
// The goal is a cleanup under one second.
//
// Soak: 100 renders one after another, and 8 workers rendering at once,
// counting failures. One after another, the engine is checked after every
// render (two listings, a small share of a render's time): no container
// and no render network may be left. At once, the renders of other workers
// are still running, so it is checked when all have ended.
//
//   build/bench/bench_render                                  # all three
//   build/bench/bench_render --benchmark_filter=Warm --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/dependency/dependency.h"
#include "internal/render/render.h"
#include "lib/fs/fs.h"
#include "testing/dockerd/dockerd.h"
#include "testing/render/render.h"

namespace qo::render {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kComposition = R"(apiVersion: apiextensions.crossplane.io/v1
kind: Composition
metadata:
  name: xthings.example.org
spec:
  compositeTypeRef: {apiVersion: example.org/v1, kind: XThing}
  mode: Pipeline
  pipeline:
  - step: a
    functionRef: {name: fn-a}
    input:
      log: fn-a called
      resources:
        bucket: {apiVersion: s3.example.org/v1, kind: Bucket, metadata: {name: b}}
  - step: b
    functionRef: {name: fn-b}
    input:
      resources:
        queue: {apiVersion: sqs.example.org/v1, kind: Queue, metadata: {name: q}}
      ready: [bucket, queue]
)";

constexpr std::string_view kXR = "apiVersion: example.org/v1\nkind: XThing\nmetadata:\n  name: thing\n";

// Records when each debug message of the driver arrived.
class PhaseSink final : public logging::Sink {
 public:
  bool Enabled(int) override { return true; }
  void Info(int, std::string_view msg, const logging::Fields&) override {
    std::lock_guard lock(mu_);
    at_[std::string(msg)] = Clock::now();
  }
  void Error(const qo::Error*, std::string_view, const logging::Fields&) override {}
  std::shared_ptr<logging::Sink> WithValues(const logging::Fields&) override { return self_.lock(); }
  std::shared_ptr<logging::Sink> WithName(std::string_view) override { return self_.lock(); }

  static std::shared_ptr<PhaseSink> New() {
    auto s = std::make_shared<PhaseSink>();
    s->self_ = s;
    return s;
  }
  // Seconds from `from` to the message `msg`; 0 when it never came.
  double Since(Clock::time_point from, const std::string& msg) const {
    std::lock_guard lock(mu_);
    auto it = at_.find(msg);
    return it == at_.end() ? 0 : std::chrono::duration<double>(it->second - from).count();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Clock::time_point> at_;
  std::weak_ptr<PhaseSink> self_;
};

// The engine, the images and a project with no dependencies, made once.
class Fixture {
 public:
  static Fixture& Get() {
    static Fixture f;
    return f;
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  Options Opts() {
    Options o;
    o.EngineFlags.CrossplaneImage = renderer_image_;
    o.Project = &project_;
    o.ProjFS = project_fs_;
    o.CompositeResource = "xr.yaml";
    o.Composition = "composition.yaml";
    o.DependencyManager = manager_.get();
    return o;
  }

  std::vector<crossplane::render::Function> Functions() const {
    std::vector<crossplane::render::Function> out;
    for (const char* name : {"fn-a", "fn-b"}) {
      crossplane::render::Function f;
      f.metadata.name = name;
      f.spec.package = fn_image_;
      out.push_back(f);
    }
    return out;
  }

  // Removes every container and network left in the engine.
  Status Reset() const { return daemon_->Reset(ctx::Background()); }

  // Containers and render networks left in the engine.
  size_t Leftovers() const {
    size_t n = 0;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"ps", "-a", "-q"}, {"network", "ls", "-q", "--filter", "name=crossplane-render-"}}) {
      auto out = daemon_->Docker(ctx::Background(), args);
      if (!out) return 1000;
      for (char c : *out) n += c == '\n';
    }
    return n;
  }

 private:
  Fixture() {
    auto d = dockerd::Shared();
    if (!d) {
      error_ = d.error().Message();
      return;
    }
    daemon_ = *d;
    if (auto st = daemon_->EnterNetwork(); !st) {
      error_ = st.error().Message();
      return;
    }
    setenv("DOCKER_HOST", daemon_->Host().c_str(), 1);
    setenv("DOCKER_CONFIG", (daemon_->Dir() + "/cli").c_str(), 1);
    auto fn = render_test::TestFunctionImage(ctx::Background(), *daemon_);
    auto xp = render_test::StandinRendererImage(ctx::Background(), *daemon_);
    if (!fn || !xp) {
      error_ = !fn ? fn.error().Message() : xp.error().Message();
      return;
    }
    fn_image_ = *fn;
    renderer_image_ = *xp;
    (void)fs::WriteFile(*project_fs_, "composition.yaml", kComposition, 0644);
    (void)fs::WriteFile(*project_fs_, "xr.yaml", kXR, 0644);
    project_.metadata.name = "bench";
    project_.spec.emplace();
    project_.spec->repository = "xpkg.example.com/acme/bench";
    project_.Default();
    auto m = dependency::NewDependencyManager(nullptr, logging::Discard(), project_, project_fs_,
                                              {dependency::WithCacheFS(fs::NewMemMapFs())});
    if (!m) {
      error_ = m.error().Message();
      return;
    }
    manager_ = std::move(*m);
  }

  std::string error_;
  dockerd::Daemon* daemon_ = nullptr;
  std::string fn_image_;
  std::string renderer_image_;
  fs::FsPtr project_fs_ = fs::NewMemMapFs();
  project::v2alpha1::Project project_;
  std::unique_ptr<dependency::DependencyManager> manager_;
};

void BM_RenderWarm(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  if (!f.ok()) return state.SkipWithError(f.error().c_str());
  // One render first, so that every image and the engine's caches are warm.
  (void)Render(ctx::Background(), logging::Discard(), f.Functions(), f.Opts());
  double setup = 0, start = 0, render = 0, cleanup = 0;
  for (auto _ : state) {
    auto sink = PhaseSink::New();
    FunctionLogCollector logs(logging::Discard());
    Options o = f.Opts();
    o.FunctionLogCollector = &logs;
    Clock::time_point t0 = Clock::now();
    auto out = Render(ctx::Background(), logging::Logger(sink), f.Functions(), o);
    if (!out) return state.SkipWithError(out.error().Message().c_str());
    double a = sink->Since(t0, "Render engine set up"), b = sink->Since(t0, "Functions started"),
           c = sink->Since(t0, "Renderer finished"), d = sink->Since(t0, "Render resources released");
    setup += a;
    start += b - a;
    render += c - b;
    cleanup += d - c;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["setup_s"] = setup / n;
  state.counters["start_s"] = start / n;
  state.counters["render_s"] = render / n;
  state.counters["cleanup_s"] = cleanup / n;
  state.counters["leftovers"] = static_cast<double>(f.Leftovers());
}
BENCHMARK(BM_RenderWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// `renders` renders on each of `workers` threads at once; counts failures.
// With one worker, what each render left in the engine is counted too
// (then removed, so that the next render starts clean).
void Soak(benchmark::State& state, int workers, int renders) {
  Fixture& f = Fixture::Get();
  if (!f.ok()) return state.SkipWithError(f.error().c_str());
  const bool check_each = workers == 1;
  for (auto _ : state) {
    std::atomic<int> failures = 0;
    std::atomic<int> leaving_leftovers = 0;
    std::mutex mu;
    std::string first_failure;
    auto record = [&](std::string what) {
      std::lock_guard lock(mu);
      if (first_failure.empty()) first_failure = std::move(what);
    };
    std::vector<std::jthread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        for (int i = 0; i < renders; ++i) {
          auto out = Render(ctx::Background(), logging::Discard(), f.Functions(), f.Opts());
          if (!out || !out->starts_with("---\n")) {
            ++failures;
            record(out ? "stream without \"---\"" : out.error().Message());
          }
          if (!check_each) continue;
          if (size_t left = f.Leftovers(); left > 0) {
            ++leaving_leftovers;
            record(fmt::format("render {} left {} containers or networks", i + 1, left));
            (void)f.Reset();
          }
        }
      });
    }
    threads.clear();
    state.counters["renders"] = workers * renders;
    state.counters["failures"] = failures.load();
    if (check_each) state.counters["renders_leaving_leftovers"] = leaving_leftovers.load();
    state.counters["leftovers"] = static_cast<double>(f.Leftovers());
    if (!first_failure.empty()) fprintf(stderr, "first failure: %s\n", first_failure.c_str());
  }
}

void BM_Soak100Consecutive(benchmark::State& state) { Soak(state, 1, 100); }
BENCHMARK(BM_Soak100Consecutive)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_Soak8Parallel(benchmark::State& state) { Soak(state, 8, 4); }
BENCHMARK(BM_Soak8Parallel)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

// Google Benchmark's main, and the engine stopped while everything it uses
// still stands.
int BenchMain(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  dockerd::StopShared();
  return 0;
}

}  // namespace qo::render

int main(int argc, char** argv) { return qo::render::BenchMain(argc, argv); }
