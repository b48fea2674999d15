// One poll-and-redraw of the trace screen with 1,000 composed resources:
// the answer's JSON decoded as the client reads it, merged into the tree,
// and the screen drawn and written. The writes per frame are counted.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/trace/screen.h"
#include "lib/json/json.h"
#include "sdk/apis/query/v1alpha2/v1alpha2.h"

namespace qo::trace {
namespace {

// Generates query answers as JSON text, then times turning them into a drawn screen. Conditions
// and Item build one resource, AnswerText nests them into a tree and dumps it, and the benchmarks
// parse, decode, merge and draw that text in this order. One benchmark runs the whole path on
// alternating answers, and the other prepares the inputs of all stages first and then times a
// single stage. Terminal output goes to a callback, so no terminal is needed.
json::Value Conditions(bool synced, int i) {
  // Minutes wrap at 60 and are padded to two digits: i = 65 gives 5, so the time is 10:05:00.
  std::string since = "2024-05-01T10:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ":00Z";
  return json::Value::array({{{"type", "Synced"}, {"status", synced ? "True" : "False"}, {"lastTransitionTime", since},
                              {"reason", synced ? "ReconcileSuccess" : "ReconcileError"},
                              {"message", synced ? "" : "cannot observe external resource"}},
                             {{"type", "Ready"}, {"status", "True"}, {"lastTransitionTime", since}, {"reason", "Available"}}});
}

// Builds one resource with a single event under relations. The index i only sets the minute of the
// condition times; synced selects the Synced condition's status, reason and message, while Ready
// stays True.
json::Value Item(const std::string& id, const std::string& av, const std::string& kind, const std::string& name, int i,
                 bool synced) {
  json::Value events = json::Value::array();
  events.push_back({{"id", id + "-ev"},
                    {"object", {{"lastTimestamp", "2024-05-01T10:00:00Z"}, {"message", "Successfully requested"},
                                {"count", 3}, {"type", "Normal"}}}});
  return {{"id", id},
          {"controlPlane", {{"name", "ctp1"}, {"namespace", "team"}}},
          {"object", {{"apiVersion", av},
                      {"kind", kind},
                      {"metadata", {{"name", name}, {"creationTimestamp", "2024-05-01T09:00:00Z"}}},
                      {"status", {{"conditions", Conditions(synced, i)}}}}},
          {"relations", {{"events", {{"objects", events}}}}}};
}

// A composite with 10 composites below it, each with 99 managed resources:
// 1,000 composed resources in three levels.
std::string AnswerText(bool synced) {
  json::Value xr = Item("xr", "example.org/v1", "XNetwork", "net", 0, true);
  json::Value level1 = json::Value::array();
  // Numbers groups and leaves in one sequence. Group 0 takes n to 1 and its leaves are mr-1 to
  // mr-99, which leaves n at 100; group 1 then starts its leaves at mr-101. After ten groups n is
  // 1,000: 10 groups and 990 leaves.
  int n = 0;
  for (int c = 0; c < 10; ++c) {
    json::Value sub = Item("sub-" + std::to_string(c), "example.org/v1", "XSubnetGroup", "group-" + std::to_string(c),
                           c, true);
    ++n;
    json::Value leaves = json::Value::array();
    for (int m = 0; m < 99; ++m, ++n) {
      // In the unsynced answer the leaves whose number divides by 7 fail: 141 of the 990, as 700
      // is not a leaf number.
      leaves.push_back(Item("mr-" + std::to_string(n), "ec2.example.org/v1", "Subnet", "subnet-" + std::to_string(n), n,
                            synced || n % 7 != 0));
    }
    // Indexing adds the missing "resources" key beside "events", so the event built by Item is
    // kept.
    sub["relations"]["resources"]["objects"] = std::move(leaves);
    level1.push_back(std::move(sub));
  }
  xr["relations"]["resources"]["objects"] = std::move(level1);
  json::Value response = {{"cursor", {{"next", ""}, {"page", 0}, {"pageSize", 500}, {"position", 0}}},
                          {"objects", json::Value::array({xr})}};
  return response.dump();
}

void BM_PollAndRedraw(benchmark::State& state) {
  // Both texts are made before the loop. They have the same ids and differ only in the Synced
  // condition of some leaves, so a later merge meets known resources with changed status rather
  // than a new tree.
  const std::string answers[2] = {AnswerText(true), AnswerText(false)};
  Screen screen("morvane trace", {"xnetworks"}, {}, {{"xnetworks", {}}}, nullptr, nullptr, nullptr);
  tui::Screen out(200, 60);
  uint64_t writes = 0;
  size_t bytes = 0;
  // Each call counts as one write, which is how writes_per_frame is found.
  out.SetOutput(term::Profile::kTrueColor, [&](std::string_view b) {
    ++writes;
    bytes += b.size();
  });
  int64_t frames = 0;
  int turn = 0;
  for (auto _ : state) {
    // Even turns take the synced answer and odd turns the other, so consecutive polls differ.
    auto value = json::Parse(answers[turn++ % 2]);
    auto response = json::FromJSON<v1alpha2::QueryResponse>(std::move(*value), v1alpha2::ResponseDecodeOptions());
    screen.Merge(std::move(response->objects));
    screen.app().DrawOn(out);
    out.Show();
    ++frames;
    // Scroll a little so that every frame changes the status and the tree.
    screen.tree().InputHandler(term::Key{term::KeyType::kDown, 0, false}, [](tui::PrimitivePtr) {});
  }
  state.counters["writes_per_frame"] = static_cast<double>(writes) / static_cast<double>(frames);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frames);
  // Read after the loop, so it is the row count of the tree at the end of the run.
  state.counters["resources"] = static_cast<double>(screen.tree().GetRowCount());
}
BENCHMARK(BM_PollAndRedraw)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qo::trace

namespace qo::trace {
namespace {

// The parts of one poll-and-redraw, for finding where the time goes.
void BM_Parts(benchmark::State& state) {
  const std::string text = AnswerText(true);
  Screen screen("morvane trace", {"xnetworks"}, {}, {{"xnetworks", {}}}, nullptr, nullptr, nullptr);
  tui::Screen out(200, 60);
  out.SetOutput(term::Profile::kTrueColor, [](std::string_view) {});
  // Selects the stage: 0 parses the text, 1 decodes the parsed value, 2 merges the objects, and 3
  // draws and shows the screen.
  int part = static_cast<int>(state.range(0));
  auto value = json::Parse(text);
  auto decoded = json::FromJSON<v1alpha2::QueryResponse>(*value, v1alpha2::ResponseDecodeOptions());
  // Merges a copy: decoded must keep its objects for part 2, and part 3 needs a filled tree to
  // draw.
  screen.Merge(std::vector<v1alpha2::QueryResponseObject>(decoded->objects));
  for (auto _ : state) {
    if (part == 0) {
      benchmark::DoNotOptimize(json::Parse(text));
    } else if (part == 1) {
      // The value is passed without a move, unlike in the full benchmark, because the next pass
      // decodes it again.
      benchmark::DoNotOptimize(json::FromJSON<v1alpha2::QueryResponse>(*value, v1alpha2::ResponseDecodeOptions()));
    } else if (part == 2) {
      state.PauseTiming();
      // Merge is given its objects by move, so each pass needs its own copy, made while the clock
      // is stopped.
      auto objs = decoded->objects;
      state.ResumeTiming();
      screen.Merge(std::move(objs));
    } else {
      // Nothing is merged or scrolled between passes, so this redraws the same tree, not a changed
      // one.
      screen.app().DrawOn(out);
      out.Show();
    }
  }
}
BENCHMARK(BM_Parts)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qo::trace
