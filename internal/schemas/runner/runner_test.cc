/*
 * Checks which variables reach the tool, the failure without an engine, and full runs against a
 * real Docker daemon. The engine tests share a fixture that points the Docker variables at the
 * test daemon and, after each test, expects that no container is left. They work by running small
 * shell commands in a busybox image and reading the files that come back into the work tree.
 */
#include "internal/schemas/runner/runner.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/ctx/ctx.h"
#include "lib/fs/fs.h"
#include "testing/dockerd/dockerd.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"

namespace qo::schemas::runner {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

TEST(ContainerEnvTest, OnlyTheProgramsOwnVariablesWithoutCredentials) {
  // Near misses sit among the plain cases: KEYBOARD contains KEY but is another word, XQO_DEBUG
  // has the prefix in the wrong place, and the value of QO_X holds a second "=". The closing
  // nullptr ends the list, as in the real environment.
  const char* env[] = {"HOME=/home/me",   "QO_DEBUG=1",         "QO_GIT_TOKEN=ghp_x", "QO_TOKEN=t",
                       "QO_PASSWORD=p",   "QO_PROFILE=dev",     "DOCKER_HOST=unix:///x",
                       "QO_API_KEY=k",    "QO_KEYBOARD=us",     "XQO_DEBUG=2",        "QO_CLIENT_SECRET=s",
                       "QO_X=a=b",        nullptr};
  // ElementsAre also fixes the order, which must be that of the input.
  EXPECT_THAT(ContainerEnv(const_cast<char* const*>(env)),
              ElementsAre("QO_DEBUG=1", "QO_PROFILE=dev", "QO_KEYBOARD=us", "QO_X=a=b"));
}

TEST(RealSchemaRunnerTest, EngineAbsentFailsBeforeAnythingElse) {
  peer::TempDir dir("qo-runner-noengine");
  // The folder exists but no socket was made in it, so the ping fails at once and without a
  // network.
  peer::ScopedEnv host("DOCKER_HOST", "unix://" + dir.Path("docker.sock"));
  // Unset so that a context chosen in the developer's shell plays no part.
  peer::ScopedEnv context("DOCKER_CONTEXT", std::nullopt);
  auto work = fs::NewMemMapFs();
  // A link without a base path would fail the packing: the engine is asked first.
  ASSERT_THAT(work->Symlink("/etc/passwd", "link"), IsOk());
  auto st = RealSchemaRunner().Generate(ctx::Background(), work, "workdir", "", "busybox", {"true"});
  ASSERT_FALSE(st);
  // The socket path in the message tells the user which engine was tried.
  EXPECT_THAT(st.error().Message(),
              AllOf(HasSubstr("failed to connect to Docker; schema generation requires a Docker-compatible "
                              "container runtime: failed to ping docker daemon"),
                    HasSubstr(dir.Path("docker.sock"))));
}

// Gives each test the daemon, an empty Docker configuration and a short way to call Generate.
class RunnerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_DOCKERD(d);
    daemon_ = d;
    auto busybox = daemon_->Busybox(ctx::Background());
    ASSERT_THAT(busybox, IsOk());
    host_.emplace("DOCKER_HOST", daemon_->Host());
    // A fresh folder keeps the developer's own Docker settings and logins out of the tests.
    config_.emplace("DOCKER_CONFIG", docker_config_.str());
    context_.emplace("DOCKER_CONTEXT", std::nullopt);
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp ended early, and then there is no daemon to ask.
    if (daemon_ == nullptr) return;
    // Whatever the outcome, no container of a run is left.
    EXPECT_THAT(daemon_->Docker(ctx::Background(), {"ps", "-a", "-q"}), IsOkAndHolds(IsEmpty()));
    (void)daemon_->Reset(ctx::Background());
  }

  // The base path is always "workdir", so commands find their input under that name in the
  // container's working folder.
  Status Run(const fs::FsPtr& work, std::vector<std::string> command, std::vector<GenerateOption> options = {},
             std::string_view symlink_base = "", const ctx::Ctx& ctx = ctx::Background()) {
    return RealSchemaRunner().Generate(ctx, work, "workdir", symlink_base, dockerd::kBusyboxImage, command, options);
  }

  dockerd::Daemon* daemon_ = nullptr;
  peer::TempDir docker_config_{"qo-runner-docker-config"};
  // Optional because the values are known only in SetUp. As members they outlive TearDown, whose
  // checks still run with them set.
  std::optional<peer::ScopedEnv> host_, config_, context_;
};

