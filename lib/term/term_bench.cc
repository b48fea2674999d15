// Hot paths of terminal output: measuring and wrapping text, decoding keys.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/term/ansi.h"
#include "lib/term/keys.h"
#include "lib/term/width.h"

namespace {

// Mixes plain ASCII, wide CJK characters, an accented letter and styling escapes, so that one
// input reaches the escape, ASCII and cluster-decoding paths of the width code.
std::string Text() {
  std::string s;
  for (int i = 0; i < 50; ++i) s += "controlplane-" + std::to_string(i) + " Ready 中文 \x1b[1mbold\x1b[0m é ";
  return s;
}

void BM_DisplayWidth(benchmark::State& state) {
  std::string s = Text();
  for (auto _ : state) benchmark::DoNotOptimize(qo::term::DisplayWidth(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_DisplayWidth);

void BM_DisplayWidthAscii(benchmark::State& state) {
  // With nothing but ASCII, each byte takes the shortcut in Pieces::Next and utf8proc is not
  // called, which gives a baseline for BM_DisplayWidth.
  std::string s(2000, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(qo::term::DisplayWidth(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_DisplayWidthAscii);

void BM_Wrap80(benchmark::State& state) {
  std::string s = Text();
  for (auto _ : state) benchmark::DoNotOptimize(qo::term::Wrap(s, 80));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Wrap80);

void BM_StyleRender(benchmark::State& state) {
  auto style = qo::term::Style().Bold().Foreground(qo::term::AdaptiveColor::Hex("#5e3ba5", "#af7efd"));
  qo::term::Renderer r{qo::term::Profile::kAnsi256, true};
  // The style and renderer are built outside the loop, so the timing covers Render alone.
  for (auto _ : state) benchmark::DoNotOptimize(style.Render("controlplane-1", r));
}
BENCHMARK(BM_StyleRender);

void BM_DecodeKeys(benchmark::State& state) {
  std::string bytes;
  // Per round: arrows up and down, three printable bytes, carriage return, two numbered "~"
  // sequences and a two-byte UTF-8 letter, so short, long and multi-byte inputs are mixed.
  for (int i = 0; i < 100; ++i) bytes += "\x1b[A\x1b[Bjk \r\x1b[5~\x1b[21~é";
  for (auto _ : state) benchmark::DoNotOptimize(qo::term::DecodeKeys(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeKeys);

}  // namespace
