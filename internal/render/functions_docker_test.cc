// Project functions written into a real Docker engine, and the engine's
// architecture asked over TCP.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/render/functions.h"
#include "internal/version/build.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/random/random.h"
#include "testing/dockerd/dockerd.h"
#include "testing/httptest/listener.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"

namespace qo::render {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class EmbeddedFunctionsDockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_DOCKERD(d);
    daemon_ = d;
    host_.emplace("DOCKER_HOST", daemon_->Host());
    config_.emplace("DOCKER_CONFIG", daemon_->Dir() + "/cli");
  }

  // A small image of `arch` ("" for a config without one); every seed
  // gives other layers.
  oci::v1::ImagePtr Image(const std::string& arch, uint64_t seed) {
    auto img = oci::mutate::Config(ctx::Background(), oci::random::Image(512, 1, seed),
                                   [&](oci::v1::ConfigFile& c) { c.SetArchitecture(arch); });
    EXPECT_THAT(img, IsOk());
    return img.value_or(nullptr);
  }

  bool HasImage(const std::string& ref) const {
    return daemon_->Docker(ctx::Background(), {"image", "inspect", ref}).has_value();
  }

  dockerd::Daemon* daemon_ = nullptr;
  std::optional<peer::ScopedEnv> host_;
  std::optional<peer::ScopedEnv> config_;
};

TEST_F(EmbeddedFunctionsDockerTest, WritesOnlyTheImagesOfTheEngineArchitecture) {
  const std::string own(version::Arch());
  const std::string other = own == "amd64" ? "arm64" : "amd64";
  const std::string repo = "xpkg.example.com/acme/demo_fn-one";
  const ImageTagMap images = {
      {repo + ":" + own, Image(own, 1)},
      {repo + ":" + other, Image(other, 2)},
      {"xpkg.example.com/acme/demo_fn-two:noarch", Image("", 3)},
      {"xpkg.example.com/acme/demo_fn-two:" + own, Image(own, 4)},
  };
  auto fns = embeddedFunctionsToDaemon(ctx::Background(), images);
  ASSERT_THAT(fns, IsOk());
  ASSERT_EQ(fns->size(), 2u);
  EXPECT_EQ((*fns)[0].metadata.name, "acme-demofn-one");
  EXPECT_EQ((*fns)[0].spec.package, repo + ":" + own);
  EXPECT_TRUE((*fns)[0].metadata.annotations.empty());
  EXPECT_EQ((*fns)[1].metadata.name, "acme-demofn-two");
  EXPECT_EQ((*fns)[1].spec.package, "xpkg.example.com/acme/demo_fn-two:" + own);

  EXPECT_TRUE(HasImage(repo + ":" + own));
  EXPECT_FALSE(HasImage(repo + ":" + other));
  EXPECT_FALSE(HasImage("xpkg.example.com/acme/demo_fn-two:noarch"));

  // The engine holds what was built: same config digest.
  auto id = daemon_->Docker(ctx::Background(), {"image", "inspect", "--format", "{{.Id}}", repo + ":" + own});
  auto want = images.at(repo + ":" + own)->ConfigName(ctx::Background());
  ASSERT_THAT(want, IsOk());
  EXPECT_THAT(id, IsOkAndHolds(HasSubstr(want->String())));

  // A later build overwrites the tag.
  auto again = embeddedFunctionsToDaemon(ctx::Background(), {{repo + ":" + own, Image(own, 5)}});
  ASSERT_THAT(again, IsOk());
  auto id2 = daemon_->Docker(ctx::Background(), {"image", "inspect", "--format", "{{.Id}}", repo + ":" + own});
  ASSERT_THAT(id2, IsOk());
  EXPECT_NE(*id2, *id);
}

// An image whose config cannot be read.
class NoConfigImage : public oci::v1::Image {
 public:
  Result<std::string> MediaType(const ctx::Ctx&) const override { return std::string("x"); }
  Result<std::string> RawManifest(const ctx::Ctx&) const override { return std::string("{}"); }
  Result<std::string> RawConfigFile(const ctx::Ctx&) const override { return Fail("blob unknown"); }
  Result<std::vector<oci::v1::LayerPtr>> Layers(const ctx::Ctx&) const override { return Fail("blob unknown"); }
};

TEST_F(EmbeddedFunctionsDockerTest, Failures) {
  const std::string own(version::Arch());
  auto unreadable = embeddedFunctionsToDaemon(ctx::Background(),
                                              {{"xpkg.example.com/acme/demo_bad:" + own,
                                                std::make_shared<NoConfigImage>()}});
  EXPECT_THAT(unreadable, HasErrorMessage("error getting platform info for image xpkg.example.com/acme/demo_bad:" +
                                          own + ": blob unknown"));

  // Layers that do not match the config's diff IDs: the engine refuses the
  // archive, and its reason is what the user sees.
  auto lying = oci::mutate::Config(ctx::Background(), Image(own, 6), [](oci::v1::ConfigFile& c) {
    c.SetDiffIDs({*oci::v1::Hash::Parse("sha256:" + std::string(64, 'a'))});
  });
  ASSERT_THAT(lying, IsOk());
  const std::string tag = "xpkg.example.com/acme/demo_lying:" + own;
  auto refused = embeddedFunctionsToDaemon(ctx::Background(), {{tag, *lying}});
  EXPECT_THAT(refused, HasErrorMessage(StartsWith("error pushing image " + tag + " to daemon: ")));
  EXPECT_THAT(refused, HasErrorMessage(::testing::Not(HasSubstr("broken pipe"))));
  EXPECT_FALSE(HasImage(tag));
}

// Connects to the unix socket at `path`; -1 on failure.
int DialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(EmbeddedFunctionsDockerTest, ArchitectureOfAnEngineReachedOverTCP) {
  // The engine listens on a unix socket only; a loopback relay makes it a
  // remote engine, which is asked.
  httptest::Listener relay;
  ASSERT_THAT(relay.ListenTCP(), IsOk());
  const std::string socket = daemon_->SocketPath();
  relay.Serve([&relay, socket](int fd) {
    int engine = DialUnix(socket);
    if (engine >= 0) {
      httptest::Splice(fd, engine, relay.stop_fd());
      ::close(engine);
    }
    ::close(fd);
  });
  auto reported = daemon_->Docker(ctx::Background(), {"version", "--format", "{{.Server.Arch}}"});
  ASSERT_THAT(reported, IsOk());
  std::string want = *reported;
  while (!want.empty() && want.back() == '\n') want.pop_back();
  if (want == "x86_64") want = "amd64";
  if (want == "aarch64") want = "arm64";

  peer::ScopedEnv tcp("DOCKER_HOST", "tcp://127.0.0.1:" + std::to_string(relay.port()));
  EXPECT_EQ(getDockerDaemonArchitecture(ctx::Background()), want);
}

}  // namespace
}  // namespace qo::render
