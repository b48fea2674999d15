// `qo composition render` through the built binary: a project whose own
// function ships as a runtime archive of the test function, which depends
// on a Function package in a test registry; the functions run in a test
// Docker engine and the renderer is the stand-in, as an image or as a local
// program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "internal/version/build.h"
#include "internal/xpkg/dep/deptest/graph.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/dockerd/dockerd.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/fakekube.h"
#include "testing/golden/golden.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"
#include "testing/projecttest/projecttest.h"
#include "testing/registry/registry.h"
#include "testing/render/render.h"

namespace qo::cmd::composition {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

ctx::Ctx bg = ctx::Background();

// The project's own function and the dependency's, by the names the render
// gives them.
constexpr std::string_view kOwnFunction = "acme-demofn-0";
constexpr std::string_view kDepFunction = "acme-function-dep";

std::string ProjectFile(const std::string& dep_package, const std::string& arch) {
  return "apiVersion: meta.dev.morvane.io/v2alpha1\n"
         "kind: Project\n"
         "metadata:\n"
         "  name: demo\n"
         "spec:\n"
         "  repository: xpkg.example.io/acme/demo\n"
         "  architectures:\n"
         "  - " + arch + "\n"
         "  schemas:\n"
         "    languages:\n"
         "    - json\n"
         "  dependsOn:\n"
         "  - apiVersion: pkg.crossplane.io/v1\n"
         "    kind: Function\n"
         "    package: " + dep_package + "\n"
         "    version: v0.1.0\n"
         "  functions:\n"
         "  - source: Tarball\n"
         "    tarball:\n"
         "      name: fn-0\n"
         "      pathPrefix: functions/fn-0/runtime\n";
}

const projecttest::Definition kThing{
    .group = "example.org",
    .kind = "XThing",
    .scope = "Namespaced",
    .spec_properties = "size:\n  type: integer\nregion:\n  type: string\n  default: eu-west-1\n"};
const std::string kXRD = projecttest::XRD(kThing);

std::string Composition() {
  return projecttest::Composition(kThing, fmt::format(R"(  pipeline:
  - step: dependency
    functionRef:
      name: {dep}
    input:
      mark: dependency
      resources:
        bucket: {{apiVersion: s3.example.org/v1, kind: Bucket, metadata: {{name: bucket}}}}
  - step: own
    functionRef:
      name: {own}
    input:
      mark: own
      log: own function called
      resources:
        queue: {{apiVersion: sqs.example.org/v1, kind: Queue, metadata: {{name: queue}}}}
      ready: [bucket, queue]
      results:
      - {{severity: Normal, reason: Composed, message: two resources composed}}
      - {{severity: Warning, message: size is small}}
)",
                                                      fmt::arg("dep", kDepFunction), fmt::arg("own", kOwnFunction)));
}

constexpr std::string_view kXR = R"(apiVersion: example.org/v1
kind: XThing
metadata:
  name: thing
  namespace: default
  labels:
    team: platform
spec:
  size: 3
)";

class CompositionRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_DOCKERD(d);
    daemon_ = d;
    // Everything the rendering qo talks to lives in the engine's network
    // namespace: the registry is started there, and qo inherits it.
    if (!entered_) {
      ASSERT_THAT(daemon_->EnterNetwork(), IsOk());
      entered_ = true;
    }
    QO_REQUIRE_REGISTRY(reg, {});
    reg_ = std::move(reg);
    arch_ = std::string(version::Arch());

    auto fn = render_test::TestFunctionImage(bg, *daemon_);
    ASSERT_TRUE(fn) << fn.error().Message();
    auto xp = render_test::StandinRendererImage(bg, *daemon_);
    ASSERT_TRUE(xp) << xp.error().Message();
    renderer_image_ = *xp;

    // The dependency: a Function package in the registry; its runtime is the
    // test function, already in the engine under the package's reference.
    auto pushed = xpkg::dep::deptest::Push(
        bg, reg_->Host(), {{.name = "function-dep", .kind = "Function", .versions = {"v0.1.0"}, .deps = {}}});
    ASSERT_TRUE(pushed) << pushed.error().Message();
    dep_package_ = pushed->Package("function-dep");
    ASSERT_TRUE(daemon_->Docker(bg, {"tag", *fn, dep_package_ + ":v0.1.0"}));

    // The project's own function: the test function as a runtime archive.
    s_.WriteFile("work/morvane.yaml", ProjectFile(dep_package_, arch_));
    s_.WriteFile("work/apis/xthings/definition.yaml", kXRD);
    s_.WriteFile("work/apis/xthings/composition.yaml", Composition());
    s_.WriteFile("work/examples/xthings/xr.yaml", kXR);
    std::filesystem::create_directories(s_.WorkDir() / "functions" / "fn-0");
    auto saved = daemon_->Docker(
        bg, {"save", "-o", (s_.WorkDir() / "functions" / "fn-0" / ("runtime-" + arch_ + ".tar")).string(), *fn});
    ASSERT_TRUE(saved) << saved.error().Message();

    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"DOCKER_HOST", daemon_->Host()}, {"DOCKER_CONFIG", daemon_->Dir() + "/cli"}}) {
      s_.SetEnv(k, v);
    }
  }

  void TearDown() override {
    if (daemon_ == nullptr) return;
    // No render leaves a container or a network behind.
    EXPECT_THAT(daemon_->Docker(bg, {"ps", "-a", "-q"}), IsOkAndHolds(IsEmpty()));
    EXPECT_THAT(daemon_->Docker(bg, {"network", "ls", "-q", "--filter", "name=crossplane-render-"}),
                IsOkAndHolds(IsEmpty()));
    (void)daemon_->Reset(bg);
  }

  // Renders the project's composition and XR with the flags choosing the
  // engine, then `extra`.
  cmdtest::RunResult RenderWith(const std::vector<std::string>& engine, std::vector<std::string> extra) const {
    std::vector<std::string> args = {"composition", "render", "apis/xthings/composition.yaml",
                                     "examples/xthings/xr.yaml"};
    args.insert(args.end(), engine.begin(), engine.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return s_.Run({.args = args, .timeout = std::chrono::minutes(3)});
  }

  // Through the Docker engine with the stand-in renderer's image.
  cmdtest::RunResult Render(std::vector<std::string> extra) const {
    return RenderWith({"--crossplane-image=" + renderer_image_}, std::move(extra));
  }

  // The local renderer program, with every function pointed at `target`
  // (a test function already listening on this machine).
  static std::vector<std::string> LocalEngine(const std::string& target) {
    return {"--crossplane-binary=" + render_test::StandinRendererProgram(),
            "--function-annotations=render.crossplane.io/runtime=Development,"
            "render.crossplane.io/runtime-development-target=" + target};
  }

  // The spinner lines of a successful build and render without a terminal.
  static std::string Spinners() {
    std::string out;
    for (std::string step : {"Collecting resources", "Generating language schemas", "Checking dependencies",
                             "Building functions", "Building configuration package",
                             "Pushing embedded functions to local daemon", "Rendering"}) {
      out += step + "...\n\u2713 " + step + "\n";
    }
    return out;
  }

  static inline bool entered_ = false;
  dockerd::Daemon* daemon_ = nullptr;
  std::unique_ptr<registry::Registry> reg_;
  cmdtest::Sandbox s_;
  std::string arch_;
  std::string renderer_image_;
  std::string dep_package_;
};

