// Mirrors a set of images from one local docker-registry to another with
// the mirror framework of `qo mirror` (8 artifacts at once), with 8
// `skopeo copy` processes at once (the same concurrency) and with
// `skopeo sync` (one image after another), and prints the times and the
// peak memory of each.
//
//   bench_mirror_compare --probe BENCH_RSS_PROBE [--runs 3] [--images 20] [--layers 5] [--layer-mb 4]
//   bench_mirror_compare copy DST_REGISTRY SRC_REF...
//
// All run as processes under the peak-memory probe, each run to a fresh
// destination prefix, in turns whose order is reversed every other run.
// The mirror's peak is that of its one process; the skopeo copies' is given
// both as the largest single process and as the 8 largest added up (what 8
// copies at once can hold at the most).
// skopeo runs as an unprivileged user with a HOME it cannot write, so its
// blob-info cache lives in memory and starts empty: like the mirror, it
// knows no other place of the blobs on the destination. The `copy` mode is
// what `qo mirror package-images --destination-registry` does with its
// resolved references: every artifact through one Mirrorer, 8 at a time.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/registry/bench_image.h"
#include "cmd/qo/mirror/mirror.h"
#include "internal/qoterm/printer.h"
#include "lib/fs/fs.h"
#include "lib/oci/remote/remote.h"
#include "lib/proc/proc.h"
#include "testing/registry/registry.h"

namespace qo {
namespace {

int Copy(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_mirror_compare copy DST_REGISTRY SRC_REF...\n");
    return 2;
  }
  cmd::mirror::CommonFlags flags{.DestinationRegistry = argv[2]};
  auto m = cmd::mirror::NewMirrorer(flags, nullptr);
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().Message().c_str());
    return 1;
  }
  std::vector<std::string> refs(argv + 3, argv + argc);
  auto printer = qoterm::NewPrinter(qoterm::DiscardWriter(), qoterm::DiscardWriter(), "default", false);
  auto st = cmd::mirror::ForEachBounded(ctx::Background(), refs.size(), 8, [&](const ctx::Ctx& c, size_t i) -> Status {
    auto parsed = QO_TRY(cmd::mirror::ParseImageRef(refs[i]));
    return m->Mirror(c, *printer, parsed.first, parsed.second);
  });
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

double Mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// One process run under the peak-memory probe: its time and its peak
// resident memory in MiB.
struct Ran {
  double seconds = 0;
  double peak_mib = 0;
};

// Runs `args` under `probe` (bench/startup/rss_probe.c), which prints the
// child's peak memory and exit status.
Result<Ran> Probe(const std::string& probe, const std::vector<std::string>& args) {
  std::vector<std::string> all{probe};
  all.insert(all.end(), args.begin(), args.end());
  auto start = std::chrono::steady_clock::now();
  proc::Command cmd{.args = all, .extra_env = {"HOME=/nonexistent"}};
  auto res = QO_TRY(proc::Run(ctx::Background(), cmd));
  Ran r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  QO_TRY(res.Check());
  long kib = 0;
  int status = -1;
  if (std::sscanf(res.stdout_data.c_str(), "%ld %d", &kib, &status) != 2) {
    return Fail(Errorf("the probe printed \"{}\"", res.stdout_data));
  }
  if (status != 0) return Fail(Errorf("{} exited with status {}: {}", args.front(), status, res.stderr_data));
  r.peak_mib = static_cast<double>(kib) / 1024;
  return r;
}

// One way of copying the set, and its figures over the runs.
struct Way {
  std::string name;
  std::vector<double> seconds;
  // The peak memory of the copying process (qo), or of the largest of the
  // copying processes (skopeo).
  std::vector<double> peak_mib;
  // skopeo copy only: the peaks of the `concurrency` largest processes
  // added up, what the copies can hold at once at the most.
  std::vector<double> summed_mib;
  // The machine's one-minute load average as each run started.
  std::vector<double> load;
};

// The one-minute load average, or -1 when it cannot be read.
double Load() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

