// The composition render driver against a real Docker engine: the test
// function's image as the project's own function, the stand-in renderer's
// image as the Crossplane image, the test process inside the engine's
// network namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crossplane/render/relay.h"
#include "internal/crossplane/render/runtime.h"
#include "internal/dependency/dependency.h"
#include "internal/render/render.h"
#include "lib/yaml/writer.h"
#include "testing/dockerd/dockerd.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"
#include "testing/render/render.h"

namespace qo::render {
namespace {

using crossplane::render::Function;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The step's input doubles as the test function's script: the bucket under resources is what the
// stream must contain, and the log line is what the time limit test looks for afterwards. The text
// has to end inside the pipeline list and with a newline, because TimeLimitDuringTheRender appends
// a second step to it at the same two-space indent.
constexpr std::string_view kComposition = R"(apiVersion: apiextensions.crossplane.io/v1
kind: Composition
metadata:
  name: xthings.example.org
spec:
  compositeTypeRef:
    apiVersion: example.org/v1
    kind: XThing
  mode: Pipeline
  pipeline:
  - step: compose
    functionRef:
      name: fn-test
    input:
      apiVersion: test.example.org/v1
      kind: Input
      mark: compose
      log: compose was called
      resources:
        bucket: {apiVersion: s3.example.org/v1, kind: Bucket, metadata: {name: b}}
      ready: [bucket]
)";

// The apiVersion and kind must equal the Composition's compositeTypeRef, or Render refuses the
// pair before it starts anything. The size is there so that the full XR case can recognise a field
// that comes from the input.
constexpr std::string_view kXR = R"(apiVersion: example.org/v1
kind: XThing
metadata:
  name: thing
spec:
  size: 3
)";

// The project file system, project and manager are fresh for each test, so a test may overwrite
// composition.yaml without touching its neighbours. The project declares no package dependencies,
// so apart from the in-process context function a render runs exactly the functions the test
// passes in.
class RenderDockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_DOCKERD(d);
    daemon_ = d;
    // The process stays in the engine's network namespace once it has joined, so later tests in
    // the same process must not enter again. The flag is set only after the assertion has passed,
    // which means a failed attempt is tried again by the next test.
    static bool entered = false;
    if (!entered) {
      ASSERT_THAT(daemon_->EnterNetwork(), IsOk());
      entered = true;
    }
    // Both variables sit in optionals because their values are known only once the daemon is
    // there. They are set before the images are built and before any render, so that Docker
    // clients find this engine and its own configuration folder.
    host_.emplace("DOCKER_HOST", daemon_->Host());
    config_.emplace("DOCKER_CONFIG", daemon_->Dir() + "/cli");
    auto fn = render_test::TestFunctionImage(ctx::Background(), *daemon_);
    ASSERT_THAT(fn, IsOk());
    fn_image_ = *fn;
    auto xp = render_test::StandinRendererImage(ctx::Background(), *daemon_);
    ASSERT_THAT(xp, IsOk());
    renderer_image_ = *xp;

    project_.metadata.name = "demo";
    // The spec is optional and starts out empty, so it must be created before the repository is
    // written through it. The defaults are filled in before the manager is given the project.
    project_.spec.emplace();
    project_.spec->repository = "xpkg.example.com/acme/demo";
    project_.Default();
    auto m = dependency::NewDependencyManager(nullptr, logging::Discard(), project_, project_fs_,
                                              {dependency::WithCacheFS(fs::NewMemMapFs())});
    ASSERT_THAT(m, IsOk());
    manager_ = std::move(*m);
    Put("composition.yaml", kComposition);
    Put("xr.yaml", kXR);
  }

  void TearDown() override {
    // TearDown also runs when SetUp stopped early, in which case there may be no daemon to ask.
    if (daemon_ == nullptr) return;
    // Nothing of a render is left behind: no container, no render network.
    EXPECT_THAT(daemon_->Docker(ctx::Background(), {"ps", "-a", "-q"}), IsOkAndHolds(IsEmpty()));
    // The engine has networks of its own, so the filter limits the check to names a render uses.
    // Both checks come before the Reset, so that they see what the test itself left.
    EXPECT_THAT(daemon_->Docker(ctx::Background(), {"network", "ls", "-q", "--filter", "name=crossplane-render-"}),
                IsOkAndHolds(IsEmpty()));
    (void)daemon_->Reset(ctx::Background());
  }

  // Writing to a path that exists replaces its content, which is how a test swaps the Composition
  // from SetUp for its own. A failed assertion here leaves only this helper, and the calling test
  // carries on with the failure recorded.
  void Put(const std::string& path, std::string_view text) {
    ASSERT_THAT(fs::WriteFile(*project_fs_, path, text, 0644), IsOk());
  }

  // Every call builds a new value, so a change made for one case cannot leak into the next. The
  // project and the manager are passed as raw pointers into the fixture and must outlive the
  // render. XRD stays empty, so these renders take no XRD file.
  Options Opts() {
    Options o;
    o.EngineFlags.CrossplaneImage = renderer_image_;
    o.Project = &project_;
    o.ProjFS = project_fs_;
    o.CompositeResource = "xr.yaml";
    o.Composition = "composition.yaml";
    o.DependencyManager = manager_.get();
    return o;
  }

  // The name has to match functionRef.name in the Composition, since that is how a step finds its
  // function. The package is the image to run.
  std::vector<Function> Functions() {
    Function f;
    f.metadata.name = "fn-test";
    f.spec.package = fn_image_;
    return {f};
  }

  // When the listing fails this returns 0, which would satisfy a comparison with zero, so the
  // EXPECT is what makes the test fail in that case. An ASSERT cannot be used in a function that
  // returns a value.
  size_t Containers() {
    auto ids = daemon_->ContainerIDs(ctx::Background());
    EXPECT_THAT(ids, IsOk());
    return ids ? ids->size() : 0;
  }

  dockerd::Daemon* daemon_ = nullptr;
  std::optional<peer::ScopedEnv> host_;
  std::optional<peer::ScopedEnv> config_;
  std::string fn_image_;
  std::string renderer_image_;
  fs::FsPtr project_fs_ = fs::NewMemMapFs();
  project::v2alpha1::Project project_;
  // Declared after the project and its file system, and therefore destroyed before them.
  std::unique_ptr<dependency::DependencyManager> manager_;
};

