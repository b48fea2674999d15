// Result printing of long lists: a 5000-row table, the same list as JSON, and
// a 5000-line template through the column aligner.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/qoterm/printer.h"
#include "internal/qoterm/tabwriter.h"
#include "lib/term/terminal.h"

namespace qo::qoterm {
namespace {

struct Row {
  std::string group;
  std::string name;
  std::string version;
  std::string message;
  // These are the keys for the JSON output. The table doesn't use them for its cells, which come
  // from the callback in BM_Table.
  static constexpr auto kFields = json::Fields(json::Field(&Row::group, "group"), json::Field(&Row::name, "name"),
                                               json::Field(&Row::version, "version"),
                                               json::Field(&Row::message, "message"));
};

std::vector<Row> MakeRows(int n) {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) {
    // Values depend on i alone, so every call builds the same list. Row 8 is group-1,
    // control-plane-8, v1.16.3 with the longer message, since 8 % 3 is 2.
    rows.push_back({"group-" + std::to_string(i % 7), "control-plane-" + std::to_string(i), "v1.16." + std::to_string(i % 5),
                    i % 3 == 0 ? "ready" : "waiting for <resources> & claims"});
  }
  return rows;
}

// Standard output is not a console: no colour codes.
term::FakeTerminal g_terminal;

void BM_Table(benchmark::State& state) {
  term::ScopedTerminal scoped(g_terminal);
  auto rows = MakeRows(5000);
  auto out = DiscardWriter();
  // Arg(0) passes false here and Arg(1) passes true, so each setting is timed on the same rows.
  auto printer = NewPrinter(out, out, "default", state.range(0) != 0);
  for (auto _ : state) {
    auto st = printer->PrintObject(rows, {"GROUP", "NAME", "VERSION", "MESSAGE"}, [](const Row& r) {
      return std::vector<std::string>{r.group, r.name, r.version, r.message};
    });
    benchmark::DoNotOptimize(st);
  }
  // One item is one row, so this count has to match the number given to MakeRows.
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_Table)->Arg(0)->Arg(1);

void BM_JSON(benchmark::State& state) {
  auto rows = MakeRows(5000);
  auto out = DiscardWriter();
  auto printer = NewPrinter(out, out, "json", state.range(0) != 0);
  for (auto _ : state) {
    // No headings and no cells are supplied for JSON, so the callback returns an empty list.
    auto st = printer->PrintObject(rows, {}, [](const Row&) { return std::vector<std::string>{}; });
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_JSON)->Arg(0)->Arg(1);

void BM_TabWriter(benchmark::State& state) {
  std::string text;
  // Each row becomes one line of four tab-separated cells, joined before the loop so that only the
  // aligner is timed.
  for (const auto& r : MakeRows(5000)) text += r.group + "\t" + r.name + "\t" + r.version + "\t" + r.message + "\n";
  for (auto _ : state) {
    size_t n = 0;
    // A new writer per pass keeps text from carrying over. Its sink only counts bytes, and n is
    // read after Flush.
    TabWriter w([&](std::string_view s) -> Status {
      n += s.size();
      return Ok();
    }, 8, 1, ' ');
    (void)w.Write(text);
    (void)w.Flush();
    benchmark::DoNotOptimize(n);
  }
  // The rate is based on the unaligned input, not on the output size counted in n.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TabWriter);

}  // namespace
}  // namespace qo::qoterm
