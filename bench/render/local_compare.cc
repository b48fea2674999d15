// A warm local render through the built program, end to end:
// `qo composition render` of a basic composition (one XR, one pipeline
// step) whose function, a Function package of a local docker-registry, runs
// on the Development runtime (the test function, already listening), with
// the stand-in renderer as --crossplane-binary. Prints the render's wall
// time, the renderer's own (which includes the function's), what qo adds on
// top (the goal: at most 40 ms), the requests the registry saw during the
// warm renders (the goal: none), and `qo-render --help` against
// `qo --help` (the goal: at most 2x).
//
//   bench_render_local [--runs 20]      (QO_BIN: the qo program, qo-render beside it)
//
// The renderer is timed by this program itself: qo is given this program as
// its --crossplane-binary, which runs the stand-in renderer as its child
// and writes the child's wall time to a file. Every figure alternates the
// two sides (reversed every other run).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/xpkg/dep/deptest/graph.h"
#include "lib/fs/fs.h"
#include "lib/proc/proc.h"
#include "testing/peer/peer.h"
#include "testing/projecttest/projecttest.h"
#include "testing/registry/registry.h"
#include "testing/render/render.h"

extern char** environ;

namespace qo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRendererEnv = "QO_BENCH_RENDERER";
constexpr const char* kTimesEnv = "QO_BENCH_RENDERER_TIMES";

