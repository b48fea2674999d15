// Query paging over 10,000 objects: `qo alpha get` (the Space query API,
// pages of 500) side by side with `kubectl get` of the same config maps read
// from the control plane (chunks of 500), both served by one fakekube Space,
// timed by hyperfine in one run. The goal: qo no slower.
//
//   bench_query_paging [--runs N] [--objects N]   (QO_BIN: the qo program; kubectl and hyperfine on PATH)
#include <cstdio>
#include <cstdlib>
#include <string>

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

  std::string qo_cmd = fmt::format("{} {} alpha get configmaps -o name >/dev/null", env, qo_bin);
  std::string kubectl_cmd = fmt::format("{} {} get configmaps -o name >/dev/null", env, *kubectl);
  std::string qo_table = fmt::format("{} {} alpha get configmaps >/dev/null", env, qo_bin);
  std::string kubectl_table = fmt::format("{} {} get configmaps >/dev/null", env, *kubectl);
  auto r = proc::Run(ctx::Background(),
                     proc::Command{.args = {*hyperfine, "--warmup", "1", "--runs", runs, "-N", "--style", "basic",
                                            "-n", "qo alpha get -o name", "sh -c '" + qo_cmd + "'", "-n",
                                            "kubectl get -o name", "sh -c '" + kubectl_cmd + "'", "-n",
                                            "qo alpha get (table)", "sh -c '" + qo_table + "'", "-n",
                                            "kubectl get (table)", "sh -c '" + kubectl_table + "'"},
                                   .stdout_sink = proc::Sink::Inherit(),
                                   .stderr_sink = proc::Sink::Inherit()});
  if (!r || !r->state.Success()) return Die("hyperfine failed");
  return 0;
}
