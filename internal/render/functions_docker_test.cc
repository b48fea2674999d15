// Project functions written into a real Docker engine, and the engine's
// architecture asked over TCP.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/render/functions.h"
#include "internal/version/build.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/yaml/writer.h"
#include "lib/oci/random/random.h"
#include "testing/dockerd/dockerd.h"
#include "testing/httptest/listener.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"
#include "testing/projecttest/projecttest.h"

namespace qo::render {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests on this fixture talk to a real engine. Calls such as EmbeddedFunctionsToDaemon take no
// address, so the engine is chosen through DOCKER_HOST, which SetUp points at the test daemon
// before each test body runs.
class EmbeddedFunctionsDockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_DOCKERD(d);
    daemon_ = d;
    // The variables are set here and not in the member initialisers because their values come from
    // the daemon, which is known only now. Held as members, they last for the whole test body.
    host_.emplace("DOCKER_HOST", daemon_->Host());
    config_.emplace("DOCKER_CONFIG", daemon_->Dir() + "/cli");
  }

  // A small image of `arch` ("" for a config without one); every seed
  // gives other layers.
  oci::v1::ImagePtr Image(const std::string& arch, uint64_t seed) {
    auto img = oci::mutate::Config(ctx::Background(), oci::random::Image(512, 1, seed),
                                   [&](oci::v1::ConfigFile& c) { c.SetArchitecture(arch); });
    EXPECT_THAT(img, IsOk());
    // EXPECT_THAT records a failure but does not stop the function, so a failed build of the image
    // gives a null pointer here and no access to a missing value.
    return img.value_or(nullptr);
  }

  // The answer is whether `docker image inspect` succeeded, so any failure of that command reads
  // as a missing image.
  bool HasImage(const std::string& ref) const {
    return daemon_->Docker(ctx::Background(), {"image", "inspect", ref}).has_value();
  }

  // Borrowed from QO_REQUIRE_DOCKERD; the fixture does not delete it.
  dockerd::Daemon* daemon_ = nullptr;
  std::optional<peer::ScopedEnv> host_;
  std::optional<peer::ScopedEnv> config_;
};

TEST_F(EmbeddedFunctionsDockerTest, WritesOnlyTheImagesOfTheEngineArchitecture) {
  const std::string own(version::Arch());
  // Must differ from the host's architecture wherever the test runs: an amd64 host gets arm64, and
  // an arm64 host, like any other, gets amd64.
  const std::string other = own == "amd64" ? "arm64" : "amd64";
  const std::string repo = "xpkg.example.com/acme/demo_fn-one";
  // Each repository holds exactly one image for the engine. fn-one pairs it with a foreign
  // architecture, fn-two with a config that names none, which must not count as a match. Four tags
  // therefore give two functions.
  const ImageTagMap images = {
      {repo + ":" + own, Image(own, 1)},
      {repo + ":" + other, Image(other, 2)},
      {"xpkg.example.com/acme/demo_fn-two:noarch", Image("", 3)},
      {"xpkg.example.com/acme/demo_fn-two:" + own, Image(own, 4)},
  };
  auto fns = EmbeddedFunctionsToDaemon(ctx::Background(), images);
  ASSERT_THAT(fns, IsOk());
  ASSERT_EQ(fns->size(), 2u);
  // The name comes from the repository path without registry and tag: in acme/demo_fn-one the
  // slash becomes a dash and the underscore is dropped, giving acme-demofn-one. The package below
  // keeps the reference as it was.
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
  // A substring match, because the command's output ends with a newline that the digest does not
  // have.
  EXPECT_THAT(id, IsOkAndHolds(HasSubstr(want->String())));

  // A later build overwrites the tag.
  auto again = EmbeddedFunctionsToDaemon(ctx::Background(), {{repo + ":" + own, Image(own, 5)}});
  // Seed 5 gives other layers than seed 1, hence another config digest, so the id under the
  // unchanged tag has to differ from the first one.
  ASSERT_THAT(again, IsOk());
  auto id2 = daemon_->Docker(ctx::Background(), {"image", "inspect", "--format", "{{.Id}}", repo + ":" + own});
  ASSERT_THAT(id2, IsOk());
  EXPECT_NE(*id2, *id);
}