TEST_F(RunnerEngineTest, InputGoesInUnderTheBasePathAndTheWorkingFolderComesBack) {
  auto work = fs::NewMemMapFs();
  ASSERT_THAT(work->MkdirAll("crds/nested", 0755), IsOk());
  ASSERT_THAT(fs::WriteFile(*work, "crds/nested/a.yaml", "kind: A\n", 0644), IsOk());
  // One variable that must arrive and two that must not: a credential by its name, and one without
  // the QO_ prefix.
  peer::ScopedEnv debug("QO_DEBUG", "1");
  peer::ScopedEnv token("QO_GIT_TOKEN", "ghp_secret");
  peer::ScopedEnv home("HOME", "/home/runner-test-user");
  // The script leaves its evidence in files below "out". The two links aim at a file outside the
  // tree and at a parent folder, the two ways a link could lead the copy back astray.
  auto st = Run(work, {"sh", "-c",
                       "set -e; mkdir out; pwd > out/pwd\n"
                       "cat workdir/crds/nested/a.yaml > out/copy.yaml\n"
                       "env | sort > out/env\n"
                       "ln -s /etc/passwd out/passwd-link\n"
                       "ln -s .. out/up\n"
                       "mkdir out/empty"});
  ASSERT_THAT(st, IsOk());
  // The default working folder, as no path option was given.
  EXPECT_THAT(fs::ReadFile(*work, "out/pwd"), IsOkAndHolds("/data/input\n"));
  EXPECT_THAT(fs::ReadFile(*work, "out/copy.yaml"), IsOkAndHolds("kind: A\n"));
  // The input itself comes back under the base path.
  EXPECT_THAT(fs::ReadFile(*work, "workdir/crds/nested/a.yaml"), IsOkAndHolds("kind: A\n"));
  EXPECT_THAT(fs::DirExists(*work, "out/empty"), IsOkAndHolds(true));
  auto env = fs::ReadFile(*work, "out/env");
  ASSERT_THAT(env, IsOk());
  // HOME is checked by its value and not its name, because the container has a HOME of its own.
  EXPECT_THAT(*env, AllOf(HasSubstr("QO_DEBUG=1\n"), Not(HasSubstr("QO_GIT_TOKEN")), Not(HasSubstr("ghp_secret")),
                          Not(HasSubstr("runner-test-user"))));
  // Links made by the tool are not written.
  EXPECT_THAT(fs::Exists(*work, "out/passwd-link"), IsOkAndHolds(false));
  EXPECT_THAT(fs::Exists(*work, "out/up"), IsOkAndHolds(false));
}

// Writes to both output streams before failing, since the error has to carry the log of each.
TEST_F(RunnerEngineTest, FailedToolGivesItsStatusAndLog) {
  auto work = fs::NewMemMapFs();
  auto st = Run(work, {"sh", "-c", "echo importing; echo 'bad crd' >&2; exit 2"});
  ASSERT_FALSE(st);
  // The two streams keep their own order; between them the engine decides.
  EXPECT_THAT(st.error().Message(), AllOf(StartsWith("container exited with non-zero status: 2, logs: "),
                                          HasSubstr("importing\n"), HasSubstr("bad crd\n")));
  // The status is also kept as a number in the error, so callers need not parse the text.
  EXPECT_EQ(ExitStatus(st.error()), 2);
}

