// Function runtimes and the Docker image engine against a real Docker
// engine: images of the test function and of the stand-in renderer made
// locally, the test process inside the engine's network namespace (where
// published ports answer on 127.0.0.1).
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crossplane/render/contextfn/contextfn.h"
#include "internal/crossplane/render/engine.h"
#include "internal/crossplane/render/request.h"
#include "internal/crossplane/render/runtime.h"
#include "internal/crossplane/render/structs.h"
#include "internal/render/function_logs.h"
#include "testing/matchers/matchers.h"
#include "testing/render/render.h"

namespace qo::crossplane::render {
namespace {

using render_test::PipelineComposition;
using render_test::Step;
using render_test::Json;

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const json::Value kXR = Json(R"({"apiVersion":"example.org/v1","kind":"XThing","metadata":{"name":"thing"}})");

// Each test gets the daemon, both images and the Docker environment from SetUp, and TearDown then
// checks that no container or render network is left behind. A test therefore has to stop its
// runtimes and run the engine's cleanup even when a render failed, which is why the checks of a
// render's result follow those calls.
class DockerRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_DOCKERD(d);
    daemon_ = d;
    // Entering the network namespace is done once per process. The flag is set only after success,
    // so the next test repeats a failed attempt.
    static bool entered = false;
    if (!entered) {
      ASSERT_THAT(daemon_->EnterNetwork(), IsOk());
      entered = true;
    }
    // The code under test is given no daemon address, so these variables lead it to the test
    // daemon; the 1 overwrites values from the surrounding shell.
    setenv("DOCKER_HOST", daemon_->Host().c_str(), 1);
    setenv("DOCKER_CONFIG", (daemon_->Dir() + "/cli").c_str(), 1);
    auto fn = render_test::TestFunctionImage(ctx::Background(), *daemon_);
    ASSERT_THAT(fn, IsOk());
    fn_image_ = *fn;
    auto xp = render_test::StandinRendererImage(ctx::Background(), *daemon_);
    ASSERT_THAT(xp, IsOk());
    renderer_image_ = *xp;
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp ended early, and then there may be no daemon to
    // ask.
    if (daemon_ == nullptr) return;
    // Nothing of a render is left: no container, no render network.
    auto ps = daemon_->Docker(ctx::Background(), {"ps", "-a", "-q"});
    // With -a the list also holds stopped and never started containers, so one that merely exited
    // fails the test.
    EXPECT_THAT(ps, IsOkAndHolds(IsEmpty()));
    auto nets = daemon_->Docker(ctx::Background(), {"network", "ls", "-q", "--filter", "name=crossplane-render-"});
    EXPECT_THAT(nets, IsOkAndHolds(IsEmpty()));
    (void)daemon_->Reset(ctx::Background());
  }

  // Uses the test function's image, so it can be called only once SetUp has filled fn_image_. An
  // image annotation takes precedence over the package, which the pull tests rely on.
  Function Fn(std::string name, std::map<std::string, std::string> annotations = {}) {
    Function f;
    f.metadata.name = std::move(name);
    f.metadata.annotations = std::move(annotations);
    f.spec.package = fn_image_;
    return f;
  }

  dockerd::Daemon* daemon_ = nullptr;
  std::string fn_image_;
  std::string renderer_image_;
};

// Covers the path without Setup: no network annotation is set, so the function's port is published
// on loopback, where a renderer running as a local process reaches it.
TEST_F(DockerRenderTest, PublishedFunctionRendersThroughTheLocalEngine) {
  std::vector<Function> fns = {Fn("fn-a")};
  qo::render::FunctionLogCollector logs({});
  // Must come before the start, because it changes the functions the runtimes are started from.
  logs.AnnotateFunctions(fns);
  auto runtimes = StartFunctionRuntimes(ctx::Background(), {}, fns);
  ASSERT_THAT(runtimes, IsOk());
  EXPECT_THAT(runtimes->Addresses().at("fn-a"), StartsWith("127.0.0.1:"));
  json::Value steps = json::Value::array({Step("a", "fn-a", Json(R"({"log":"fn-a was called","resources":{"r":{"apiVersion":"v1","kind":"ConfigMap"}},"ready":["r"]})"))});
  auto req = BuildCompositeRequest(kXR, PipelineComposition(steps), runtimes->Addresses(), {}, {}, {}, {}, std::nullopt);
  ASSERT_THAT(req, IsOk());
  LocalRenderEngine engine(render_test::StandinRendererProgram());
  auto rsp = engine.Render(ctx::Background(), *req);
  // Logs are collected while the container still exists; after Stop it is expected to be gone.
  logs.Collect(ctx::Background());
  EXPECT_THAT(runtimes->Stop(ctx::Background()), IsOk());
  EXPECT_THAT(logs.Logs().at("fn-a"), HasSubstr("fn-a was called\n"));
  ASSERT_THAT(rsp, IsOk());
  auto out = ParseCompositeResponse(&rsp->composite());
  ASSERT_THAT(out, IsOk());
  ASSERT_EQ(out->ComposedResources.size(), 1u);
  EXPECT_EQ(out->CompositeResource["status"]["conditions"][0]["status"], "True");
}