// An image whose config cannot be read.
class NoConfigImage : public oci::v1::Image {
 public:
  // The media type and manifest can be read, so what fails is the step that needs the config to
  // learn the image's platform.
  Result<std::string> MediaType(const ctx::Ctx&) const override { return std::string("x"); }
  Result<std::string> RawManifest(const ctx::Ctx&) const override { return std::string("{}"); }
  Result<std::string> RawConfigFile(const ctx::Ctx&) const override { return Fail("blob unknown"); }
  Result<std::vector<oci::v1::LayerPtr>> Layers(const ctx::Ctx&) const override { return Fail("blob unknown"); }
};

// The two images fail at different places: the first while its platform is read on this side, the
// second inside the engine after the archive is sent. Both messages must name the image.
TEST_F(EmbeddedFunctionsDockerTest, Failures) {
  const std::string own(version::Arch());
  auto unreadable = EmbeddedFunctionsToDaemon(ctx::Background(),
                                              {{"xpkg.example.com/acme/demo_bad:" + own,
                                                std::make_shared<NoConfigImage>()}});
  EXPECT_THAT(unreadable, HasErrorMessage("error getting platform info for image xpkg.example.com/acme/demo_bad:" +
                                          own + ": blob unknown"));

  // Layers that do not match the config's diff IDs: the engine refuses the
  // archive, and its reason is what the user sees.
  auto lying = oci::mutate::Config(ctx::Background(), Image(own, 6), [](oci::v1::ConfigFile& c) {
    // Sixty-four hex digits make a well-formed SHA-256 digest, so Parse succeeds and can be
    // dereferenced, but the layer does not hash to it. The architecture stays the host's, or the
    // image would be left out before the engine saw it.
    c.SetDiffIDs({*oci::v1::Hash::Parse("sha256:" + std::string(64, 'a'))});
  });
  ASSERT_THAT(lying, IsOk());
  const std::string tag = "xpkg.example.com/acme/demo_lying:" + own;
  auto refused = EmbeddedFunctionsToDaemon(ctx::Background(), {{tag, *lying}});
  // The text after the prefix is the engine's own wording, so it is not pinned down.
  EXPECT_THAT(refused, HasErrorMessage(StartsWith("error pushing image " + tag + " to daemon: ")));
  // An engine can close the connection while the archive is still being written. The write error
  // that follows must not take the place of the engine's answer.
  EXPECT_THAT(refused, HasErrorMessage(::testing::Not(HasSubstr("broken pipe"))));
  EXPECT_FALSE(HasImage(tag));
}

// A function image builder that makes a small image per architecture, its
// content told apart by the folder.
class FakeFunctionBuilder : public xpkg::functions::Builder {
 public:
  explicit FakeFunctionBuilder(uint64_t seed) : seed_(seed) {}
  Result<std::vector<oci::v1::ImagePtr>> Build(const ctx::Ctx& ctx, fs::FsPtr, const std::vector<std::string>& archs,
                                               const std::string&) const override {
    std::vector<oci::v1::ImagePtr> out;
    // Build is const and counts on a local copy, so a builder gives the same images on every call.
    // With seed 7 and two architectures, the first image uses 7 and the second 8.
    uint64_t seed = seed_;
    for (const auto& arch : archs) {
      out.push_back(QO_TRY(oci::mutate::Config(ctx, oci::random::Image(256, 1, seed++),
                                               [&](oci::v1::ConfigFile& c) { c.SetArchitecture(arch); })));
    }
    return out;
  }
  std::string Name() const override { return "fake"; }
  Result<bool> Match(fs::Fs&) const override { return true; }

 private:
  uint64_t seed_;
};

// Stands in for the choice of a builder by looking at a function's files: every folder gets the
// fake builder, whatever it contains.
class FakeIdentifier : public project::builder::FunctionIdentifier {
 public:
  Result<std::unique_ptr<xpkg::functions::Builder>> Identify(fs::FsPtr, const std::string& fn_path,
                                                             const xpkg::functions::BuilderSettings&) const override {
    // Hashing the path gives different folders different layers. The hash needs to be stable only
    // within one run of the program, since nothing is compared between runs.
    return std::unique_ptr<xpkg::functions::Builder>(
        std::make_unique<FakeFunctionBuilder>(std::hash<std::string>{}(fn_path)));
  }
};