int Compare(int argc, char** argv) {
  int runs = 3, images = 20, layers = 5, layer_mb = 4, concurrency = 8;
  std::string probe;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--images") == 0) images = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--layers") == 0) layers = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--layer-mb") == 0) layer_mb = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--probe") == 0) probe = argv[++i];
  }
  auto self = fs::Executable();
  auto skopeo = peer::FindProgram("skopeo");
  auto setpriv = peer::FindProgram("setpriv");
  if (!self || !skopeo || probe.empty()) {
    std::fprintf(stderr, "bench_mirror_compare: needs skopeo, its own path and --probe (bench_rss_probe)\n");
    return 1;
  }
  auto src = registry::Registry::Start(ctx::Background(), {});
  auto dst = registry::Registry::Start(ctx::Background(), {});
  if (!src || !dst) {
    std::fprintf(stderr, "%s\n", (!src ? src.error() : dst.error()).Message().c_str());
    return 1;
  }
  const std::string src_host = (*src)->Host(), dst_host = (*dst)->Host();

  // The set: distinct images, so that nothing is shared between them.
  std::vector<std::string> refs;
  std::vector<std::string> digests;
  double mb = 0;
  std::string yaml = fmt::format("{}:\n  tls-verify: false\n  images:\n", src_host);
  for (int i = 0; i < images; ++i) {
    auto img = bench::RandomImage(layers, static_cast<size_t>(layer_mb) << 20, static_cast<uint32_t>(i + 1));
    if (!img) {
      std::fprintf(stderr, "%s\n", img.error().Message().c_str());
      return 1;
    }
    std::string repo = fmt::format("org/img{:02}", i);
    std::string ref = fmt::format("{}/{}:v1", src_host, repo);
    if (auto st = remote::Write(ctx::Background(), *name::ParseReference(ref), **img, {.jobs = 10}); !st) {
      std::fprintf(stderr, "seeding: %s\n", st.error().Message().c_str());
      return 1;
    }
    refs.push_back(ref);
    digests.push_back((*img)->Digest(ctx::Background())->String());
    mb += static_cast<double>(bench::BlobBytes(**img)) / 1e6;
    yaml += fmt::format("    {}: [\"v1\"]\n", repo);
  }
  const std::string yaml_path = (*src)->Dir().Path("sync.yaml");
  (*src)->Dir().Put("sync.yaml", yaml);
  ::chmod((*src)->Dir().str().c_str(), 0755);
  ::chmod(yaml_path.c_str(), 0644);
  std::printf("set: %d images of %d layers, %.1f MB of blobs (docker-registry on loopback, storage in %s)\n", images,
              layers, mb, (*dst)->StorageDir().c_str());

  // Every image of the set at `prefix`, with the source's digest.
  auto check = [&](const std::string& prefix) -> Status {
    for (size_t i = 0; i < refs.size(); ++i) {
      std::string at = fmt::format("{}/img{:02}:v1", prefix, i);
      auto head = QO_TRY(remote::Head(ctx::Background(), QO_TRY(name::ParseReference(at)), {}));
      if (head.digest.String() != digests[i]) return Fail(Errorf("{} is not the source image", at));
    }
    return Ok();
  };
  // skopeo as an unprivileged user with no HOME of its own (see above).
  auto skopeo_args = [&](std::vector<std::string> args) {
    std::vector<std::string> out;
    if (::geteuid() == 0 && setpriv) out = {*setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    out.push_back(*skopeo);
    out.push_back("--insecure-policy");
    out.insert(out.end(), args.begin(), args.end());
    return out;
  };

  Way sync{.name = "skopeo sync (1 at once)"};
  Way copies{.name = fmt::format("skopeo copy ({} at once)", concurrency)};
  Way qo{.name = fmt::format("qo mirror ({} at once)", concurrency)};

  // Each way to a prefix of its own, so that every run copies everything.
  auto run_sync = [&](const std::string& prefix) -> Status {
    Ran r = QO_TRY(Probe(probe, skopeo_args({"sync", "--src", "yaml", "--dest", "docker", "--dest-tls-verify=false",
                                              yaml_path, prefix})));
    sync.seconds.push_back(r.seconds);
    sync.peak_mib.push_back(r.peak_mib);
    return Ok();
  };
  // `concurrency` workers, each running one `skopeo copy` after another
  // from the set's queue: the same concurrency as the mirror's.
  auto run_copies = [&](const std::string& prefix) -> Status {
    std::atomic<size_t> next = 0;
    std::mutex mu;
    std::vector<double> peaks;
    Status failed = Ok();
    auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < concurrency; ++w) {
        workers.emplace_back([&] {
          for (size_t i; (i = next++) < refs.size();) {
            auto r = Probe(probe, skopeo_args({"copy", "--src-tls-verify=false", "--dest-tls-verify=false",
                                               "docker://" + refs[i],
                                               fmt::format("docker://{}/img{:02}:v1", prefix, i)}));
            std::lock_guard lock(mu);
            if (!r) {
              if (failed) failed = Fail(r.error());
              return;
            }
            peaks.push_back(r->peak_mib);
          }
        });
      }
    }
    QO_TRY(failed);
    copies.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::sort(peaks.rbegin(), peaks.rend());
    copies.peak_mib.push_back(peaks.front());
    copies.summed_mib.push_back(
        std::accumulate(peaks.begin(), peaks.begin() + std::min<size_t>(peaks.size(), concurrency), 0.0));
    return Ok();
  };
  auto run_qo = [&](const std::string& prefix) -> Status {
    std::vector<std::string> args = {*self, "copy", prefix};
    args.insert(args.end(), refs.begin(), refs.end());
    Ran r = QO_TRY(Probe(probe, args));
    qo.seconds.push_back(r.seconds);
    qo.peak_mib.push_back(r.peak_mib);
    return Ok();
  };

  struct Turn {
    Way* way;
    std::function<Status(const std::string&)> fn;
    std::string tag;
  };
  std::vector<Turn> turns = {{&sync, run_sync, "sync"}, {&copies, run_copies, "copy"}, {&qo, run_qo, "qo"}};
  for (int r = 0; r < runs; ++r) {
    // The ways in turns, the order reversed every other run, so that
    // neither side always runs on what the other left behind.
    std::vector<Turn*> order;
    for (auto& t : turns) order.push_back(&t);
    if (r % 2 == 1) std::reverse(order.begin(), order.end());
    for (Turn* t : order) {
      const std::string prefix = fmt::format("{}/{}{}", dst_host, t->tag, r);
      t->way->load.push_back(Load());
      if (auto st = t->fn(prefix); !st) {
        std::fprintf(stderr, "%s: %s\n", t->way->name.c_str(), st.error().Message().c_str());
        return 1;
      }
      if (auto st = check(prefix); !st) {
        std::fprintf(stderr, "%s: %s\n", t->way->name.c_str(), st.error().Message().c_str());
        return 1;
      }
    }
  }
  std::printf("%-26s %9s %9s %10s %14s %14s %11s\n", "way", "mean s", "min s", "MB/s", "peak MiB", "8 summed MiB",
              "mean load");
  for (const Way* w : {&sync, &copies, &qo}) {
    std::string summed = w->summed_mib.empty() ? "-" : fmt::format("{:.1f}", Max(w->summed_mib));
    std::printf("%-26s %9.3f %9.3f %10.1f %14.1f %14s %11.2f\n", w->name.c_str(), Mean(w->seconds), Min(w->seconds),
                mb / Mean(w->seconds), Max(w->peak_mib), summed.c_str(), Mean(w->load));
  }
  std::printf("qo's time: %.2fx skopeo copy's at the same concurrency (goal at most 0.5x), %.2fx skopeo sync's\n",
              Mean(qo.seconds) / Mean(copies.seconds), Mean(qo.seconds) / Mean(sync.seconds));
  std::printf("qo's peak memory: %.2fx the %d skopeo copies' summed, %.2fx the largest one's, %.2fx skopeo sync's\n",
              Max(qo.peak_mib) / Max(copies.summed_mib), concurrency, Max(qo.peak_mib) / Max(copies.peak_mib),
              Max(qo.peak_mib) / Max(sync.peak_mib));
  return 0;
}

}  // namespace
}  // namespace qo

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "copy") == 0) return qo::Copy(argc, argv);
  return qo::Compare(argc, argv);
}