TEST_F(DockerRenderTest, DockerEngineRendersWithNetworkAndContextFunction) {
  auto engine = NewEngineFromFlags({.CrossplaneImage = renderer_image_}, {});
  // All interfaces are needed because the renderer's container comes in through the host alias,
  // which does not lead to loopback.
  auto cfn = contextfn::Start(ctx::Background(), {}, {{"seed", "planted"}}, {.all_interfaces = true});
  ASSERT_THAT(cfn, IsOk());
  Function ctxfn;
  ctxfn.metadata.name = std::string(contextfn::kFunctionName);
  std::vector<Function> fns = {Fn("fn-a"), ctxfn};
  ASSERT_THAT(OverrideFunctionAnnotations(fns, {}), IsOk());
  // The vector holds a copy of ctxfn, so the annotations go to fns[1]. They point the render at
  // the server already running in this process.
  fns[1].metadata.annotations[std::string(kAnnotationRuntime)] = "Development";
  fns[1].metadata.annotations[std::string(kAnnotationRuntimeDevelopmentTarget)] = (*cfn)->Target();
  auto cleanup = engine->Setup(ctx::Background(), fns);
  ASSERT_THAT(cleanup, IsOk());
  qo::render::FunctionLogCollector logs({});
  logs.AnnotateFunctions(fns);
  const std::string network = fns[0].metadata.annotations.at(std::string(kAnnotationRuntimeDockerNetwork));
  EXPECT_THAT(network, StartsWith("crossplane-render-"));
  EXPECT_EQ(network.size(), std::string("crossplane-render-").size() + 8);

  auto runtimes = StartFunctionRuntimes(ctx::Background(), {}, fns);
  ASSERT_THAT(runtimes, IsOk());
  // On a shared network the address names the container's own port, not one published on loopback
  // as in the first test. Only the port, the last 5 characters, is compared.
  EXPECT_EQ(runtimes->Addresses().at("fn-a").substr(runtimes->Addresses().at("fn-a").size() - 5), ":9443");
  // Order matters: seed comes before fn-a so that its call sees the value, and capture comes last
  // so that it sees what fn-a added to the context.
  json::Value steps = json::Value::array(
      {Step("seed", std::string(contextfn::kFunctionName), *json::Parse((*cfn)->SeedInput())),
       Step("a", "fn-a", Json(R"({"mark":"a","resources":{"r":{"apiVersion":"v1","kind":"ConfigMap"}}})")),
       Step("capture", std::string(contextfn::kFunctionName), *json::Parse((*cfn)->CaptureInput()))});
  auto req = BuildCompositeRequest(kXR, PipelineComposition(steps), runtimes->Addresses(), {}, {}, {}, {}, std::nullopt);
  ASSERT_THAT(req, IsOk());
  auto rsp = engine->Render(ctx::Background(), *req);
  // The context function's loopback target went to the renderer as the host alias.
  EXPECT_THAT(req->composite().functions(0).address(), StartsWith("host.docker.internal:"));
  // The runtimes go first because Docker refuses to remove a network that running containers are
  // attached to. The cleanup reports no error, so a leftover network would show only in TearDown.
  EXPECT_THAT(runtimes->Stop(ctx::Background()), IsOk());
  (*cleanup)();
  (*cfn)->Stop();
  ASSERT_THAT(rsp, IsOk());
  auto out = ParseCompositeResponse(&rsp->composite());
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->ComposedResources.size(), 1u);
  // The captured context is kept in the handle's server object and is still readable after Stop.
  auto captured = (*cfn)->Captured();
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(JSONFromStruct(*captured), Json(R"({"seed":"planted","trail":["a"]})"));
}

