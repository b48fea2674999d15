// The in-process part of every start: building the command tree and parser
// from the declarations, and parsing a command line with its hooks.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "cmd/qo/root.h"
#include "lib/cli/complete.h"

namespace {

// Times four steps of a start in process: building the parser, parsing a short command line,
// parsing --help, and completing a partial word. Setup stays outside the loops, so only the step
// itself is timed. The three benchmarks that use these options send output to a /dev/null stream,
// opened before the parser is built and closed after the loop. Their exit hook is empty, so
// calling it does not end the process.
qo::cli::Options QuietOptions(std::FILE* out) {
  qo::cli::Options o;
  o.name = "qo";
  o.out = out;
  o.exit = [](int) {};
  return o;
}

void BM_BuildParser(benchmark::State& state) {
  std::FILE* out = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    qo::cmd::Root root;
    auto parser = qo::cli::Parser::New(root, QuietOptions(out));
    benchmark::DoNotOptimize(parser);
  }
  std::fclose(out);
}
BENCHMARK(BM_BuildParser);

void BM_ParseLicense(benchmark::State& state) {
  std::FILE* out = std::fopen("/dev/null", "w");
  qo::cmd::Root root;
  auto parser = qo::cli::Parser::New(root, QuietOptions(out));
  for (auto _ : state) {
    auto ctx = (*parser)->Parse({"--format=json", "-q", "license"});
    benchmark::DoNotOptimize(ctx);
  }
  std::fclose(out);
}
BENCHMARK(BM_ParseLicense);

void BM_HelpLines(benchmark::State& state) {
  std::FILE* out = std::fopen("/dev/null", "w");
  qo::cmd::Root root;
  auto o = QuietOptions(out);
  // Set before New, because the options are handed to the parser there.
  o.help = qo::cmd::HelpPrinter;
  auto parser = qo::cli::Parser::New(root, o);
  for (auto _ : state) {
    auto ctx = (*parser)->Parse({"--help"});
    benchmark::DoNotOptimize(ctx);
  }
  std::fclose(out);
}
BENCHMARK(BM_HelpLines);

void BM_Complete(benchmark::State& state) {
  qo::cmd::Root root;
  qo::cli::Options o;
  o.name = "qo";
  auto parser = qo::cli::Parser::New(root, o);
  qo::cli::Completion completion;
  for (auto _ : state) {
    // The line stops inside the value of --format, so a partial word is completed.
    auto c = completion.Complete((*parser)->Model(), "qo --format y");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Complete);

}  // namespace
