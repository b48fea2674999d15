/*
 * Runs real containers from a busybox image on a test Docker daemon and checks outputs, exit
 * status, networking, pull failure and cancellation. The fixture points the process environment at
 * that daemon, since RunContainer makes its client from there. Several tests compare the container
 * ids before and after a run to see that nothing is left. The reference parsing test at the end
 * needs no daemon.
 */
#include "internal/crossplane/docker/run_container.h"

#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/dockerd/dockerd.h"

namespace qo::crossplane::internal_docker {
namespace {

using ::testing::HasSubstr;

class RunContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_DOCKERD(d);
    daemon_ = d;
    auto image = daemon_->Busybox(ctx::Background());
    ASSERT_TRUE(image) << image.error().Message();
    image_ = *image;
    setenv("DOCKER_HOST", daemon_->Host().c_str(), 1);
    // Keeps the credential lookup of a pull away from the user's own Docker configuration. Both
    // variables stay set for the rest of the process.
    setenv("DOCKER_CONFIG", (daemon_->Dir() + "/cli").c_str(), 1);
  }

  // Uses EXPECT because ASSERT works only in functions returning void; a failed listing is
  // recorded and yields an empty list.
  std::vector<std::string> Containers() {
    auto ids = daemon_->ContainerIDs(ctx::Background());
    EXPECT_TRUE(ids) << ids.error().Message();
    return ids ? *ids : std::vector<std::string>{};
  }

  dockerd::Daemon* daemon_ = nullptr;
  std::string image_;
};

// cat ends only when its input is closed, so "to-out" arriving after "from-stdin" shows that the
// input was both written and ended.
TEST_F(RunContainerTest, OutputsStayApartAndStdinArrives) {
  auto before = Containers();
  auto out = RunContainer(ctx::Background(), image_,
                          {RunWithCommand({"sh", "-c", "cat; echo to-err >&2; echo to-out; echo more-err >&2"}),
                           RunWithStdin("from-stdin\n")});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->stdout_data, "from-stdin\nto-out\n");
  EXPECT_EQ(out->stderr_data, "to-err\nmore-err\n");
  EXPECT_EQ(Containers(), before);
}

// With no input option the container's standard input is not opened, so cat meets its end at once
// and the script goes on to "done".
TEST_F(RunContainerTest, WithoutStdinTheContainerReadsNothing) {
  auto out = RunContainer(ctx::Background(), image_, {RunWithCommand({"sh", "-c", "cat; echo done"})});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->stdout_data, "done\n");
}

TEST_F(RunContainerTest, ExitStatusComesWithBothOutputs) {
  auto before = Containers();
  auto out = RunContainer(ctx::Background(), image_,
                          {RunWithCommand({"sh", "-c", "echo partial; echo fatal result >&2; exit 3"})});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "container exited with status 3");
  const auto* exit = As<ContainerExitError>(Wrap(out.error(), "outer"));
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->ExitCode, 3);
  EXPECT_EQ(exit->Stdout, "partial\n");
  EXPECT_EQ(exit->Stderr, "fatal result\n");
  EXPECT_EQ(Containers(), before);
}

TEST_F(RunContainerTest, ExtraHostsAndNetwork) {
  ASSERT_TRUE(daemon_->Docker(ctx::Background(), {"network", "create", "qo-runc-net"}));
  // "host-gateway" is a special value that the engine replaces with an address of the host, so the
  // test looks for the alias and not for a fixed address.
  auto out = RunContainer(ctx::Background(), image_,
                          {RunWithCommand({"sh", "-c", "grep gateway-alias /etc/hosts; hostname -i"}),
                           RunWithExtraHosts({"gateway-alias:host-gateway"}), RunWithNetworkName("qo-runc-net")});
  (void)daemon_->Docker(ctx::Background(), {"network", "rm", "qo-runc-net"});
  // Checked only after the network has been removed, since a failing ASSERT returns at once and
  // would leave the network behind.
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_THAT(out->stdout_data, HasSubstr("gateway-alias"));
}

TEST_F(RunContainerTest, MissingImageFailsThePull) {
  auto out = RunContainer(ctx::Background(), "qo-test/missing:v1", {});
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Message(), HasSubstr("failed to pull image \"qo-test/missing:v1\": "));
}

// The command sleeps for 600 seconds, so the run ends early only through the cancellation. The
// final comparison shows that the removal does not depend on the cancelled context.
TEST_F(RunContainerTest, CancellingRemovesTheContainer) {
  auto before = Containers();
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::optional<Result<RunContainerOutput>> result;
  std::thread runner([&, c = c] { result = RunContainer(c, image_, {RunWithCommand({"sleep", "600"})}); });
  // Cancel once the container runs.
  for (;;) {
    // "ps -q" lists running containers only, so an empty answer means the start has not happened
    // yet and the loop polls again after 50 milliseconds.
    auto running = daemon_->Docker(ctx::Background(), {"ps", "-q"});
    ASSERT_TRUE(running) << running.error().Message();
    if (!running->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  cancel();
  // The other thread writes the result, so it may be read only after the join.
  runner.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(Is(result->error(), ctx::kCanceled)) << result->error().Message();
  EXPECT_EQ(Containers(), before);
}

// A name without a registry, such as "alpine", gives "index.docker.io", while a port belongs to
// the registry and is kept, as in "localhost:5000".
TEST(ResolveRegistryFromImageTest, NormalisesAsDockerDoes) {
  struct Case {
    std::string image, registry;
  } cases[] = {
      {"crossplane/crossplane:v2", "index.docker.io"},
      {"alpine", "index.docker.io"},
      {"xpkg.example.io/crossplane/crossplane:v2.3.1", "xpkg.example.io"},
      {"localhost:5000/x@sha256:0000000000000000000000000000000000000000000000000000000000000000", "localhost:5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    auto r = ResolveRegistryFromImage(c.image);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.registry);
  }
  auto bad = ResolveRegistryFromImage("Not A Reference");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("cannot parse image reference \"Not A Reference\""));
}

}  // namespace
}  // namespace qo::crossplane::internal_docker