// A project folder on disk with an XRD and the given function folders, its
// dependency manager, and the events of one build.
class EmbeddedProject {
 public:
  explicit EmbeddedProject(const std::vector<std::string>& functions) {
    // The project is seen through a file system rooted at the temporary folder, so files put into
    // dir_ below appear under project-relative paths.
    root_ = fs::NewBasePathFs(fs::NewOsFs(), dir_.str());
    dir_.Put("apis/xbuckets/definition.yaml", projecttest::XRD({.group = "example.org", .kind = "XBucket"}));
    // The file makes the folder exist as a function; the fake builder does not read its content.
    for (const auto& fn : functions) dir_.Put("functions/" + fn + "/main.py", "print('hi')\n");
    proj_.type_meta.api_version = std::string(project::v2alpha1::kAPIVersion);
    proj_.type_meta.kind = std::string(project::v2alpha1::kProjectKind);
    proj_.metadata.name = "demo";
    proj_.spec.emplace();
    proj_.spec->repository = "xpkg.example.com/acme/demo";
    // Defaults are filled in before the project is written out, so the file on disk and proj_,
    // which Build passes on, describe the same project.
    proj_.Default();
    auto text = yaml::JSONToYAML(json::ToJSON(proj_));
    EXPECT_THAT(text, IsOk());
    dir_.Put("morvane.yaml", text.value_or(""));
    auto m = dependency::NewDependencyManager(nullptr, logging::Discard(), proj_, root_,
                                              {dependency::WithCacheFS(fs::NewMemMapFs())});
    // A fatal ASSERT cannot be used in a constructor because it returns from the function. The
    // failure is recorded instead, and the move below is guarded.
    EXPECT_THAT(m, IsOk());
    if (m) manager_ = std::move(*m);
  }

  struct Outcome {
    Result<std::vector<Function>> functions;
    std::vector<std::string> events;  // "title: status"
  };
  Outcome Build(bool no_build_cache) {
    // Nothing receives until the build has returned, so the channel needs room for all events of
    // one build.
    async::EventChannel events(64);
    morvane::Context qctx;
    Outcome out{BuildEmbeddedFunctionsLocalDaemon(ctx::Background(), qctx, proj_, root_, 2, no_build_cache,
                                                  cache_.str(), nullptr, std::make_shared<FakeIdentifier>(),
                                                  *manager_, &events),
                {}};
    // Closing comes before draining: the loop below ends when the closed channel has nothing left,
    // where an open one could keep it waiting.
    events.Close();
    while (auto e = events.Receive()) out.events.push_back(e->Text + ": " + e->Status);
    return out;
  }

  // The layer files in the build cache.
  size_t CachedLayers() const {
    size_t n = 0;
    std::error_code ec;
    // With the error code overload a missing cache folder counts as zero entries and does not
    // throw. Subfolders are counted as one entry, not entered.
    for (auto it = std::filesystem::directory_iterator(cache_.path(), ec); !ec && it != end(it); ++it) ++n;
    return n;
  }

  peer::TempDir dir_{"qo-render-project"};
  peer::TempDir cache_{"qo-render-cache"};
  fs::FsPtr root_;
  project::v2alpha1::Project proj_;
  std::unique_ptr<dependency::DependencyManager> manager_;
};

const std::string kPushed = std::string(kPushEmbeddedFunctionsEvent);

TEST_F(EmbeddedFunctionsDockerTest, BuildsTheProjectAndLoadsItsFunctions) {
  const std::string own(version::Arch());
  EmbeddedProject p({"fn-one", "fn-two"});
  auto out = p.Build(false);
  ASSERT_THAT(out.functions, IsOk());
  // One function per folder, although the builder makes an image for every architecture it is
  // asked for. The tag of each is the architecture, and the repository is the project's with an
  // underscore and the folder name added.
  ASSERT_EQ(out.functions->size(), 2u);
  EXPECT_EQ((*out.functions)[0].metadata.name, "acme-demofn-one");
  EXPECT_EQ((*out.functions)[0].spec.package, "xpkg.example.com/acme/demo_fn-one:" + own);
  EXPECT_EQ((*out.functions)[1].metadata.name, "acme-demofn-two");
  EXPECT_TRUE(HasImage("xpkg.example.com/acme/demo_fn-two:" + own));

  // The builder's steps, then the engine step.
  ASSERT_GE(out.events.size(), 2u);
  EXPECT_THAT(out.events, ::testing::Contains("Building functions: success"));
  EXPECT_EQ(out.events[out.events.size() - 2], kPushed + ": started");
  EXPECT_EQ(out.events.back(), kPushed + ": success");

  // The layers the engine read are in the build cache; a build without the
  // cache adds none.
  size_t cached = p.CachedLayers();
  // At least one layer for each of the two functions; a lower bound, as the count is not what is
  // tested.
  EXPECT_GE(cached, 2u);
  // The folder is emptied and made again, so that the zero below means that the second build wrote
  // nothing and not that the folder was missing.
  std::filesystem::remove_all(p.cache_.path());
  std::filesystem::create_directory(p.cache_.path());
  auto uncached = p.Build(true);
  ASSERT_THAT(uncached.functions, IsOk());
  EXPECT_EQ(p.CachedLayers(), 0u);
}