// One Setup serves two renders here: the first ends with status 3 and a partial response, the
// second with status 1 and only an error text.
TEST_F(DockerRenderTest, DockerEngineFatalAndFailure) {
  auto engine = NewEngineFromFlags({.CrossplaneImage = renderer_image_}, {});
  std::vector<Function> fns = {Fn("fn-a")};
  auto cleanup = engine->Setup(ctx::Background(), fns);
  ASSERT_THAT(cleanup, IsOk());
  qo::render::FunctionLogCollector logs({});
  logs.AnnotateFunctions(fns);
  auto runtimes = StartFunctionRuntimes(ctx::Background(), {}, fns);
  ASSERT_THAT(runtimes, IsOk());
  json::Value steps =
      json::Value::array({Step("a", "fn-a", Json(R"({"results":[{"severity":"Fatal","message":"stop here"}]})"))});
  auto req = BuildCompositeRequest(kXR, PipelineComposition(steps), runtimes->Addresses(), {}, {}, {}, {}, std::nullopt);
  ASSERT_THAT(req, IsOk());
  auto fatal = engine->Render(ctx::Background(), *req);
  // No runtime or address exists for "nowhere". Building the request still succeeds, so the
  // failure comes from the renderer.
  json::Value missing = json::Value::array({Step("b", "nowhere", json::Value::object())});
  auto req2 = BuildCompositeRequest(kXR, PipelineComposition(missing), runtimes->Addresses(), {}, {}, {}, {}, std::nullopt);
  ASSERT_THAT(req2, IsOk());
  auto failed = engine->Render(ctx::Background(), *req2);
  EXPECT_THAT(runtimes->Stop(ctx::Background()), IsOk());
  (*cleanup)();

  ASSERT_FALSE(fatal);
  EXPECT_EQ(fatal.error().Message(),
            "crossplane internal render in Docker: pipeline returned fatal: pipeline returned a fatal result: step "
            "\"a\": stop here");
  ASSERT_NE(As<PartialRenderResponse>(fatal.error()), nullptr);
  ASSERT_FALSE(failed);
  // Status 1 takes the other branch of Render: standard error follows "with output: " and the
  // container's exit error is appended as the cause.
  EXPECT_EQ(failed.error().Message(),
            "crossplane internal render in Docker returned error with output: crossplane: error: cannot find "
            "function \"nowhere\" of step \"b\": container exited with status 1");
}

TEST_F(DockerRenderTest, PullPoliciesAndReuseByName) {
  // Never: a missing image fails without a pull.
  auto never = StartFunctionRuntimes(
      ctx::Background(), {},
      {Fn("f", {{std::string(kAnnotationRuntimeDockerImage), "qo-test/absent:v1"},
                {std::string(kAnnotationRuntimeDockerPullPolicy), "Never"}})});
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().Message(),
            "cannot start Function \"f\": cannot create Docker container: image \"qo-test/absent:v1\" not found and "
            "pull policy is \"Never\"");
  // IfNotPresent: pulls after the engine said the image is missing (nothing
  // can be pulled here).
  auto if_not_present = StartFunctionRuntimes(
      ctx::Background(), {}, {Fn("f", {{std::string(kAnnotationRuntimeDockerImage), "qo-test/absent:v1"}})});
  ASSERT_FALSE(if_not_present);
  EXPECT_THAT(if_not_present.error().Message(),
              HasSubstr("cannot start Function \"f\": cannot pull Docker image \"qo-test/absent:v1\": "));
  // Always: pulls even an image the engine has.
  auto always = StartFunctionRuntimes(ctx::Background(), {},
                                      {Fn("f", {{std::string(kAnnotationRuntimeDockerPullPolicy), "Always"}})});
  ASSERT_FALSE(always);
  EXPECT_THAT(always.error().Message(), HasSubstr("cannot pull Docker image \"" + fn_image_ + "\": "));

  // A named container is made once and found again by the next render.
  std::map<std::string, std::string> named = {{std::string(kAnnotationRuntimeDockerName), "qo-render-reuse"},
                                              {std::string(kAnnotationRuntimeDockerCleanup), "Orphan"}};
  // Orphan makes Stop leave the container, so the next start can find it by name.
  auto first = StartFunctionRuntimes(ctx::Background(), {}, {Fn("f", named)});
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(first->Stop(ctx::Background()), IsOk());
  auto ids = daemon_->ContainerIDs(ctx::Background());
  ASSERT_THAT(ids, IsOk());
  // A count of one also shows that the three failed starts above left no container.
  ASSERT_EQ(ids->size(), 1u);
  // Remove lets the second Stop delete the container, as TearDown demands.
  named[std::string(kAnnotationRuntimeDockerCleanup)] = "Remove";
  named[std::string(kAnnotationRuntimeDockerImage)] = "qo-test/other:v1";  // ignored: the container is reused
  auto second = StartFunctionRuntimes(ctx::Background(), {}, {Fn("f", named)});
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->Addresses(), first->Addresses());
  EXPECT_THAT(daemon_->ContainerIDs(ctx::Background()), IsOkAndHolds(*ids));
  ASSERT_THAT(second->Stop(ctx::Background()), IsOk());
}