// The same documents whether the functions run in the Docker engine with
// the renderer's image, or the local renderer program calls functions
// already listening through Development-runtime annotations. Those
// annotations are meant for the project's functions: the context steps
// still reach the context function, so the seeded context comes back.
TEST_F(CompositionRenderTest, RendersTheSameThroughEitherEngine) {
  auto fn = render_test::StartTestFunction(bg);
  ASSERT_TRUE(fn) << fn.error().Message();
  const std::vector<std::pair<std::string, std::vector<std::string>>> engines = {
      {"Docker engine", {"--crossplane-image=" + renderer_image_}},
      {"local renderer and Development functions", LocalEngine(fn->target)},
  };
  struct Case {
    std::string label;
    std::vector<std::string> flags;
    std::string golden;
  };
  const std::vector<Case> cases = {
      {"plain", {}, "testdata/plain.yaml"},
      {"function results", {"-r"}, "testdata/results.yaml"},
      {"seeded and captured context",
       {"-c", "--context-values=apiextensions.crossplane.io/environment={\"region\":\"eu\",\"tiers\":[1,2]};"
              "team=\"platform\""},
       "testdata/context.yaml"},
      {"full XR defaulted by its XRD", {"-x", "--xrd=apis/xthings/definition.yaml"}, "testdata/full-xr.yaml"},
  };
  for (const auto& [engine, engine_flags] : engines) {
    for (const Case& c : cases) {
      SCOPED_TRACE(engine + ": " + c.label);
      auto r = RenderWith(engine_flags, c.flags);
      ASSERT_EQ(r.exit_code, 0) << r.Describe();
      // Standard output is the stream alone; the progress is on standard
      // error.
      golden::ExpectGolden(c.golden, r.stdout_text);
      EXPECT_EQ(r.stderr_text, Spinners());
    }
  }
}

// Without --quiet the output redirected to a file is a stream kubectl
// reads: the progress lines went to standard error.
TEST_F(CompositionRenderTest, RedirectedOutputIsAStreamKubectlApplies) {
  QO_REQUIRE_PEER(kubectl, "kubectl");
  fakekube::FakeKube kube;
  ASSERT_THAT(kube.Start(), IsOk());
  for (const fakekube::CRDOptions& crd : {
           fakekube::CRDOptions{.group = "example.org", .kind = "XThing", .namespaced = true},
           fakekube::CRDOptions{.group = "s3.example.org", .kind = "Bucket"},
           fakekube::CRDOptions{.group = "sqs.example.org", .kind = "Queue"},
       }) {
    ASSERT_THAT(kube.Seed(fakekube::CRD(crd)), IsOk());
  }
  std::filesystem::create_directories(s_.Kubeconfig().parent_path());
  ASSERT_THAT(kube.WriteKubeconfig(s_.Kubeconfig()), IsOk());

  auto r = Render({});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stderr_text, Spinners());
  s_.WriteFile("out.yaml", r.stdout_text);
  auto applied = s_.Run({.args = {"apply", "--dry-run=client", "-f", (s_.Root() / "out.yaml").string()},
                         .program = kubectl});
  ASSERT_EQ(applied.exit_code, 0) << applied.Describe();
  EXPECT_EQ(applied.stdout_text,
            "xthing.example.org/thing created (dry run)\nbucket.s3.example.org/bucket created (dry run)\n"
            "queue.sqs.example.org/queue created (dry run)\n");
}