TEST_F(RunnerEngineTest, RefusedInputsAndOutputs) {
  struct Case {
    std::string label;
    std::function<void(fs::Fs&)> setup;
    std::string command;
    std::string error;
  };
  // The first case fails before a container starts, the second only after the tool has succeeded.
  // 12582912 bytes are 12 MiB against the limit of 10485760, or 10 MiB. The name in the message
  // begins with "input" because the copied folder is /data/input.
  std::vector<Case> cases = {
      {"a link in the input without a base path",
       [](fs::Fs& f) { ASSERT_THAT(f.Symlink("/etc/passwd", "passwd"), IsOk()); }, "true",
       "failed to create tar from fs: "},
      {"an output file over 10 MiB", [](fs::Fs&) {}, "head -c 12582912 /dev/zero > big",
       "failed to copy tar from container: file input/big is 12582912 bytes, over the limit of 10485760 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto work = fs::NewMemMapFs();
    c.setup(*work);
    auto st = Run(work, {"sh", "-c", c.command});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    // The refused file must not appear in the tree, not even in part.
    EXPECT_THAT(fs::Exists(*work, "big"), IsOkAndHolds(false));
  }
}

TEST_F(RunnerEngineTest, LinksInTheInputAreReadThroughTheBasePath) {
  peer::TempDir disk("qo-runner-links");
  disk.Put("real/schema.yaml", "kind: CRD\n");
  // The target is relative to the link's folder and lies inside the base path.
  std::filesystem::create_symlink("real/schema.yaml", disk / "linked.yaml");
  // The work tree is the disk folder itself, so the tool's output appears on disk.
  auto work = fs::NewBasePathFs(fs::NewOsFs(), disk.str());
  // With the base path given, the link is packed as the content of its target: the container can
  // read linked.yaml like a plain file.
  ASSERT_THAT(Run(work, {"sh", "-c", "cat workdir/linked.yaml > out.txt"}, {}, disk.str()), IsOk());
  EXPECT_EQ(disk.Get("out.txt"), "kind: CRD\n");
}

TEST_F(RunnerEngineTest, ImageRewrittenByTheProjectConfigs) {
  project::v2alpha1::ImageConfig cfg;
  // The prefix is swapped and the rest kept: "xpkg.example.invalid/tools/busybox:latest" becomes
  // "qo-test/busybox:latest". Names under .invalid never resolve, so the run can succeed only with
  // the rewritten reference.
  cfg.match_images.push_back({.type = "Prefix", .prefix = "xpkg.example.invalid/tools"});
  cfg.rewrite_image.prefix = "qo-test";
  auto runner = NewRealSchemaRunner({WithImageConfig({cfg})});
  auto work = fs::NewMemMapFs();
  ASSERT_THAT(runner->Generate(ctx::Background(), work, ".", "", "xpkg.example.invalid/tools/busybox:latest",
                               {"sh", "-c", "echo ran > ran"}),
              IsOk());
  EXPECT_THAT(fs::ReadFile(*work, "ran"), IsOkAndHolds("ran\n"));
}

TEST_F(RunnerEngineTest, PathOptionsAndNamedVolumesOutliveOneRun) {
  // The process id keeps test runs on the same machine from sharing a volume.
  std::string volume = "qo-runner-cache-" + std::to_string(::getpid());
  // The input lands in /src/workdir, which is both where the tool works and what is copied back.
  // Results therefore return at the root of the tree, as "where" and not "workdir/where".
  std::vector<GenerateOption> opts = {WithCopyToPath("/src"), WithWorkDirectory("/src/workdir"),
                                      WithCopyFromPath("/src/workdir"), WithVolumeMount(volume, "/cache")};
  auto first = fs::NewMemMapFs();
  ASSERT_THAT(fs::WriteFile(*first, "in.txt", "one", 0644), IsOk());
  ASSERT_THAT(Run(first, {"sh", "-c", "cp in.txt /cache/kept && pwd > where"}, opts), IsOk());
  EXPECT_THAT(fs::ReadFile(*first, "where"), IsOkAndHolds("/src/workdir\n"));
  // An empty tree: the text "one" can come only from the volume, which outlived the first
  // container.
  auto second = fs::NewMemMapFs();
  ASSERT_THAT(Run(second, {"sh", "-c", "cat /cache/kept > seen"}, opts), IsOk());
  EXPECT_THAT(fs::ReadFile(*second, "seen"), IsOkAndHolds("one"));
}

TEST_F(RunnerEngineTest, CancellingRemovesTheRunningContainer) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // Polls from a second thread, because Run blocks until the tool ends or the context is
  // cancelled.
  std::jthread canceller([&, cancel = cancel](std::stop_token stop) {
    // Cancel as soon as the tool is running.
    while (!stop.stop_requested()) {
      auto ps = daemon_->Docker(ctx::Background(), {"ps", "-q"});
      // Non-empty output means that a container id was listed, so the cancellation hits the wait
      // and not the start.
      if (ps && !ps->empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = Run(fs::NewMemMapFs(), {"sleep", "600"}, {}, "", c);
  auto took = std::chrono::steady_clock::now() - start;
  // Ends the polling even if no container ever appeared, so that the thread can be joined.
  canceller.request_stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ctx::kCanceled)) << st.error().Message();
  EXPECT_THAT(st.error().Message(), HasSubstr("context canceled"));
  // Far below the 600 seconds of the sleep, so the run was cut short. TearDown then checks that
  // the container is gone.
  EXPECT_LT(took, 120s);
}

}  // namespace
}  // namespace qo::schemas::runner
