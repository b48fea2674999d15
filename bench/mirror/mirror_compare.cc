// Mirrors a set of images from one local docker-registry to another with
// the mirror framework of `qo mirror` and with `skopeo sync`, and prints the
// times.
//
//   bench_mirror_compare [--runs 3] [--images 20] [--layers 5] [--layer-mb 4]
//   bench_mirror_compare copy DST_REGISTRY SRC_REF...
//
// Both run as processes, each run to a fresh destination prefix, in turns.
// skopeo runs as an unprivileged user with a HOME it cannot write, so its
// blob-info cache lives in memory and starts empty: like the mirror, it
// knows no other place of the blobs on the destination. The `copy` mode is
// what `qo mirror package-images --destination-registry` does with its
// resolved references: every artifact through one Mirrorer, 8 at a time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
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

int Compare(int argc, char** argv) {
  int runs = 3, images = 20, layers = 5, layer_mb = 4;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--images") == 0) images = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--layers") == 0) layers = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--layer-mb") == 0) layer_mb = std::atoi(argv[++i]);
  }
  auto self = fs::Executable();
  auto skopeo = peer::FindProgram("skopeo");
  auto setpriv = peer::FindProgram("setpriv");
  if (!self || !skopeo) {
    std::fprintf(stderr, "bench_mirror_compare: needs skopeo and its own path\n");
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

  auto run = [&](const std::vector<std::string>& args) -> Result<double> {
    auto start = std::chrono::steady_clock::now();
    proc::Command cmd{.args = args, .extra_env = {"HOME=/nonexistent"}};
    cmd.stdout_sink = proc::Sink::Discard();
    auto res = QO_TRY(proc::Run(ctx::Background(), cmd));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    QO_TRY(res.Check());
    return s;
  };
  // Every image of the set at `prefix`, with the source's digest.
  auto check = [&](const std::string& prefix) -> Status {
    for (size_t i = 0; i < refs.size(); ++i) {
      std::string at = fmt::format("{}/img{:02}:v1", prefix, i);
      auto head = QO_TRY(remote::Head(ctx::Background(), QO_TRY(name::ParseReference(at)), {}));
      if (head.digest.String() != digests[i]) return Fail(Errorf("{} is not the source image", at));
    }
    return Ok();
  };

  std::vector<double> skopeo_s, qo_s;
  for (int r = 0; r < runs; ++r) {
    std::vector<std::string> args;
    if (::geteuid() == 0 && setpriv) args = {*setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    const std::string skopeo_prefix = fmt::format("{}/skopeo{}", dst_host, r);
    for (std::string a : {*skopeo, std::string("--insecure-policy"), std::string("sync"), std::string("--src"),
                          std::string("yaml"), std::string("--dest"), std::string("docker"),
                          std::string("--dest-tls-verify=false"), yaml_path, skopeo_prefix}) {
      args.push_back(a);
    }
    auto s = run(args);
    if (!s) {
      std::fprintf(stderr, "skopeo sync: %s\n", s.error().Message().c_str());
      return 1;
    }
    if (auto st = check(skopeo_prefix); !st) {
      std::fprintf(stderr, "skopeo sync: %s\n", st.error().Message().c_str());
      return 1;
    }
    skopeo_s.push_back(*s);

    const std::string qo_prefix = fmt::format("{}/qo{}", dst_host, r);
    std::vector<std::string> copy = {*self, "copy", qo_prefix};
    copy.insert(copy.end(), refs.begin(), refs.end());
    auto q = run(copy);
    if (!q) {
      std::fprintf(stderr, "qo mirror: %s\n", q.error().Message().c_str());
      return 1;
    }
    if (auto st = check(qo_prefix); !st) {
      std::fprintf(stderr, "qo mirror: %s\n", st.error().Message().c_str());
      return 1;
    }
    qo_s.push_back(*q);
  }
  std::printf("%-24s %9s %9s %10s\n", "way", "mean s", "min s", "MB/s");
  std::printf("%-24s %9.3f %9.3f %10.1f\n", "skopeo sync", Mean(skopeo_s), Min(skopeo_s), mb / Mean(skopeo_s));
  std::printf("%-24s %9.3f %9.3f %10.1f\n", "qo mirror (8 at once)", Mean(qo_s), Min(qo_s), mb / Mean(qo_s));
  std::printf("qo is %.2fx as fast as skopeo sync (goal 1.5x)\n", Mean(skopeo_s) / Mean(qo_s));
  return 0;
}

}  // namespace
}  // namespace qo

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "copy") == 0) return qo::Copy(argc, argv);
  return qo::Compare(argc, argv);
}
