// What a start of qo costs: the shared libraries it maps before any command
// runs, and the peak memory of the default path (telemetry on) against
// DO_NOT_TRACK=1. bench/startup/run measures times and kubectl's figures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/cmdtest/cmdtest.h"

namespace qo::cmd {
namespace {

struct Ran {
  int status = -1;
  std::string out;
};

// Runs `argv` with exactly `env`, standard output captured.
Ran Spawn(std::vector<std::string> argv_s, const std::map<std::string, std::string>& env) {
  Ran r;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return r;
  }
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

// The shared objects the dynamic loader maps for `program` at start, by
// file name without its version.
std::set<std::string> MappedAtStart(const std::string& program) {
  cmdtest::Sandbox sandbox;
  auto env = sandbox.Env();
  env["LD_TRACE_LOADED_OBJECTS"] = "1";
  Ran r = Spawn({program}, env);
  EXPECT_EQ(r.status, 0) << r.out;
  std::set<std::string> names;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(at, end - at);
    at = end + 1;
    line.erase(0, line.find_first_not_of(" \t"));
    std::string name = line.substr(0, line.find(' '));
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (!name.empty()) names.insert(name.substr(0, name.find(".so")));
  }
  EXPECT_FALSE(names.empty()) << r.out;
  return names;
}

// A start maps the C library and the few small C libraries that every
// command's output needs. Anything larger is opened by the command that
// uses it when it uses it (lib/http's libcurl, internal/style's cmark-gfm,
// telemetry's sender qo-otlp, libm at the first maths call), or linked
// statically: a C++ shared library would bring the shared C++ runtime back
// (about a megabyte at every start), libcrypto alone costs 1.4 MB. The
// render program, which qo hands every render to, starts the same way:
// its RPC and protobuf runtimes are linked in, not mapped as some fifty
// shared libraries.
TEST(Startup, MapsOnlySmallCLibraries) {
  const std::set<std::string> allowed{"linux-vdso", "ld-linux-x86-64", "libc", "libyaml-0", "libutf8proc"};
  const std::string qo = cmdtest::QoBinary();
  for (const std::string& program : {qo, qo.substr(0, qo.rfind('/') + 1) + "qo-render"}) {
    SCOPED_TRACE(program);
    for (const auto& n : MappedAtStart(program)) EXPECT_TRUE(allowed.count(n)) << n << " is mapped at every start";
  }
}

// The smallest peak memory (KiB) of `n` runs of qo (the least disturbed by
// the machine), measured by bench/startup's rss_probe: a test binary that
// started qo itself would have its own size counted in qo's peak.
long MinRss(int n, const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  long best = 0;
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> argv{QO_TEST_RSS_PROBE, cmdtest::QoBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    Ran r = Spawn(argv, env);
    long kib = 0;
    int status = -1;
    EXPECT_EQ(std::sscanf(r.out.c_str(), "%ld %d", &kib, &status), 2) << r.out;
    EXPECT_EQ(status, 0) << r.out;
    if (status == 0 && (best == 0 || kib < best)) best = kib;
  }
  return best;
}

TEST(Startup, DefaultPathPeakMemoryIsWithin120PercentOfDoNotTrack) {
  cmdtest::Sandbox sandbox;
  // Telemetry on, towards a port where nobody listens: the sender fails
  // after qo has ended, which qo does not wait for.
  sandbox.WriteFile("home/.qo/config.json",
                    R"({"morvane":{"default":"","configuration":{"telemetry.endpoint":"127.0.0.1:1",)"
                    R"("telemetry.insecure":"true"}}})");
  auto off = sandbox.Env();
  off["DO_NOT_TRACK"] = "1";
  auto on = off;
  on.erase("DO_NOT_TRACK");
  long off_kib = MinRss(5, {"license"}, off);
  long on_kib = MinRss(5, {"license"}, on);
  ASSERT_GT(off_kib, 0);
  EXPECT_LE(on_kib * 10, off_kib * 12) << "default path " << on_kib << " KiB, DO_NOT_TRACK=1 " << off_kib << " KiB";
}

}  // namespace
}  // namespace qo::cmd