// Builds that never reach an engine.
TEST(EmbeddedFunctionsTest, NoFunctionsWritesNothingButReportsTheStep) {
  // No socket exists at this path, so success shows that a project without functions does not need
  // the engine, while the step is still reported as started and finished.
  peer::ScopedEnv host("DOCKER_HOST", "unix:///nonexistent/docker.sock");
  EmbeddedProject p({});
  auto out = p.Build(false);
  EXPECT_THAT(out.functions, IsOkAndHolds(::testing::IsEmpty()));
  ASSERT_GE(out.events.size(), 2u);
  EXPECT_EQ(out.events[out.events.size() - 2], kPushed + ": started");
  EXPECT_EQ(out.events.back(), kPushed + ": success");
}

TEST(EmbeddedFunctionsTest, AnEngineThatCannotBeReachedFailsTheStep) {
  peer::ScopedEnv host("DOCKER_HOST", "unix:///nonexistent/docker.sock");
  EmbeddedProject p({"fn-one"});
  auto out = p.Build(false);
  const std::string own(version::Arch());
  // The tag carries the host's architecture because a unix socket is taken as a local engine and
  // not asked. The failure then comes from the push, and its last part depends on the connection
  // error.
  EXPECT_THAT(out.functions,
              HasErrorMessage(StartsWith("unable to push to local docker daemon: error pushing image "
                                         "xpkg.example.com/acme/demo_fn-one:" + own + " to daemon: ")));
  ASSERT_GE(out.events.size(), 2u);
  EXPECT_EQ(out.events[out.events.size() - 2], kPushed + ": started");
  EXPECT_EQ(out.events.back(), kPushed + ": failure");
}

TEST(EmbeddedFunctionsTest, BuildErrorsComeBackUnchanged) {
  EmbeddedProject p({"fn-one"});
  // remove_all returns the number of entries deleted, so this also checks that the folder was
  // there. Without it the build fails before the engine step begins.
  ASSERT_TRUE(std::filesystem::remove_all(p.dir_.path() / "apis"));
  auto out = p.Build(false);
  EXPECT_THAT(out.functions, HasErrorMessage(::testing::Not(StartsWith("unable to push"))));
  EXPECT_THAT(out.events, ::testing::Not(::testing::Contains(kPushed + ": started")));
}

// Connects to the unix socket at `path`; -1 on failure.
int DialUnix(const std::string& path) {
  // Close-on-exec keeps the descriptor out of child processes started while the relay is running.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy adds no terminator; the zeroed address and the byte held back supply it. The path must
  // fit the rest, 107 bytes on Linux.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller now owns the descriptor and must close it.
  return fd;
}

TEST_F(EmbeddedFunctionsDockerTest, ArchitectureOfAnEngineReachedOverTCP) {
  // The engine listens on a unix socket only; a loopback relay makes it a
  // remote engine, which is asked.
  httptest::Listener relay;
  ASSERT_THAT(relay.ListenTCP(), IsOk());
  const std::string socket = daemon_->SocketPath();
  // The handler owns the client's descriptor and closes it on both paths. If the engine cannot be
  // dialled, the client sees its connection end without an answer.
  relay.Serve([&relay, socket](int fd) {
    int engine = DialUnix(socket);
    if (engine >= 0) {
      httptest::Splice(fd, engine, relay.stop_fd());
      ::close(engine);
    }
    ::close(fd);
  });
  // The expected value is asked while DOCKER_HOST still names the unix socket, so it does not
  // depend on the relay.
  auto reported = daemon_->Docker(ctx::Background(), {"version", "--format", "{{.Server.Arch}}"});
  ASSERT_THAT(reported, IsOk());
  std::string want = *reported;
  while (!want.empty() && want.back() == '\n') want.pop_back();
  // Engines may report the kernel's machine name, while images use the OCI names, so the
  // expectation is translated in the same way as the result.
  if (want == "x86_64") want = "amd64";
  if (want == "aarch64") want = "arm64";

  // Overrides the fixture's value for the rest of the test. It is declared after the relay, so it
  // goes out of scope first.
  peer::ScopedEnv tcp("DOCKER_HOST", "tcp://127.0.0.1:" + std::to_string(relay.port()));
  EXPECT_EQ(GetDockerDaemonArchitecture(ctx::Background()), want);
}

}  // namespace
}  // namespace qo::render