// As the --crossplane-binary: runs the real renderer on this process's
// standard streams and appends its wall time in seconds to the times file.
int TimeRenderer(char** argv) {
  const char* real = std::getenv(kRendererEnv);
  const char* times = std::getenv(kTimesEnv);
  if (real == nullptr || times == nullptr) {
    std::fprintf(stderr, "bench_render_local: %s and %s must be set\n", kRendererEnv, kTimesEnv);
    return 2;
  }
  std::vector<char*> args{const_cast<char*>(real)};
  for (char** a = argv + 1; *a != nullptr; ++a) args.push_back(*a);
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, real, nullptr, nullptr, args.data(), environ) != 0) return 2;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 2;
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  int fd = ::open(times, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd >= 0) {
    std::string line = fmt::format("{:.6f}\n", s);
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

double Mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

int Die(const std::string& msg) {
  std::fprintf(stderr, "bench_render_local: %s\n", msg.c_str());
  return 1;
}

int Compare(int argc, char** argv) {
  int runs = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[++i]);
  }
  const char* qo_env = std::getenv("QO_BIN");
  if (qo_env == nullptr) return Die("QO_BIN is not set");
  const std::string qo = qo_env;
  const std::string qo_render = qo.substr(0, qo.rfind('/') + 1) + "qo-render";
  auto self = fs::Executable();
  if (!self) return Die(self.error().Message());
  const ctx::Ctx bg = ctx::Background();

  auto reg = registry::Registry::Start(bg, {.access_log = true});
  if (!reg) return Die(reg.error().Message());
  auto pushed = xpkg::dep::deptest::Push(
      bg, (*reg)->Host(), {{.name = "function-dep", .kind = "Function", .versions = {"v0.1.0"}, .deps = {}}});
  if (!pushed) return Die(pushed.error().Message());
  auto fn = render_test::StartTestFunction(bg);
  if (!fn) return Die(fn.error().Message());

  peer::TempDir dir("qo-bench-render");
  dir.Put("work/morvane.yaml",
          projecttest::ProjectFile({.name = "bench",
                                    .repository = "xpkg.example.io/acme/bench",
                                    .languages = "[json]",
                                    .depends_on = {{.package = pushed->Package("function-dep"), .version = "v0.1.0"}}}));
  const projecttest::Definition thing{.group = "example.org", .kind = "XThing", .scope = "Namespaced"};
  dir.Put("work/apis/xthings/composition.yaml", projecttest::Composition(thing, R"(  pipeline:
  - step: only
    functionRef:
      name: acme-function-dep
    input:
      resources:
        bucket: {apiVersion: s3.example.org/v1, kind: Bucket, metadata: {name: bucket}}
)"));
  dir.Put("work/examples/xthings/xr.yaml", "apiVersion: example.org/v1\nkind: XThing\nmetadata:\n  name: thing\n  namespace: default\n");
  const std::string times = dir.Path("renderer-times");
  const std::vector<std::string> env = {"HOME=" + dir.Path("home"), "DO_NOT_TRACK=1",
                                        std::string(kRendererEnv) + "=" + render_test::StandinRendererProgram(),
                                        std::string(kTimesEnv) + "=" + times};
  const std::vector<std::string> render = {
      qo, "composition", "render", "apis/xthings/composition.yaml", "examples/xthings/xr.yaml", "--quiet", "--crossplane-binary=" + *self,
      "--function-annotations=render.crossplane.io/runtime=Development,"
      "render.crossplane.io/runtime-development-target=" + fn->target};

  // One run's wall time; the run must succeed.
  auto run = [&](const std::vector<std::string>& args) -> Result<double> {
    proc::Command cmd{.args = args, .extra_env = env, .dir = dir.Path("work")};
    cmd.stdout_sink = proc::Sink::Capture();
    auto start = Clock::now();
    auto res = QO_TRY(proc::Run(bg, cmd));
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!res.state.Success()) return Fail(Errorf("{}: {}", res.state.String(), res.stderr_data));
    if (args.size() > 2 && res.stdout_data.find("kind: Bucket") == std::string::npos) {
      return Fail(Errorf("the render printed no Bucket: {}", res.stdout_data));
    }
    return s;
  };
  // The cold render fills the package cache.
  if (auto cold = run(render); !cold) return Die("cold render: " + cold.error().Message());
  // Marks of this program's own in the registry's log bracket the warm
  // renders' requests.
  auto before = (*reg)->Mark(bg, "acme/function-dep", "before");
  if (!before) return Die(before.error().Message());
  (void)fs::NewOsFs()->Remove(times);

  std::vector<double> wall, qo_help, render_help;
  for (int r = 0; r < runs; ++r) {
    auto w = run(render);
    if (!w) return Die("warm render: " + w.error().Message());
    wall.push_back(*w);
    std::vector<std::pair<std::vector<double>*, std::string>> helps = {{&qo_help, qo}, {&render_help, qo_render}};
    if (r % 2 == 1) std::reverse(helps.begin(), helps.end());
    for (auto& [into, program] : helps) {
      auto h = run({program, "--help"});
      if (!h) return Die(program + " --help: " + h.error().Message());
      into->push_back(*h);
    }
  }
  auto after = (*reg)->Mark(bg, "acme/function-dep", "after");
  if (!after) return Die(after.error().Message());
  const size_t requests = *after - *before - 1;

  std::vector<double> renderer;
  std::ifstream in(times);
  for (double s; in >> s;) renderer.push_back(s);
  if (renderer.size() != wall.size()) {
    return Die(fmt::format("{} renderer times for {} renders", renderer.size(), wall.size()));
  }
  std::vector<double> overhead;
  for (size_t i = 0; i < wall.size(); ++i) overhead.push_back(wall[i] - renderer[i]);

  std::printf("%-40s %9s %9s\n", "", "mean ms", "min ms");
  auto row = [](const char* what, const std::vector<double>& v) {
    std::printf("%-40s %9.1f %9.1f\n", what, Mean(v) * 1e3, Min(v) * 1e3);
  };
  row("warm render (wall)", wall);
  row("renderer and function (their own)", renderer);
  row("what qo adds (goal at most 40 ms)", overhead);
  row("qo --help", qo_help);
  row("qo-render --help", render_help);
  std::printf("qo-render --help: %.2fx qo --help (goal at most 2x)\n", Mean(render_help) / Mean(qo_help));
  std::printf("registry requests during %d warm renders: %zu (goal 0)\n", runs, requests);
  return 0;
}

}  // namespace
}  // namespace qo

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "internal") == 0) return qo::TimeRenderer(argv);
  return qo::Compare(argc, argv);
}
