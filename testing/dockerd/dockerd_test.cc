#include "testing/dockerd/dockerd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/proc/proc.h"
#include "testing/peer/peer.h"

namespace qo::dockerd {
namespace {

namespace fs = std::filesystem;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Every kill the wrapper script sends, as `kill` was called, for a daemon
// that ends on its own (`daemon_exit`, a status) or, when that is empty,
// one that runs until stopped through the closed standard input.
struct WrapperRun {
  int status = -1;
  std::vector<std::string> kills;
  bool dir_left = false;
};
WrapperRun RunWrapper(const std::string& daemon_exit) {
  WrapperRun out;
  peer::TempDir tmp("qo-dockerd-wrapper");
  const std::string dir = (tmp.path() / "daemon").string(), log = (tmp.path() / "kills").string();
  fs::create_directories(dir);
  // `kill` is a regular built-in, so a function of that name stands in for
  // it in the script and in its subshells.
  const std::string script = "kill() { echo \"$*\" >>" + log + "; command kill \"$@\"; }\n" +
                             std::string(WrapperScript());
  // The daemon: ends on its own, or lingers a little after SIGTERM, so that
  // the script's wait also reaps the watcher that stopped it.
  const std::string ready = (tmp.path() / "ready").string();
  const std::string daemon = daemon_exit.empty()
                                 ? "trap 'sleep 0.3; exit 0' TERM; : >" + ready + "; while :; do sleep 0.05; done"
                                 : "exit " + daemon_exit;
  proc::Command cmd{.args = {*peer::FindProgram("unshare"), "--net", "--mount", "--propagation", "private", "--",
                             "/bin/sh", "-c", script, "sh", dir, "/bin/sh", "-c", daemon}};
  // A daemon that ends on its own does so while the pipe is still open.
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  cmd.stdin_source = proc::Source::Fd(fds[0]);
  auto started = proc::Process::Start(ctx::Background(), cmd);
  ::close(fds[0]);
  EXPECT_TRUE(started) << started.error().Message();
  if (!started) {
    ::close(fds[1]);
    return out;
  }
  if (daemon_exit.empty()) {
    // Stopped once it has set up its handler.
    for (int i = 0; i < 1000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(fds[1]);
    out.status = started->Wait().code;
  } else {
    out.status = started->Wait().code;
    ::close(fds[1]);
  }
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) out.kills.push_back(line);
  out.dir_left = fs::exists(dir);
  return out;
}

// A stop through the pipe ends the daemon and nothing else: the watcher that
// sent the stop has ended, so its pid (which the shell may have reaped and
// the system handed to another process) is not signalled again.
TEST(DockerdWrapperTest, KillsOnlyWhatItStillOwns) {
  if (auto why = Unavailable()) {
    QO_PEER_UNAVAILABLE(*why);
  }
  WrapperRun stopped = RunWrapper("");
  EXPECT_EQ(stopped.status, 0);
  ASSERT_EQ(stopped.kills.size(), 1u) << ::testing::PrintToString(stopped.kills);
  EXPECT_TRUE(stopped.kills[0].starts_with("-TERM ")) << stopped.kills[0];
  EXPECT_FALSE(stopped.dir_left);

  // A daemon that ends by itself: the watcher, still waiting for the pipe,
  // is ended; the folder stays for the harness's report.
  WrapperRun ended = RunWrapper("3");
  EXPECT_EQ(ended.status, 3);
  ASSERT_EQ(ended.kills.size(), 1u) << ::testing::PrintToString(ended.kills);
  EXPECT_FALSE(ended.kills[0].starts_with("-")) << ended.kills[0];
  EXPECT_TRUE(ended.dir_left);
}

TEST(DockerdTest, RunsBusyboxContainer) {
  QO_REQUIRE_DOCKERD(daemon);
  ctx::Ctx ctx;
  auto image = daemon->Busybox(ctx);
  ASSERT_TRUE(image) << image.error().Message();
  EXPECT_EQ(*image, kBusyboxImage);
  auto out = daemon->Docker(ctx, {"run", "--rm", *image, "sh", "-c", "echo hello from $(uname -s)"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "hello from Linux\n");
  auto ids = daemon->ContainerIDs(ctx);
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_TRUE(ids->empty());
  // The socket is the private one, in the harness's folder.
  EXPECT_TRUE(daemon->Host().starts_with("unix://" + daemon->Dir() + "/"));
  EXPECT_TRUE(daemon->StorageDriver() == "overlay2" || daemon->StorageDriver() == "vfs");
}

TEST(DockerdTest, ResetRemovesContainersNetworksAndVolumes) {
  QO_REQUIRE_DOCKERD(daemon);
  ctx::Ctx ctx;
  auto image = daemon->Busybox(ctx);
  ASSERT_TRUE(image) << image.error().Message();
  ASSERT_TRUE(daemon->Docker(ctx, {"network", "create", "qo-dockerd-test-net"}));
  ASSERT_TRUE(daemon->Docker(ctx, {"volume", "create", "qo-dockerd-test-vol"}));
  auto id = daemon->Docker(ctx, {"run", "-d", "-v", "qo-dockerd-test-vol:/data", *image, "sleep", "600"});
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_TRUE(daemon->Reset(ctx));
  EXPECT_TRUE(daemon->ContainerIDs(ctx)->empty());
  EXPECT_EQ(Trim(*daemon->Docker(ctx, {"volume", "ls", "-q"})), "");
  EXPECT_EQ(Trim(*daemon->Docker(ctx, {"network", "ls", "--filter", "name=qo-dockerd-test", "-q"})), "");
}

// A second daemon beside the shared one: both answer on their own sockets,
// and stopping one leaves no folder, process or container behind.
TEST(DockerdTest, PrivateDaemonsDoNotMeet) {
  QO_REQUIRE_DOCKERD(shared);
  ctx::Ctx ctx;
  auto second = Daemon::Start(ctx);
  ASSERT_TRUE(second) << second.error().Message();
  Daemon& d = **second;
  EXPECT_NE(d.SocketPath(), shared->SocketPath());
  auto image = d.Busybox(ctx);
  ASSERT_TRUE(image) << image.error().Message();
  auto id = d.Docker(ctx, {"run", "-d", *image, "sleep", "600"});
  ASSERT_TRUE(id) << id.error().Message();
  // The shared daemon does not see the second one's container.
  auto shared_ids = shared->ContainerIDs(ctx);
  ASSERT_TRUE(shared_ids);
  for (const auto& s : *shared_ids) EXPECT_NE(s, Trim(*id));
  std::string dir = d.Dir();
  pid_t pid = d.Pid();
  ASSERT_GT(pid, 0);
  auto st = d.Stop();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(fs::exists(dir));
  struct stat sb;
  EXPECT_NE(::stat(fmt::format("/proc/{}", pid).c_str(), &sb), 0) << "dockerd still runs";
}

// A program under /tmp (where a checkout of the suite may live) has /tmp
// among its parents; the image's root must hold each folder and file once
// for the engine to take it.
TEST(DockerdTest, ImportsAProgramThatLivesUnderTmp) {
  QO_REQUIRE_DOCKERD(daemon);
  ctx::Ctx ctx;
  std::string dir = "/tmp/qo-dockerd-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string program = dir + "/bin/echo";
  fs::create_directories(dir + "/bin");
  fs::copy_file("/bin/echo", program);
  std::ofstream(dir + "/bin/data.txt") << "data\n";
  // The program named twice, and a file beside it.
  auto image = daemon->ImportProgram(ctx, program, "qo-dockerd-test-tmp:latest", {program, dir + "/bin/data.txt"});
  fs::remove_all(dir);
  ASSERT_TRUE(image) << image.error().Message();
  auto out = daemon->Docker(ctx, {"run", "--rm", *image, "hello"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "hello\n");
  ASSERT_TRUE(daemon->Docker(ctx, {"image", "rm", *image}));
}

}  // namespace
}  // namespace qo::dockerd
