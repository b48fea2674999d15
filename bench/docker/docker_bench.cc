// A trivial container's round trip (create, start, wait, remove of busybox
// `true`) through lib/docker, side by side with `docker run --rm` of the
// same image, both against one private engine (testing/dockerd). The goal
// is to be no slower than the docker command.
//
//   build/bench/bench_docker [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "lib/docker/client.h"
#include "lib/proc/proc.h"
#include "testing/dockerd/dockerd.h"

namespace qo::docker {
namespace {

// Borrowed from the daemon that main owns. Both globals must be set before the benchmarks run, as
// RoundTrip and DockerRun use them without a check.
dockerd::Daemon* g_daemon = nullptr;
std::string g_image;

// lib/docker: create, start, wait until not running, remove.
void RoundTrip(benchmark::State& state, const std::string& network) {
  // Built once outside the loop, so the timed part holds only the four container calls.
  Client client({.host = g_daemon->Host()});
  ctx::Ctx ctx;
  HostConfig host{.NetworkMode = network};
  for (auto _ : state) {
    auto created = client.ContainerCreate(ctx, {.Cmd = {"true"}, .Image = g_image}, &host);
    if (!created) {
      state.SkipWithError(created.error().Message().c_str());
      return;
    }
    auto st = client.ContainerStart(ctx, created->ID);
    // After a failed start there is nothing to wait for, so the start's error is carried on in the
    // wait's result type. A container that has exited before this call already satisfies
    // "not-running", so a quick `true` is not missed.
    auto waited = st ? client.ContainerWait(ctx, created->ID, "not-running") : Result<WaitResponse>(Fail(st.error()));
    // Runs before the results are examined, so a container whose start or wait failed is still
    // asked to be removed.
    auto removed = client.ContainerRemove(ctx, created->ID, true, true);
    if (!waited || waited->StatusCode != 0 || !removed) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
}

// The docker command: `docker run --rm IMAGE true`.
void DockerRun(benchmark::State& state, const std::string& network) {
  std::vector<std::string> args = {g_daemon->DockerCommand(), "run", "--rm"};
  // Has to come before the image, because `docker run` hands everything after the image to the
  // container as its command. An empty name leaves the flag out and so keeps the default network.
  if (!network.empty()) args.push_back("--network=" + network);
  args.push_back(g_image);
  args.push_back("true");
  proc::Command cmd{.args = args, .env = g_daemon->Env()};
  for (auto _ : state) {
    auto r = proc::Run(ctx::Background(), cmd);
    if (!r || !r->state.Success()) {
      state.SkipWithError(r ? r->stderr_data.c_str() : r.error().Message().c_str());
      return;
    }
  }
}

void BM_LibDockerRoundTrip(benchmark::State& state) { RoundTrip(state, ""); }
void BM_DockerCliRunRm(benchmark::State& state) { DockerRun(state, ""); }
// The "none" pair repeats the comparison without a container network, so the gap to the first pair
// shows what network setup costs.
void BM_LibDockerRoundTripNoNetwork(benchmark::State& state) { RoundTrip(state, "none"); }
void BM_DockerCliRunRmNoNetwork(benchmark::State& state) { DockerRun(state, "none"); }

// Real time is used because the work happens in the engine and in child processes, which this
// process's CPU time would not show. The fixed 20 iterations give each variant the same number of
// containers.
BENCHMARK(BM_LibDockerRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_DockerCliRunRm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_LibDockerRoundTripNoNetwork)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_DockerCliRunRmNoNetwork)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace qo::docker

int main(int argc, char** argv) {
  // Takes the --benchmark_ flags out of argv, and comes before the engine is started.
  benchmark::Initialize(&argc, argv);
  if (auto why = qo::dockerd::Unavailable()) {
    std::fprintf(stderr, "bench_docker: %s\n", why->c_str());
    return 1;
  }
  auto daemon = qo::dockerd::Daemon::Start(qo::ctx::Background());
  if (!daemon) {
    std::fprintf(stderr, "bench_docker: %s\n", daemon.error().Message().c_str());
    return 1;
  }
  auto image = (*daemon)->Busybox(qo::ctx::Background());
  if (!image) {
    std::fprintf(stderr, "bench_docker: %s\n", image.error().Message().c_str());
    return 1;
  }
  // The pointer stays valid during the benchmarks because `daemon` lives until main returns.
  qo::docker::g_daemon = daemon->get();
  qo::docker::g_image = *image;
  std::fprintf(stderr, "engine: %s, storage driver %s\n", (*daemon)->Host().c_str(),
               (*daemon)->StorageDriver().c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Only after the last benchmark, since they all talk to this engine. A failed stop is reported
  // but the exit status stays 0, the measurements being complete by then.
  auto st = (*daemon)->Stop();
  if (!st) std::fprintf(stderr, "bench_docker: %s\n", st.error().Message().c_str());
  return 0;
}
