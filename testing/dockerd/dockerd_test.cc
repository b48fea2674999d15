#include "testing/dockerd/dockerd.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace qo::dockerd {
namespace {

namespace fs = std::filesystem;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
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