TEST_F(RenderDockerTest, StreamOfTheRenderedObjects) {
  struct Case {
    std::string label;
    std::function<void(Options&)> change;
    // Documents after the XR's first lines, or checks on the stream.
    std::function<void(const std::string&)> check;
  };
  // All cases render the same XR and Composition, so a difference in the stream comes from the
  // option the case changes.
  const std::vector<Case> cases = {
      {"plain: XR then composed resources",
       [](Options&) {},
       [](const std::string& out) {
         EXPECT_THAT(out, StartsWith("---\napiVersion: example.org/v1\n"));
         EXPECT_THAT(out, HasSubstr("---\napiVersion: s3.example.org/v1\nkind: Bucket\nmetadata:\n"));
         EXPECT_THAT(out, Not(HasSubstr("kind: Result")));
         EXPECT_THAT(out, Not(HasSubstr("kind: Context")));
       }},
      {"results asked for, none given: no Result document",
       [](Options& o) { o.IncludeFunctionResults = true; },
       [](const std::string& out) { EXPECT_THAT(out, Not(HasSubstr("kind: Result"))); }},
      {"full XR: the input's spec merged in",
       [](Options& o) { o.IncludeFullXR = true; },
       [](const std::string& out) {
         // Only the input XR holds size: 3, so seeing it right under spec shows that the rendered
         // XR was merged over the input and did not replace it.
         EXPECT_THAT(out, StartsWith("---\napiVersion: example.org/v1\nkind: XThing\nmetadata:\n  name: thing\n"
                                     "spec:\n  size: 3\nstatus:\n"));
       }},
      {"seeded context without capture: no Context document",
       [](Options& o) { o.ContextValues = {{"seed", R"({"a":1})"}}; },
       [](const std::string& out) { EXPECT_THAT(out, Not(HasSubstr("kind: Context"))); }},
      {"capture alone: the pipeline's context",
       [](Options& o) { o.IncludeContext = true; },
       [](const std::string& out) {
         // The expected text has its keys in alphabetical order, which is why fields stands
         // between apiVersion and kind. The trail has one entry for the one step.
         EXPECT_THAT(out, HasSubstr("---\napiVersion: render.crossplane.io/v1beta1\nfields:\n  trail:\n  - compose\n"
                                    "kind: Context\n"));
       }},
      {"seeded and captured: seed first, capture last",
       [](Options& o) {
         o.IncludeContext = true;
         o.ContextValues = {{"seed", R"({"a":1})"}};
       },
       [](const std::string& out) {
         // The seed was given as the text {"a":1} and comes back as a nested a: 1, so the value
         // was parsed and not passed on as a string.
         EXPECT_THAT(out, HasSubstr("---\napiVersion: render.crossplane.io/v1beta1\nfields:\n  seed:\n    a: 1\n"
                                    "  trail:\n  - compose\nkind: Context\n"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Options o = Opts();
    c.change(o);
    auto out = Render(ctx::Background(), logging::Discard(), Functions(), o);
    ASSERT_THAT(out, IsOk());
    c.check(*out);
    // TearDown would find a leftover too, but counting here ties it to the case that caused it.
    EXPECT_EQ(Containers(), 0u);
  }
}

TEST_F(RenderDockerTest, FailuresBeforeAnyContainerStarts) {
  // This XR is well formed and differs only in its type: kind XOther in example.org/v2, which the
  // error prints as XOther.example.org/v2.
  Put("other-xr.yaml", "apiVersion: example.org/v2\nkind: XOther\nmetadata:\n  name: o\n");
  struct Case {
    std::string label;
    std::function<void(Options&)> change;
    // Compared as a prefix, because some of these messages end in a cause worded by the file
    // system or the parser.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"XR of another type", [](Options& o) { o.CompositeResource = "other-xr.yaml"; },
       "CompositeResource XOther.example.org/v2 does not match Composition compositeTypeRef XThing.example.org/v1"},
      {"bad annotation override", [](Options& o) { o.FunctionAnnotations = {"no-equals-sign"}; },
       "cannot apply function annotation overrides: invalid function annotation format \"no-equals-sign\", "
       "expected key=value"},
      {"XR outside the project folder", [](Options& o) { o.CompositeResource = "../xr.yaml"; },
       "cannot load composite resource from \"../xr.yaml\": \"../xr.yaml\" is outside the project folder"},
      {"context file outside the project folder",
       [](Options& o) { o.ContextFiles = {{"seed", "../seed.json"}}; },
       "cannot build context data: cannot read context value for key \"seed\": \"../seed.json\" is outside the "
       "project folder"},
      {"missing Composition", [](Options& o) { o.Composition = "nowhere.yaml"; },
       "cannot load Composition from \"nowhere.yaml\": "},
      {"context value that is not JSON or YAML", [](Options& o) { o.ContextValues = {{"k", "{"}}; },
       "cannot parse context data: cannot unmarshal context value for key \"k\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Options o = Opts();
    c.change(o);
    auto out = Render(ctx::Background(), logging::Discard(), Functions(), o);
    EXPECT_THAT(out, HasErrorMessage(StartsWith(c.error)));
    EXPECT_EQ(Containers(), 0u);
  }
}

// A function that dies in the middle of the render: the renderer fails,
// the error names the function with its exit status and last lines, and
// the logs are collected before the containers and the network go.
TEST_F(RenderDockerTest, FunctionThatDiesIsReportedAndEverythingIsReleased) {
  // Replaces the Composition from SetUp. The exit value 7 is the status the error must report, and
  // the log text must turn up in the error as well as in the collector.
  Put("composition.yaml", R"(apiVersion: apiextensions.crossplane.io/v1
kind: Composition
metadata:
  name: xthings.example.org
spec:
  compositeTypeRef: {apiVersion: example.org/v1, kind: XThing}
  mode: Pipeline
  pipeline:
  - step: crash
    functionRef: {name: fn-test}
    input: {log: "giving up now", exit: 7}
)");
  FunctionLogCollector logs(logging::Discard());
  Options o = Opts();
  o.FunctionLogCollector = &logs;
  auto out = Render(ctx::Background(), logging::Discard(), Functions(), o);
  // The error may only be read from a failed result, so the test stops here if the render
  // succeeded.
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Message(), StartsWith("cannot render composite resource: "));
  EXPECT_THAT(out.error().Message(),
              HasSubstr("\nfunction \"fn-test\" exited with status 7; its last log lines:\n"));
  EXPECT_THAT(out.error().Message(), HasSubstr("giving up now"));
  ASSERT_TRUE(logs.Logs().contains("fn-test"));
  // The collector is filled separately from the error text, so the same line is checked in both
  // places.
  EXPECT_THAT(logs.Logs().at("fn-test"), HasSubstr("giving up now\n"));
  // TearDown checks that no container and no network is left.
}

// A function that answers and then ends: the renderer succeeds, but the
// render fails all the same, naming the function with its exit status and
// last lines. The second function's pause lets the first one end before
// the renderer finishes.
TEST_F(RenderDockerTest, FunctionThatEndsAfterAnsweringFailsTheRender) {
  // The 3 in exitAfter is the exit status expected in the error, not a delay. The delay is the
  // two-second sleep of the second step, which keeps the render going after fn-test has answered
  // and ended.
  Put("composition.yaml", R"(apiVersion: apiextensions.crossplane.io/v1
kind: Composition
metadata:
  name: xthings.example.org
spec:
  compositeTypeRef: {apiVersion: example.org/v1, kind: XThing}
  mode: Pipeline
  pipeline:
  - step: answer-and-leave
    functionRef: {name: fn-test}
    input: {log: "answered, leaving now", exitAfter: 3}
  - step: pause
    functionRef: {name: fn-other}
    input: {sleep: 2}
)");
  std::vector<Function> fns = Functions();
  // The same image under a second name gives the pause a container of its own, which lives on
  // after the first one has ended.
  fns.push_back(fns.front());
  fns.back().metadata.name = "fn-other";
  FunctionLogCollector logs(logging::Discard());
  Options o = Opts();
  o.FunctionLogCollector = &logs;
  auto out = Render(ctx::Background(), logging::Discard(), fns, o);
  // The whole message is compared, so fn-other, which was still running, must not be named. The
  // excerpt also holds the start-up line, because the function wrote fewer lines than the error
  // would show.
  EXPECT_THAT(out, HasErrorMessage("cannot render composite resource: a function ended during the render\n"
                                   "function \"fn-test\" exited with status 3; its last log lines:\n"
                                   "listening on 0.0.0.0:9443\nanswered, leaving now"));
  ASSERT_TRUE(logs.Logs().contains("fn-test"));
  EXPECT_THAT(logs.Logs().at("fn-test"), HasSubstr("answered, leaving now\n"));
  // TearDown checks that no container and no network is left.
}

// The caller's limit ends the renderer run; the logs are still read.
TEST_F(RenderDockerTest, TimeLimitDuringTheRender) {
  // The added step goes to the same function and sleeps 60 seconds, far beyond the limit of 10, so
  // the render cannot finish in time.
  Put("composition.yaml", std::string(kComposition) + "  - step: slow\n    functionRef: {name: fn-test}\n"
                                                      "    input: {sleep: 60}\n");
  FunctionLogCollector logs(logging::Discard());
  Options o = Opts();
  o.FunctionLogCollector = &logs;
  // Long enough for the containers to start on a loaded machine: it is the
  // renderer run, waiting on the function, that the limit must end.
  auto [limited, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(10));
  auto out = Render(limited, logging::Discard(), Functions(), o);
  cancel();
  EXPECT_THAT(out, HasErrorMessage(StartsWith("cannot render composite resource: ")));
  // The first step was answered; the second, of the same function, was
  // what the render waited on.
  ASSERT_FALSE(out);
  // The typed error is looked up beneath the wrapping message, so a caller can learn which step
  // was blocked without parsing text.
  const auto* waiting = As<crossplane::render::WaitingOnFunction>(out.error());
  ASSERT_NE(waiting, nullptr) << out.error().Message();
  EXPECT_EQ(waiting->step, "slow");
  EXPECT_EQ(waiting->function, "fn-test");
  ASSERT_TRUE(logs.Logs().contains("fn-test"));
  // This line was written by the first step but is read after the limit has passed, so it would be
  // missing if log collection were bound by the caller's context.
  EXPECT_THAT(logs.Logs().at("fn-test"), HasSubstr("compose was called\n"));
}

// Under "a", b is kept, c becomes [3] and not [1,2,3], and g is added. The string "d" gives way to
// an object. The null for "e" is stored as a value, where a JSON merge patch would remove the key.
TEST(MergeOverTest, ObjectsMergeOtherValuesReplace) {
  auto base = render_test::Json(R"({"a":{"b":1,"c":[1,2]},"d":"x","e":{"f":1}})");
  auto over = render_test::Json(R"({"a":{"c":[3],"g":true},"d":{"n":1},"e":null})");
  EXPECT_EQ(MergeOver(base, over), render_test::Json(R"({"a":{"b":1,"c":[3],"g":true},"d":{"n":1},"e":null})"));
}

}  // namespace
}  // namespace qo::render
