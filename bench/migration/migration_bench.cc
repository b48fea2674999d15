// Export and import of a whole control plane through the built `qo`:
// objects per second both ways and the command's peak memory, against fake
// clusters in this process. Arguments: kinds, objects per kind.
//
//   build/bench/bench_migration --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/migration/migrationtest/fixture.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/fakekube.h"

namespace {

using qo::fakekube::FakeKube;

// The CRDs of `kinds` cluster-scoped kinds of the group bench.morvane.io.
std::string CRDs(int kinds) {
  std::string out;
  for (int k = 0; k < kinds; ++k) {
    out += qo::fakekube::CRD({.group = "bench.morvane.io", .kind = fmt::format("Widget{}", k),
                              .status_subresource = true, .categories = {"bench"}}) +
           "---\n";
  }
  return out;
}

// `per_kind` objects of every kind, each with a spec and a status of some
// hundred bytes.
std::string Objects(int kinds, int per_kind) {
  std::string out;
  for (int k = 0; k < kinds; ++k) {
    for (int i = 0; i < per_kind; ++i) {
      out += fmt::format(
          "apiVersion: bench.morvane.io/v1\nkind: Widget{0}\nmetadata:\n  name: widget-{0}-{1}\n"
          "  labels: {{app: bench, kind: k{0}}}\n  annotations: {{crossplane.io/external-name: ext-{0}-{1}}}\n"
          "spec:\n  forProvider: {{region: eu-west-1, size: {1}, tags: {{team: platform, env: prod}}}}\n"
          "  providerConfigRef: {{name: default}}\n"
          "status:\n  atProvider: {{id: \"arn:aws:bench:::widget-{0}-{1}\"}}\n"
          "  conditions: [{{type: Ready, status: \"True\"}}, {{type: Synced, status: \"True\"}}]\n---\n",
          k, i);
    }
  }
  return out;
}

struct Run {
  double seconds = 0;
  long max_rss_kib = 0;
  int status = -1;
};

// Peak memory of a child is only qo's own when the child was forked from a
// small process: Linux keeps a process's high-water mark across exec, and a
// child forked from this benchmark starts with the fake clusters' pages
// counted. So qo is started by a launcher (this program re-executed with
// --launch), which forks it from a fresh image and reports its figures.
int Launch(char** argv) {
  const char* out = argv[0];
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return 126;
  std::ofstream(out) << usage.ru_maxrss << "\n";
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}

// Runs qo with `args` and KUBECONFIG=`kubeconfig`; its time and peak memory.
Run RunQo(const std::vector<std::string>& args, const std::string& kubeconfig, const std::string& home) {
  std::string rss_file = home + "/qo-peak-rss";
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> env_s = {"KUBECONFIG=" + kubeconfig, "HOME=" + home, "DO_NOT_TRACK=1",
                                      "PATH=/usr/bin:/bin"};
    std::vector<std::string> all = {"/proc/self/exe", "--launch", rss_file, QO_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execve("/proc/self/exe", argv.data(), envp.data());
    _exit(127);
  }
  Run r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream(rss_file) >> r.max_rss_kib;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

struct Clusters {
  FakeKube source{FakeKube::Options{.tls = true}};
  FakeKube target{FakeKube::Options{.tls = true}};
  std::filesystem::path dir;
  int objects = 0;

  Clusters(int kinds, int per_kind) {
    char tmpl[] = "/tmp/qo-bench-migration-XXXXXX";
    dir = mkdtemp(tmpl);
    if (!source.Start() || !target.Start()) std::abort();
    // Both run Crossplane, whose package and XRD kinds the import waits on.
    if (!qo::migration::migrationtest::InstallCrossplane(source) ||
        !qo::migration::migrationtest::InstallCrossplane(target))
      std::abort();
    if (!source.Seed(CRDs(kinds)) || !target.Seed(CRDs(kinds))) std::abort();
    if (!source.Seed(Objects(kinds, per_kind))) std::abort();
    objects = kinds * per_kind;
    (void)source.WriteKubeconfig(dir / "source");
    (void)target.WriteKubeconfig(dir / "target");
  }
  ~Clusters() { std::filesystem::remove_all(dir); }
};

void BM_Export(benchmark::State& state) {
  Clusters c(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  Run last;
  for (auto _ : state) {
    last = RunQo({"controlplane", "migration", "export", "--yes", "-o", (c.dir / "state.tar.gz").string()},
                 (c.dir / "source").string(), c.dir.string());
    if (last.status != 0) state.SkipWithError("export failed");
    state.SetIterationTime(last.seconds);
  }
  state.counters["objects"] = c.objects;
  state.counters["objects_per_s"] = c.objects / last.seconds;
  state.counters["peak_rss_MiB"] = static_cast<double>(last.max_rss_kib) / 1024.0;
  state.counters["archive_KiB"] = static_cast<double>(std::filesystem::file_size(c.dir / "state.tar.gz")) / 1024.0;
}

void BM_Import(benchmark::State& state) {
  Clusters c(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto exported = RunQo({"controlplane", "migration", "export", "--yes", "-o", (c.dir / "state.tar.gz").string()},
                        (c.dir / "source").string(), c.dir.string());
  if (exported.status != 0) {
    state.SkipWithError("export failed");
    return;
  }
  Run last;
  for (auto _ : state) {
    last = RunQo({"controlplane", "migration", "import", "--yes", "-i", (c.dir / "state.tar.gz").string()},
                 (c.dir / "target").string(), c.dir.string());
    if (last.status != 0) state.SkipWithError("import failed");
    state.SetIterationTime(last.seconds);
  }
  state.counters["objects"] = c.objects;
  state.counters["objects_per_s"] = c.objects / last.seconds;
  state.counters["peak_rss_MiB"] = static_cast<double>(last.max_rss_kib) / 1024.0;
}

// 10,000 objects across 50 kinds, and a tenth of that: peak memory should
// not follow the number of objects.
BENCHMARK(BM_Export)->Args({50, 20})->Args({50, 200})->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import)->Args({50, 20})->Args({50, 200})->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--launch") return Launch(argv + 2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
