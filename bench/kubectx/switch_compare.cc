// Switching the kubeconfig between two control planes of one Space: `qo ctx`
// (a disconnected profile, a Space served by fakekube with two control
// planes) side by side with `kubectl config use-context` on the same
// kubeconfig, timed by hyperfine in one run. The goal: qo no slower.
//
//   bench_kubectx_switch [--runs N]    (QO_BIN: the qo program; kubectl and hyperfine on PATH)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "lib/ctx/ctx.h"
#include "lib/kube/kubeconfig/codec.h"
#include "lib/proc/proc.h"
#include "testing/fakekube/space.h"
#include "testing/peer/peer.h"

namespace {

// Prepares a temporary home with a disconnected profile for a two-plane Space, then has hyperfine
// time three commands that each switch away and back. The order of the setup matters: the config
// must exist before qo runs, and the two untimed switches must have written the kubeconfig before
// it is copied for kubectl. A step that fails ends the program with one line on stderr and exit
// status 1.
int Die(const std::string& msg) {
  std::fprintf(stderr, "bench_kubectx_switch: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qo;
  // Stays a string because it is only passed on to hyperfine.
  std::string runs = "30";
  // The bound leaves room for a value, so a trailing --runs without one is ignored and 30 stands.
  // If the option is repeated, the last value wins.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = argv[i + 1];
  }
  const char* qo_bin = std::getenv("QO_BIN");
  if (qo_bin == nullptr) return Die("QO_BIN is not set");
  auto hyperfine = proc::LookPath("hyperfine");
  auto kubectl = proc::LookPath("kubectl");
  if (!hyperfine || !kubectl) return Die("hyperfine and kubectl must be on PATH");

  fakekube::FakeSpace space({.token = "bench-token"});
  if (!space.Start() || !space.AddGroup("team") || !space.AddControlPlane("team", "ctp1") ||
      !space.AddControlPlane("team", "ctp2")) {
    return Die("cannot start the Space");
  }
  peer::TempDir dir("qo-bench-kubectx");
  profile::Profile p;
  p.Type = "disconnected";
  auto kc = kubeconfig::Load(space.Kubeconfig("spacectx"));
  if (!kc) return Die(kc.error().Message());
  p.SpaceKubeconfig = *kc;
  config::Config cfg;
  if (!cfg.AddOrUpdateMorvaneProfile("disc", p)) return Die("cannot store the profile");
  cfg.Morvane.Default = "disc";
  auto text = config::Encode(cfg);
  if (!text) return Die(text.error().Message());
  dir.Put("home/.qo/config.json", *text);
  std::string home = dir.Path("home");
  // The same settings as in the untimed switches below, written as a shell prefix, so the timed
  // commands work on the same home and kubeconfig.
  std::string env = fmt::format("HOME={} KUBECONFIG={}/.kube/config DO_NOT_TRACK=1", home, home);

  // Two switches make both control planes known: morvane and morvane-previous.
  for (const char* path : {"disconnected/spacectx/team/ctp1", "disconnected/spacectx/team/ctp2"}) {
    auto r = proc::Run(ctx::Background(),
                       proc::Command{.args = {qo_bin, "ctx", path},
                                     .extra_env = {"HOME=" + home, "KUBECONFIG=" + home + "/.kube/config",
                                                   "DO_NOT_TRACK=1"}});
    if (!r || !r->state.Success()) return Die(std::string("qo ctx failed: ") + (r ? r->stderr_data : ""));
  }
  // kubectl gets its own copy, so its switches do not change the file that qo reads and writes.
  std::filesystem::copy_file(home + "/.kube/config", dir.Path("kubectl-config"));
  std::string kubectl_env = "KUBECONFIG=" + dir.Path("kubectl-config");

  // The relative paths rely on the setup having ended on ctp2 in the same group. Going to ctp1 and
  // then back to ctp2 leaves each run where it began, ready for the next.
  std::string qo_relative = fmt::format("{0} {1} ctx -s ../ctp1 >/dev/null && {0} {1} ctx -s ../ctp2 >/dev/null",
                                        env, qo_bin);
  std::string qo_absolute = fmt::format(
      "{0} {1} ctx -s disconnected/spacectx/team/ctp1 >/dev/null && {0} {1} ctx -s disconnected/spacectx/team/ctp2 "
      ">/dev/null",
      env, qo_bin);
  // Also a switch away and back, so one run of any of the three commands covers two switches.
  std::string kubectl_switch = fmt::format(
      "{0} {1} config use-context morvane-previous >/dev/null && {0} {1} config use-context morvane >/dev/null",
      kubectl_env, *kubectl);
  // With -N hyperfine starts no shell of its own. Each command brings one sh -c, needed for the
  // &&, the redirections and the variable prefixes, so all three carry the same shell cost.
  auto r = proc::Run(ctx::Background(),
                     proc::Command{.args = {*hyperfine, "--warmup", "3", "--runs", runs, "-N", "--style", "basic",
                                            "-n", "qo ctx ../ctp1, ../ctp2", "sh -c '" + qo_relative + "'",
                                            "-n", "qo ctx <absolute ctp1>, <absolute ctp2>",
                                            "sh -c '" + qo_absolute + "'", "-n",
                                            "kubectl config use-context x2", "sh -c '" + kubectl_switch + "'"},
                                   .stdout_sink = proc::Sink::Inherit(),
                                   .stderr_sink = proc::Sink::Inherit()});
  if (!r || !r->state.Success()) return Die("hyperfine failed");
  return 0;
}