TEST_F(DockerRenderTest, PartialStartStopsWhatStarted) {
  std::vector<Function> fns = {Fn("ok"), Fn("bad", {{std::string(kAnnotationRuntimeDockerPublishAddress), "nope"}})};
  auto started = StartFunctionRuntimes(ctx::Background(), {}, fns);
  // A failed start returns no runtimes object, so the test has nothing to call Stop on;
  // StartFunctionRuntimes itself has to clean up "ok".
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "cannot start Function \"bad\": invalid bind address \"nope\"");
  // TearDown checks that the container of "ok" is gone.
}

TEST_F(DockerRenderTest, FunctionThatExitsIsReportedWithStatusAndLogs) {
  // An image whose entry point complains and exits at once.
  auto busybox = daemon_->Busybox(ctx::Background());
  ASSERT_THAT(busybox, IsOk());
  ASSERT_THAT(daemon_->Docker(ctx::Background(), {"create", "--name", "qo-dies-base", *busybox, "true"}), IsOk());
  // With sh -c the word after the script becomes $0, so arguments added to the entry point turn
  // into $1 and onwards, and the script ignores them.
  ASSERT_THAT(daemon_->Docker(ctx::Background(),
                              {"commit", "--change", R"(ENTRYPOINT ["sh", "-c", "echo no server here >&2; exit 2", "sh"])",
                               "qo-dies-base", "qo-test/dies:latest"}),
              IsOk());
  // The image no longer needs its base container, and TearDown would count it even though it never
  // ran.
  ASSERT_THAT(daemon_->Docker(ctx::Background(), {"rm", "qo-dies-base"}), IsOk());
  std::vector<Function> fns = {Fn("dies", {{std::string(kAnnotationRuntimeDockerImage), "qo-test/dies:latest"}})};
  // The container may still run when its start is checked; then the next
  // start sees it end.
  auto started = StartFunctionRuntimes(ctx::Background(), {}, fns);
  // A start that succeeded is stopped and tried again, up to 50 times, so at most 51 starts are
  // made.
  for (int attempt = 0; started && attempt < 50; ++attempt) {
    ASSERT_THAT(started->Stop(ctx::Background()), IsOk());
    started = StartFunctionRuntimes(ctx::Background(), {}, fns);
  }
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().Message(), HasSubstr("cannot start Function \"dies\": "));
  EXPECT_THAT(started.error().Message(), HasSubstr("the container exited with status 2: no server here\n"));
}

TEST_F(DockerRenderTest, CancellingARenderLeavesNothing) {
  auto engine = NewEngineFromFlags({.CrossplaneImage = renderer_image_}, {});
  Function silent;
  silent.metadata.name = "silent";
  silent.metadata.annotations[std::string(kAnnotationRuntime)] = "Development";
  // Nobody listens there: the renderer waits for the function.
  silent.metadata.annotations[std::string(kAnnotationRuntimeDevelopmentTarget)] = "127.0.0.1:9";
  std::vector<Function> fns = {Fn("fn-a"), silent};
  auto cleanup = engine->Setup(ctx::Background(), fns);
  ASSERT_THAT(cleanup, IsOk());
  auto runtimes = StartFunctionRuntimes(ctx::Background(), {}, fns);
  ASSERT_THAT(runtimes, IsOk());
  json::Value steps = json::Value::array({Step("a", "fn-a", json::Value::object()), Step("s", "silent", json::Value::object())});
  auto req = BuildCompositeRequest(kXR, PipelineComposition(steps), runtimes->Addresses(), {}, {}, {}, {}, std::nullopt);
  ASSERT_THAT(req, IsOk());
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // Written by the render thread and read only after join, so it needs no lock.
  std::optional<Result<renderv1::RenderResponse>> rsp;
  // The capture c = c gives the thread its own copy of the context; engine and req are used by
  // reference and must stay alive until join.
  std::thread render([&, c = c] { rsp = engine->Render(c, *req); });
  // Interrupt once the renderer's container runs (two containers: fn-a and it).
  for (;;) {
    auto running = daemon_->Docker(ctx::Background(), {"ps", "-q"});
    ASSERT_THAT(running, IsOk());
    // Plain ps -q prints one ID per line for running containers only, so two line breaks mean two
    // containers; "silent" has none.
    if (std::count(running->begin(), running->end(), '\n') >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  cancel();
  // The cancel has to come first: the renderer is waiting for "silent", and join waits for Render
  // to return.
  render.join();
  EXPECT_THAT(runtimes->Stop(ctx::Background()), IsOk());
  (*cleanup)();
  ASSERT_TRUE(rsp.has_value());
  ASSERT_FALSE(*rsp);
  // Render wraps the runner's error, and Is still finds the cancellation inside it.
  EXPECT_TRUE(Is(rsp->error(), ctx::kCanceled)) << rsp->error().Message();
}

}  // namespace
}  // namespace qo::crossplane::render