TEST_F(CompositionRenderTest, FunctionLogsGoToStandardError) {
  auto r = Render({"--function-logs", "--quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(r.stdout_text.starts_with("---\n")) << r.stdout_text;
  // Each function container's output since the build ended, by name.
  EXPECT_EQ(r.stderr_text, "\n--- Function Logs ---\n\n=== Function: " + std::string(kOwnFunction) +
                               " ===\nlistening on 0.0.0.0:9443\nown function called\n\n=== Function: " +
                               std::string(kDepFunction) +
                               " ===\nlistening on 0.0.0.0:9443\n\n--- End Function Logs ---\n");
}

// The local renderer program, with every function pointed at a test
// function already listening on this machine: no container runs.
TEST_F(CompositionRenderTest, LocalRendererStartsNoContainer) {
  auto fn = render_test::StartTestFunction(bg);
  ASSERT_TRUE(fn) << fn.error().Message();
  auto run = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"-r", "--quiet"});
    return RenderWith(LocalEngine(fn->target), extra);
  };
  // No function ran in a container: --function-logs has nothing to write.
  auto r = run({"--function-logs"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  golden::ExpectGolden("testdata/results.yaml", r.stdout_text);
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_THAT(daemon_->Docker(bg, {"ps", "-a", "-q"}), IsOkAndHolds(IsEmpty()));

  // With --debug the runtimes say what they do.
  r = run({"--debug"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_THAT(r.stderr_text, HasSubstr("Starting development runtime. Remember to run the function manually."));
  EXPECT_THAT(r.stderr_text, HasSubstr("Functions started"));
}

TEST_F(CompositionRenderTest, Failures) {
  s_.WriteFile("outside.yaml", kXR);
  s_.WriteFile("work/apis/xthings/crash.yaml",
               "apiVersion: apiextensions.crossplane.io/v1\nkind: Composition\nmetadata:\n  name: crash\nspec:\n"
               "  compositeTypeRef: {apiVersion: example.org/v1, kind: XThing}\n  mode: Pipeline\n  pipeline:\n"
               "  - step: crash\n    functionRef: {name: " + std::string(kOwnFunction) + "}\n"
               "    input: {log: cannot go on, exit: 4}\n");
  s_.WriteFile("work/apis/xthings/slow.yaml",
               "apiVersion: apiextensions.crossplane.io/v1\nkind: Composition\nmetadata:\n  name: slow\nspec:\n"
               "  compositeTypeRef: {apiVersion: example.org/v1, kind: XThing}\n  mode: Pipeline\n  pipeline:\n"
               "  - step: slow\n    functionRef: {name: " + std::string(kOwnFunction) + "}\n"
               "    input: {sleep: 60}\n");
  s_.WriteFile("work/apis/xthings/cluster-names.yaml",
               "apiVersion: apiextensions.crossplane.io/v1\nkind: Composition\nmetadata:\n  name: cluster-names\nspec:\n"
               "  compositeTypeRef: {apiVersion: example.org/v1, kind: XThing}\n  mode: Pipeline\n  pipeline:\n"
               "  - step: own\n    functionRef: {name: " + std::string(kOwnFunction) + "}\n"
               "  - step: patch\n    functionRef: {name: function-patch-and-transform}\n");
  // A function listening on the loopback only, as one started by hand.
  auto loopback_fn = render_test::StartTestFunction(bg);
  ASSERT_TRUE(loopback_fn) << loopback_fn.error().Message();
  struct Case {
    std::string label;
    std::vector<std::string> args;
    int exit_code;
    std::string stderr_start;
    std::vector<std::string> stderr_has;
  };
  const std::string comp = "apis/xthings/composition.yaml", xr = "examples/xthings/xr.yaml";
  const std::string work = s_.WorkDir().string();
  const std::vector<Case> cases = {
      {"binary and image together",
       {"composition", "render", comp, xr, "--crossplane-binary=" + render_test::StandinRendererProgram(),
        "--crossplane-image=qo-test/crossplane:latest"},
       80, "qo: error: --crossplane-image and --crossplane-binary can't be used together\n", {}},
      {"binary and a renderer version together",
       {"composition", "render", comp, xr, "--crossplane-binary=" + render_test::StandinRendererProgram(),
        "--crossplane-version=v2.0.0"},
       80, "qo: error: --crossplane-version and --crossplane-binary can't be used together\n", {}},
      {"binary and a Docker network together",
       {"composition", "render", comp, xr, "--crossplane-binary=" + render_test::StandinRendererProgram(),
        "--crossplane-docker-network=bridge"},
       80, "qo: error: --crossplane-binary and --crossplane-docker-network can't be used together\n", {}},
      {"missing input file", {"composition", "render", comp, "examples/absent.yaml"}, 80,
       "qo: error: <composite-resource>: " + work + "/examples/absent.yaml: No such file or directory\n", {}},
      {"input outside the project folder", {"composition", "render", comp, "../outside.yaml"}, 1,
       "qo: error: failed to make file path relative to project filesystem: \"" + s_.Root().string() +
           "/outside.yaml\" is outside the project folder \"" + work + "\"",
       {}},
      {"context file outside the project folder",
       {"composition", "render", comp, xr, "--crossplane-image=qo-test/crossplane:latest",
        "--context-files=seed=../outside.yaml", "--quiet"},
       1,
       "qo: error: unable to render function: cannot build context data: cannot read context value for key "
       "\"seed\": \"../outside.yaml\" is outside the project folder\n",
       {}},
      // Long enough for the function and renderer containers to start on a
      // busy machine, so the limit is reached while the slow step runs.
      {"render longer than --timeout (which does not bound the build)",
       {"composition", "render", "apis/xthings/slow.yaml", xr, "--crossplane-image=qo-test/crossplane:latest",
        "--timeout=25s", "--quiet"},
       1, "qo: error: unable to render function: the render did not finish within --timeout 25s, waiting on step "
          "\"slow\" (function \"" + std::string(kOwnFunction) + "\"): cannot render composite resource: crossplane "
          "internal render in Docker returned error: ",
       {"context deadline exceeded\n"}},
      {"render longer than --timeout, the renderer and the function on this machine",
       {"composition", "render", "apis/xthings/slow.yaml", xr,
        "--crossplane-binary=" + render_test::StandinRendererProgram(), "--timeout=10s", "--quiet",
        "--function-annotations=render.crossplane.io/runtime=Development,"
        "render.crossplane.io/runtime-development-target=" + loopback_fn->target},
       1, "qo: error: unable to render function: the render did not finish within --timeout 10s, waiting on step "
          "\"slow\" (function \"" + std::string(kOwnFunction) + "\"): cannot render composite resource: crossplane "
          "internal render returned error: ",
       {}},
      {"a step naming a function the project does not have",
       {"composition", "render", "apis/xthings/cluster-names.yaml", xr, "--crossplane-image=qo-test/crossplane:latest",
        "--quiet"},
       1,
       "qo: error: unable to render function: pipeline step \"patch\" calls function "
       "\"function-patch-and-transform\", which the project does not have; its functions are \"" +
           std::string(kOwnFunction) + "\", \"" + std::string(kDepFunction) + "\"\n",
       {}},
      {"a Development function on the loopback with the Docker engine",
       {"composition", "render", comp, xr, "--crossplane-image=qo-test/crossplane:latest", "--quiet",
        "--function-annotations=render.crossplane.io/runtime=Development,"
        "render.crossplane.io/runtime-development-target=" + loopback_fn->target},
       1, "qo: error: unable to render function: function \"" + std::string(kDepFunction) + "\" listens on " +
              loopback_fn->target + " only, which the renderer's container cannot reach: make it listen on 0.0.0.0, or "
              "render with --crossplane-binary\n",
       {}},
      {"a function that dies",
       {"composition", "render", "apis/xthings/crash.yaml", xr, "--crossplane-image=qo-test/crossplane:latest",
        "--function-logs", "--quiet"},
       1, "\n--- Function Logs ---\n\n=== Function: " + std::string(kOwnFunction) +
              " ===\nlistening on 0.0.0.0:9443\ncannot go on\n",
       {"\n--- End Function Logs ---\nqo: error: unable to render function: cannot render composite resource: ",
        "\n           function \"" + std::string(kOwnFunction) + "\" exited with status 4; its last log lines:\n"
        "           listening on 0.0.0.0:9443\n           cannot go on\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = s_.Run({.args = c.args, .timeout = std::chrono::minutes(3)});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe();
    EXPECT_TRUE(r.stderr_text.starts_with(c.stderr_start)) << r.Describe();
    for (const std::string& want : c.stderr_has) EXPECT_THAT(r.stderr_text, HasSubstr(want));
    EXPECT_EQ(r.stdout_text.find("---\n"), std::string::npos) << r.stdout_text;
  }
}

// Two interrupts while the functions run: the second ends the program at
// once with status 130, and the function containers and the render network
// are still removed (TearDown checks that nothing is left).
TEST_F(CompositionRenderTest, ASecondInterruptStillRemovesWhatTheRenderStarted) {
  s_.WriteFile("work/apis/xthings/slow.yaml",
               "apiVersion: apiextensions.crossplane.io/v1\nkind: Composition\nmetadata:\n  name: slow\nspec:\n"
               "  compositeTypeRef: {apiVersion: example.org/v1, kind: XThing}\n  mode: Pipeline\n  pipeline:\n"
               "  - step: slow\n    functionRef: {name: " + std::string(kOwnFunction) + "}\n"
               "    input: {sleep: 120}\n");
  auto r = s_.Run({.args = {"composition", "render", "apis/xthings/slow.yaml", "examples/xthings/xr.yaml",
                            "--crossplane-image=" + renderer_image_, "--pretty=false", "--debug"},
                   // The second once the first has ended the renderer, while
                   // the functions and the network are being removed.
                   .dialogue = {{"Functions started", "\x03"}, {"Renderer finished", "\x03"}},
                   .tty = true,
                   .columns = 400,
                   .timeout = std::chrono::minutes(3)});
  EXPECT_FALSE(r.timed_out) << r.Describe();
  EXPECT_EQ(r.exit_code, 130) << r.Describe();
}

}  // namespace
}  // namespace qo::cmd::composition

namespace qo::cmd::composition {
namespace {

// A render on a warm package cache asks the registry nothing: the project's
// one dependency, a Function package pinned to one version, is in the cache
// after the first render, and the second takes it from there. The local
// renderer calls the function through its Development-runtime annotations,
// so nothing here needs a Docker engine.
TEST(CompositionRenderWarmCacheTest, SecondRenderSendsTheRegistryNoRequest) {
  QO_REQUIRE_REGISTRY(reg, {.access_log = true});
  auto pushed = xpkg::dep::deptest::Push(
      bg, reg->Host(), {{.name = "function-dep", .kind = "Function", .versions = {"v0.1.0"}, .deps = {}}});
  ASSERT_TRUE(pushed) << pushed.error().Message();
  auto fn = render_test::StartTestFunction(bg);
  ASSERT_TRUE(fn) << fn.error().Message();

  cmdtest::Sandbox s;
  s.WriteFile("work/morvane.yaml",
              projecttest::ProjectFile({.repository = "xpkg.example.io/acme/demo",
                                        .languages = "[json]",
                                        .depends_on = {{.package = pushed->Package("function-dep"),
                                                        .version = "v0.1.0"}}}));
  s.WriteFile("work/apis/xthings/composition.yaml",
              projecttest::Composition(kThing, fmt::format(R"(  pipeline:
  - step: only
    functionRef:
      name: {dep}
    input:
      resources:
        bucket: {{apiVersion: s3.example.org/v1, kind: Bucket, metadata: {{name: bucket}}}}
)",
                                                            fmt::arg("dep", kDepFunction))));
  s.WriteFile("work/examples/xthings/xr.yaml", std::string(kXR));

  const std::vector<std::string> args = {
      "composition", "render", "apis/xthings/composition.yaml", "examples/xthings/xr.yaml", "--quiet",
      "--crossplane-binary=" + render_test::StandinRendererProgram(),
      "--function-annotations=render.crossplane.io/runtime=Development,"
      "render.crossplane.io/runtime-development-target=" + fn->target};

  auto cold = s.Run({.args = args, .timeout = std::chrono::minutes(2)});
  ASSERT_EQ(cold.exit_code, 0) << cold.Describe();
  EXPECT_THAT(cold.stdout_text, HasSubstr("kind: Bucket"));

  // Marks of the test's own before and after the render bracket what it
  // sent.
  auto before = reg->Mark(bg, "acme/function-dep", "before");
  ASSERT_THAT(before, IsOk());
  auto warm = s.Run({.args = args, .timeout = std::chrono::minutes(2)});
  auto after = reg->Mark(bg, "acme/function-dep", "after");
  ASSERT_THAT(after, IsOk());
  ASSERT_EQ(warm.exit_code, 0) << warm.Describe();
  EXPECT_EQ(warm.stdout_text, cold.stdout_text);
  auto seen = reg->Requests();
  std::vector<std::string> between(seen.begin() + static_cast<ptrdiff_t>(*before) + 1,
                                   seen.begin() + static_cast<ptrdiff_t>(*after));
  EXPECT_THAT(between, IsEmpty()) << "the warm render asked the registry";
}

}  // namespace
}  // namespace qo::cmd::composition
