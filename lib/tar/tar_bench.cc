/*
 * Times packing and unpacking an archive of 1000 files of 4 KiB held in memory, so disk speed
 * stays out of the figures. Packing builds a fresh sink and writer per pass and can send the tar
 * bytes through gzip at level 6. Unpacking prepares its archive once before timing and parses it
 * again on each pass.
 */
#include <benchmark/benchmark.h>

#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"

namespace qo::tar {
namespace {

// Packs 1000 files of 4 KiB, optionally gzip-compressed.
void BM_WriteArchive(benchmark::State& state) {
  const bool compress = state.range(0) != 0;
  const std::string body(4096, 'x');
  for (auto _ : state) {
    StringSink sink;
    GzipWriter gz(sink, 6);
    Sink& out = compress ? static_cast<Sink&>(gz) : static_cast<Sink&>(sink);
    Writer w(out);
    for (int i = 0; i < 1000; i++) {
      Header h;
      h.name = "src/pkg/file" + std::to_string(i) + ".go";
      h.mode = 0644;
      h.size = static_cast<int64_t>(body.size());
      (void)w.WriteHeader(h);
      (void)w.Write(body);
    }
    (void)w.Close();
    if (compress) (void)gz.Close();
    benchmark::DoNotOptimize(sink.data());
  }
  // Counts body bytes, 4,096,000 per pass, even when gzip shrinks the output.
  state.SetBytesProcessed(state.iterations() * 1000 * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_WriteArchive)->Arg(0)->Arg(1);

void BM_ReadArchive(benchmark::State& state) {
  StringSink sink;
  Writer w(sink);
  const std::string body(4096, 'x');
  for (int i = 0; i < 1000; i++) {
    Header h;
    h.name = "src/pkg/file" + std::to_string(i) + ".go";
    h.mode = 0644;
    h.size = static_cast<int64_t>(body.size());
    (void)w.WriteHeader(h);
    (void)w.Write(body);
  }
  (void)w.Close();
  for (auto _ : state) {
    StringSource src(sink.data());
    Reader r(src);
    int64_t n = 0;
    while (true) {
      auto h = r.Next();
      if (!h || !*h) break;
      n += static_cast<int64_t>(r.ReadAll()->size());
    }
    benchmark::DoNotOptimize(n);
  }
  // Counts whole archive bytes, 1000 * (512 + 4096) + 1024 = 4,609,024 per pass, so this rate and
  // the writer's have different bases.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sink.data().size()));
}
BENCHMARK(BM_ReadArchive);

}  // namespace
}  // namespace qo::tar
