// Copies an image between two repositories of one local docker-registry,
// side by side with `skopeo copy` on the same registry, and prints the
// times.
//
//   bench_registry_copy [--runs N] [--layers 10] [--layer-mb 20] [--jobs 10]
//   bench_registry_copy copy SRC DST [--no-mount] [--jobs N]
//
// Four ways are timed, each run to a fresh destination repository, in turn:
//   skopeo copy            skopeo with an empty blob-info cache (run as an
//                          unprivileged user with a HOME it cannot write, so
//                          its cache lives in memory): it knows no other
//                          place of the blobs, so it downloads and uploads
//                          every one;
//   qo copy --no-mount     the same real copy with lib/oci/remote;
//   skopeo copy (cache)    skopeo with the cache its earlier copies filled
//                          (root's, in /var/lib/containers/cache): it mounts
//                          the blobs from the source repository;
//   qo copy                lib/oci/remote's default: mounts.
// Both tools run as processes, so start-up is in both figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>

#include <unistd.h>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/registry/bench_image.h"
#include "lib/fs/fs.h"
#include "lib/oci/remote/remote.h"
#include "lib/proc/proc.h"
#include "testing/registry/registry.h"

namespace qo {
namespace {

namespace v1 = oci::v1;

int Copy(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_registry_copy copy SRC DST [--no-mount] [--jobs N]\n");
    return 2;
  }
  remote::Options opts;
  opts.jobs = 10;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-mount") == 0) opts.mount = false;
    if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc) opts.jobs = std::atoi(argv[++i]);
  }
  auto src = name::ParseReference(argv[2]);
  auto dst = name::ParseReference(argv[3]);
  if (!src || !dst) {
    std::fprintf(stderr, "bad reference\n");
    return 2;
  }
  auto img = remote::Image(ctx::Background(), *src, opts);
  if (!img) {
    std::fprintf(stderr, "%s\n", img.error().Message().c_str());
    return 1;
  }
  auto st = remote::Write(ctx::Background(), *dst, **img, opts);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

struct Way {
  std::string label;
  std::vector<double> seconds;
};

double Mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

int Compare(int argc, char** argv) {
  int runs = 5, layers = 10, layer_mb = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--layers") == 0) layers = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--layer-mb") == 0) layer_mb = std::atoi(argv[++i]);
  }
  auto self = fs::Executable();
  auto skopeo = peer::FindProgram("skopeo");
  if (!self || !skopeo) {
    std::fprintf(stderr, "bench_registry_copy: needs skopeo and its own path\n");
    return 1;
  }
  auto reg = registry::Registry::Start(ctx::Background(), {});
  if (!reg) {
    std::fprintf(stderr, "%s\n", reg.error().Message().c_str());
    return 1;
  }
  const std::string host = (*reg)->Host();
  auto img = bench::RandomImage(layers, static_cast<size_t>(layer_mb) << 20);
  if (!img) {
    std::fprintf(stderr, "%s\n", img.error().Message().c_str());
    return 1;
  }
  const std::string src = host + "/bench/src:v1";
  auto src_ref = name::ParseReference(src);
  if (auto st = remote::Write(ctx::Background(), *src_ref, **img, {.jobs = 10}); !st) {
    std::fprintf(stderr, "seeding: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto want = (*img)->Digest(ctx::Background());
  double mb = static_cast<double>(bench::BlobBytes(**img)) / 1e6;
  std::printf("image: %d layers, %.1f MB of blobs, at %s (docker-registry on loopback, storage in %s)\n", layers, mb,
              src.c_str(), (*reg)->StorageDir().c_str());

  const std::string warm_home = (*reg)->Dir().Path("skopeo-warm");
  std::filesystem::create_directories(warm_home);
  auto run = [&](const std::vector<std::string>& args, const std::string& home) -> Result<double> {
    auto start = std::chrono::steady_clock::now();
    proc::Command cmd{.args = args, .extra_env = {"HOME=" + home}};
    cmd.stdout_sink = proc::Sink::Discard();
    auto res = QO_TRY(proc::Run(ctx::Background(), cmd));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    QO_TRY(res.Check());
    return s;
  };
  auto setpriv = peer::FindProgram("setpriv");
  auto skopeo_copy = [&](const std::string& dst, const std::string& home, bool cold) {
    std::vector<std::string> args;
    if (cold && ::geteuid() == 0) {
      if (!setpriv) return Result<double>(Fail("setpriv not found"));
      args = {*setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    for (std::string a : {*skopeo, std::string("--insecure-policy"), std::string("copy"), std::string("--quiet"),
                          std::string("--src-tls-verify=false"), std::string("--dest-tls-verify=false"),
                          "docker://" + src, "docker://" + dst}) {
      args.push_back(a);
    }
    return run(args, home);
  };
  // Fill skopeo's cache once, untimed.
  if (auto w = skopeo_copy(host + "/bench/warmup:v1", warm_home, false); !w) {
    std::fprintf(stderr, "skopeo: %s\n", w.error().Message().c_str());
    return 1;
  }

  std::vector<Way> ways = {{"skopeo copy (empty cache: real copy)", {}},
                           {"qo copy --no-mount (real copy)", {}},
                           {"skopeo copy (warm cache: mounts)", {}},
                           {"qo copy (mounts)", {}}};
  for (int r = 0; r < runs; ++r) {
    for (size_t w = 0; w < ways.size(); ++w) {
      std::string dst = fmt::format("{}/bench/dst-{}-{}:v1", host, w, r);
      Result<double> s = Fail("not run");
      if (w == 0) {
        s = skopeo_copy(dst, "/nonexistent", true);
      } else if (w == 2) {
        s = skopeo_copy(dst, warm_home, false);
      } else {
        std::vector<std::string> args = {*self, "copy", src, dst};
        if (w == 1) args.push_back("--no-mount");
        s = run(args, warm_home);
      }
      if (!s) {
        std::fprintf(stderr, "%s: %s\n", ways[w].label.c_str(), s.error().Message().c_str());
        return 1;
      }
      auto head = remote::Head(ctx::Background(), *name::ParseReference(dst), {});
      if (!head || head->digest != *want) {
        std::fprintf(stderr, "%s: the copy at %s is not the source image\n", ways[w].label.c_str(), dst.c_str());
        return 1;
      }
      ways[w].seconds.push_back(*s);
    }
  }
  std::printf("%-40s %9s %9s %10s\n", "way", "mean s", "min s", "MB/s");
  for (const Way& w : ways) {
    std::printf("%-40s %9.3f %9.3f %10.1f\n", w.label.c_str(), Mean(w.seconds), Min(w.seconds), mb / Mean(w.seconds));
  }
  double real = Mean(ways[0].seconds) / Mean(ways[1].seconds);
  double mount = Mean(ways[2].seconds) / Mean(ways[3].seconds);
  std::printf("real copy: qo is %.2fx as fast as skopeo; with mounts: %.2fx\n", real, mount);
  return 0;
}

}  // namespace
}  // namespace qo

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "copy") == 0) return qo::Copy(argc, argv);
  return qo::Compare(argc, argv);
}
