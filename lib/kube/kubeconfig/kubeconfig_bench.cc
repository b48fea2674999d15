/*
 * Measures loading with merging, and writing, on generated configs of 1 and 100 entries per list.
 * Sample builds the configs in memory; the load benchmark first writes them to an in-memory file
 * system, so disk speed does not enter the result.
 */
#include <benchmark/benchmark.h>

#include "lib/kube/kubeconfig/client_config.h"
#include "lib/kube/kubeconfig/codec.h"
#include "lib/kube/kubeconfig/loader.h"

namespace qo::kubeconfig {
namespace {

// A config with `n` clusters, users and contexts, certificates embedded.
Config Sample(int n, const std::string& prefix) {
  Config c;
  Bytes cert(1200, 'c');
  for (int i = 0; i < n; ++i) {
    std::string name = prefix + std::to_string(i);
    c.clusters[name].server = "https://" + name + ".example:6443";
    c.clusters[name].certificate_authority_data = cert;
    c.auth_infos[name].client_certificate_data = cert;
    c.auth_infos[name].client_key_data = cert;
    // Context, cluster and user share one name, so the current context set below, entry 0,
    // resolves completely.
    c.contexts[name] = Context{.cluster = name, .auth_info = name, .namespace_ = "ns"};
  }
  c.current_context = prefix + "0";
  return c;
}

// The work of a command's first kubeconfig use: three files of `range`
// entries each are read, merged and turned into connection settings.
void BM_LoadMergeThreeFiles(benchmark::State& state) {
  fs::FsPtr fs = fs::NewMemMapFs();
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> files = {"/a/config", "/b/config", "/c/config"};
  int64_t bytes = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    // The prefixes "a", "b" and "c" keep names apart, so nothing is shadowed: with 100 entries per
    // file the merge holds 300 clusters.
    std::string text = Write(Sample(n, std::string(1, static_cast<char>('a' + i)))).value();
    bytes += static_cast<int64_t>(text.size());
    (void)fs->MkdirAll(fs::Dir(files[i]), 0755);
    (void)fs::WriteFile(*fs, files[i], text, 0600);
  }
  for (auto _ : state) {
    // Built anew in each iteration so that nothing kept by an earlier loader can shorten the work.
    DeferredLoader loader({.precedence = files}, {}, fs);
    auto rc = loader.ClientConfig();
    if (!rc) state.SkipWithError(rc.error().Message().c_str());
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_LoadMergeThreeFiles)->Arg(1)->Arg(100);

void BM_Write(benchmark::State& state) {
  Config c = Sample(static_cast<int>(state.range(0)), "x");
  for (auto _ : state) {
    auto text = Write(c);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Write)->Arg(1)->Arg(100);

}  // namespace
}  // namespace qo::kubeconfig
