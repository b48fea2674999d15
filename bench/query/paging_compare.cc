// Query paging over 10,000 objects (or --objects): `qo alpha get` (the
// Space query API, pages of 500) side by side with `kubectl get` of the same
// config maps read from the control plane (chunks of 500), both served by
// one fakekube Space, as a table, wide, names and JSON, timed by hyperfine
// in one run (each pair next to each other, kubectl first). The goal: qo at
// most 0.2x kubectl's time. Each command must first print all the objects
// (JSON: as many lines as kubectl's), or the bench fails.
//
//   bench_query_paging [--runs N] [--objects N]   (QO_BIN: the qo program; kubectl and hyperfine on PATH)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "lib/ctx/ctx.h"
#include "lib/proc/proc.h"
#include "testing/fakekube/query.h"
#include "testing/fakekube/space.h"
#include "testing/peer/peer.h"

namespace {

int Die(const std::string& msg) {
  std::fprintf(stderr, "bench_query_paging: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qo;
  std::string runs = "10";
  int objects = 10000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = argv[i + 1];
    if (std::string(argv[i]) == "--objects") objects = std::atoi(argv[i + 1]);
  }
  const char* qo_bin = std::getenv("QO_BIN");
  if (qo_bin == nullptr) return Die("QO_BIN is not set");
  auto hyperfine = proc::LookPath("hyperfine");
  auto kubectl = proc::LookPath("kubectl");
  if (!hyperfine || !kubectl) return Die("hyperfine and kubectl must be on PATH");

  fakekube::FakeSpace space({.token = "bench-token"});
  if (!space.Start() || !space.AddGroup("team")) return Die("cannot start the Space");
  fakekube::ServeQueryAPI(space);
  auto ctp = space.AddControlPlane("team", "ctp1");
  if (!ctp) return Die(ctp.error().Message());
  for (int i = 0; i < objects; ++i) {
    json::Value cm = {{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", fmt::format("cm-{:05}", i)}, {"namespace", "default"}}},
                      {"data", {{"key", fmt::format("value-{}", i)}}}};
    if (!(*ctp)->Restore(cm)) return Die("cannot store the config maps");
  }
  peer::TempDir dir("qo-bench-query");
  std::string kc = space.Kubeconfig("ctp");
  std::string url = space.Hub().URL();
  kc.replace(kc.find(url), url.size(), url + fakekube::FakeSpace::ControlPlanePath("team", "ctp1"));
  dir.Put("home/.kube/config", kc);
  std::string home = dir.Path("home");
  std::string env = fmt::format("HOME={0} KUBECONFIG={0}/.kube/config DO_NOT_TRACK=1", home);

  // Each command once first: it must print every object (the table with its
  // heading), so that a short read can never pass for a fast one.
  struct Timed {
    std::string name, cmd;
    size_t lines;
  };
  std::vector<Timed> timed;
  // json prints one List: its lines are counted as printed by kubectl.
  for (const auto& [format, flag, lines] : std::vector<std::tuple<std::string, std::string, size_t>>{
           {"table", "", size_t(objects) + 1},
           {"wide", " -o wide", size_t(objects) + 1},
           {"name", " -o name", size_t(objects)},
           {"json", " -o json", 0}}) {
    timed.push_back({"qo alpha get (" + format + ")", fmt::format("{} {} alpha get configmaps{}", env, qo_bin, flag),
                     lines});
    timed.push_back({"kubectl get (" + format + ")", fmt::format("{} {} get configmaps{}", env, *kubectl, flag),
                     lines});
  }
  std::vector<std::string> args = {*hyperfine, "--warmup", "1", "--runs", runs, "-N", "--style", "basic"};
  // Each kubectl line first: the JSON list's size is what kubectl prints.
  for (size_t i = 0; i + 1 < timed.size(); i += 2) std::swap(timed[i], timed[i + 1]);
  size_t json_lines = 0;
  for (const auto& t : timed) {
    auto once = proc::Run(ctx::Background(), proc::Command{.args = {"sh", "-c", t.cmd}});
    if (!once || !once->state.Success())
      return Die(fmt::format("{} failed: {}", t.name, once ? once->stderr_data : once.error().Message()));
    size_t lines = static_cast<size_t>(std::count(once->stdout_data.begin(), once->stdout_data.end(), '\n'));
    size_t want = t.lines;
    // The JSON list: as many lines as kubectl's, whose list comes first.
    if (want == 0) want = json_lines;
    if (t.name.starts_with("kubectl") && t.lines == 0) json_lines = want = lines;
    if (lines != want) return Die(fmt::format("{} printed {} lines, not {}", t.name, lines, want));
    std::fprintf(stderr, "bench_query_paging: %s prints %zu lines\n", t.name.c_str(), lines);
    args.insert(args.end(), {"-n", t.name, "sh -c '" + t.cmd + " >/dev/null'"});
  }
  auto r = proc::Run(ctx::Background(), proc::Command{.args = args,
                                                      .stdout_sink = proc::Sink::Inherit(),
                                                      .stderr_sink = proc::Sink::Inherit()});
  if (!r || !r->state.Success()) return Die("hyperfine failed");
  return 0;
}
