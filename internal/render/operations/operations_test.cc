// The operation render driver against a real Docker engine: the test
// function and the stand-in renderer run as images of that engine (and the
// renderer also as a local program), the test process inside the engine's
// network namespace.
#include "internal/render/operations/operations.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crossplane/render/runtime.h"
#include "lib/yaml/writer.h"
#include "testing/golden/golden.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"
#include "testing/render/render.h"

namespace qo::render::operations {
namespace {

namespace xp = crossplane::render;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A function step of an operation file.
std::string FnStep(std::string_view name, std::string_view input) {
  // Fills one pipeline step with the name and input as given. The input lands behind "input: "
  // unescaped, so it has to be YAML flow style such as "{log: hi}", and the two-space indent fits
  // a pipeline directly under the spec of a plain Operation. The function is fixed to fn-a, the
  // name that Functions() gives the test image.
  return fmt::format("  - step: {}\n    functionRef: {{name: fn-a}}\n    input: {}\n", name, input);
}

// One step that both applies a ConfigMap and reports a Warning, so a render has a resource
// document and, when results are asked for, a Result document to show.
const std::string kOperation =
    "apiVersion: ops.crossplane.io/v1alpha1\nkind: Operation\nmetadata:\n  name: rotate\nspec:\n  mode: Pipeline\n"
    "  pipeline:\n" +
    FnStep("apply", R"({resources: {cm: {apiVersion: v1, kind: ConfigMap, metadata: {name: rotated}}},
      results: [{severity: Warning, reason: Old, message: key is old}]})");

// The operation's own name (nightly) differs from the one inside its template (ignored), so the
// golden output shows which of the two the render takes. The step is written out in full because
// it sits four columns deeper than FnStep indents.
const std::string kCronOperation =
    "apiVersion: ops.crossplane.io/v1alpha1\nkind: CronOperation\nmetadata:\n  name: nightly\nspec:\n"
    "  schedule: '0 0 * * *'\n  operationTemplate:\n    metadata:\n      name: ignored\n      labels: {team: a}\n"
    "    spec:\n      mode: Pipeline\n      pipeline:\n" +
    std::string("      - step: apply\n        functionRef: {name: fn-a}\n"
                "        input: {resources: {cm: {apiVersion: v1, kind: ConfigMap, metadata: {name: nightly}}}}\n");

// The function asks for two resources by name, the ConfigMap "watched" and the Secret "extra".
// They match watched.yaml and required/extra.yaml written in SetUp, so a case decides through its
// options which requests can be answered.
const std::string kWatchOperation =
    "apiVersion: ops.crossplane.io/v1alpha1\nkind: WatchOperation\nmetadata:\n  name: on-change\nspec:\n"
    "  watch: {apiVersion: v1, kind: ConfigMap}\n  operationTemplate:\n    spec:\n      mode: Pipeline\n"
    "      pipeline:\n" +
    std::string("      - step: look\n        functionRef: {name: fn-a}\n"
                "        input: {require: {watched: {apiVersion: v1, kind: ConfigMap, matchName: watched},\n"
                "                          extra: {apiVersion: v1, kind: Secret, matchName: extra}}}\n");

// Gives each test its own project folder, project and dependency manager on one shared Docker
// engine. Members are destroyed in reverse order, so manager_ goes before the file system, the
// project and the folder it was built from; keep that order when adding fields.
class OperationRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_DOCKERD(d);
    daemon_ = d;
    // A fixture object is made per test but the network namespace belongs to the process, so the
    // flag is static. It is set after the assertion, which returns from SetUp on failure, so a
    // failed entry is tried again by the next test.
    static bool entered = false;
    if (!entered) {
      ASSERT_THAT(daemon_->EnterNetwork(), IsOk());
      entered = true;
    }
    // Both variables are process-wide and overwrite what the environment had, so Docker settings
    // of the person running the tests do not steer a render to another engine.
    setenv("DOCKER_HOST", daemon_->Host().c_str(), 1);
    setenv("DOCKER_CONFIG", (daemon_->Dir() + "/cli").c_str(), 1);
    auto fn = render_test::TestFunctionImage(ctx::Background(), *daemon_);
    ASSERT_THAT(fn, IsOk());
    fn_image_ = *fn;
    auto xp_image = render_test::StandinRendererImage(ctx::Background(), *daemon_);
    ASSERT_THAT(xp_image, IsOk());
    renderer_image_ = *xp_image;

    proj_.type_meta.api_version = std::string(project::v2alpha1::kAPIVersion);
    proj_.type_meta.kind = std::string(project::v2alpha1::kProjectKind);
    proj_.metadata.name = "demo";
    proj_.spec.emplace();
    proj_.spec->repository = "xpkg.example.com/acme/demo";
    // Runs once the fields above are filled in, because Options expects a project with its
    // defaults already applied.
    proj_.Default();
    // Paths in the options resolve against the temporary folder, so "cron.yaml" means the file put
    // there below, and a test can add more files later with dir_.Put.
    root_ = fs::NewBasePathFs(fs::NewOsFs(), dir_.str());
    // The cache file system is in memory and new for each test, so no test sees packages cached by
    // another.
    auto m = dependency::NewDependencyManager(nullptr, logging::Discard(), proj_, root_,
                                              {dependency::WithCacheFS(fs::NewMemMapFs())});
    ASSERT_THAT(m, IsOk());
    manager_ = std::move(*m);

    dir_.Put("operation.yaml", kOperation);
    dir_.Put("cron.yaml", kCronOperation);
    dir_.Put("watch.yaml", kWatchOperation);
    dir_.Put("watched.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: watched, namespace: default}\n");
    // two.yaml and none.yaml sit on either side of the rule that a watched-resource file holds
    // exactly one resource: the first has two documents, and the second is empty and counts as
    // zero instead of failing to parse.
    dir_.Put("two.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a}\n---\n"
                         "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: b}\n");
    dir_.Put("none.yaml", "");
    dir_.Put("required/extra.yaml", "apiVersion: v1\nkind: Secret\nmetadata: {name: extra, namespace: default}\n");
  }

  void TearDown() override {
    // The test framework calls TearDown even when SetUp stopped early. Without an engine there is
    // nothing to ask, and daemon_ is still null.
    if (daemon_ == nullptr) return;
    // Nothing of a render is left: no container, no render network.
    auto ps = daemon_->Docker(ctx::Background(), {"ps", "-a", "-q"});
    // With -a stopped containers are listed as well, so one that exited but was not removed fails
    // the check too. The listing covers the whole engine, so a container from elsewhere on it
    // would also fail the test.
    EXPECT_THAT(ps, IsOkAndHolds(IsEmpty()));
    auto nets = daemon_->Docker(ctx::Background(), {"network", "ls", "-q", "--filter", "name=crossplane-render-"});
    EXPECT_THAT(nets, IsOkAndHolds(IsEmpty()));
  }

  // The project's own function, as the build would have loaded it.
  std::vector<xp::Function> Functions() const {
    // The name has to equal the functionRef of the steps above, and the package is the reference
    // of the image that SetUp obtained.
    xp::Function f;
    f.metadata.name = "fn-a";
    f.spec.package = fn_image_;
    return {f};
  }

  // Starting point for every render here: the renderer runs as an image. The result points into
  // the fixture (proj_, manager_), so it must not outlive the test. A test that wants a local
  // renderer clears CrossplaneImage and sets CrossplaneBinary.
  Options DockerOptions(std::string operation) {
    Options o;
    o.EngineFlags.CrossplaneImage = renderer_image_;
    o.Project = &proj_;
    o.ProjFS = root_;
    o.DependencyManager = manager_.get();
    o.Operation = std::move(operation);
    return o;
  }

  dockerd::Daemon* daemon_ = nullptr;
  std::string fn_image_;
  std::string renderer_image_;
  peer::TempDir dir_;
  project::v2alpha1::Project proj_;
  fs::FsPtr root_;
  std::unique_ptr<dependency::DependencyManager> manager_;
};

// Each case changes a fresh set of options and compares the whole stream with a golden file, so
// the order of the documents is checked along with their content.
TEST_F(OperationRenderTest, OperationKindsRenderThroughTheDockerEngine) {
  struct Case {
    std::string label;
    std::string golden;
    std::function<void(Options&)> set;
  };
  const std::vector<Case> cases = {
      {"an Operation with its results", "testdata/operation.yaml",
       [](Options& o) { o.IncludeFunctionResults = true; }},
      {"a CronOperation renders as the Operation it creates, under its own name", "testdata/cron.yaml",
       [](Options& o) { o.Operation = "cron.yaml"; }},
      {"a WatchOperation without a watched resource gets no selector", "testdata/watch-alone.yaml",
       [](Options& o) {
         // The full operation is printed because a missing selector can be seen only in the spec
         // that was sent.
         o.Operation = "watch.yaml";
         o.IncludeFullOperation = true;
       }},
      {"a WatchOperation with a watched resource, required resources and context", "testdata/watch-full.yaml",
       [](Options& o) {
         // Answers both requests of the step: watched.yaml supplies "watched" and the required
         // folder supplies "extra". The context is seeded and captured in the same run, so the
         // golden file covers the added context steps as well.
         o.Operation = "watch.yaml";
         o.WatchedResource = "watched.yaml";
         o.RequiredResources = "required";
         o.ContextValues = {{"apiextensions.crossplane.io/environment", R"({"region":"eu"})"}};
         o.IncludeContext = true;
         o.IncludeFullOperation = true;
       }},
      {"a plain Operation with a watched resource gets the selector too", "testdata/operation-watched.yaml",
       [](Options& o) {
         o.WatchedResource = "watched.yaml";
         o.IncludeFullOperation = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Options opts = DockerOptions("operation.yaml");
    c.set(opts);
    auto out = Render(ctx::Background(), logging::Discard(), Functions(), opts);
    // A failed render ends the whole test here, since there is no stream to compare; later cases
    // then do not run.
    ASSERT_THAT(out, IsOk());
    golden::ExpectGolden(c.golden, *out);
  }
}

// Runs failures from each stage of a render, from bad input files to a function that dies, and
// checks the message, the collected logs and that no container remains.
TEST_F(OperationRenderTest, FailuresAndCleanup) {
  // A renderer that answers with an empty response: no operation in it.
  std::string silent = dir_.Path("bin/crossplane");
  // The script reads its whole input before it ends, so the side writing the request does not meet
  // a closed pipe. It prints nothing and exits with 0, which makes the run look successful and
  // moves the failure to the parsing of the response.
  dir_.Put("bin/crossplane", "#!/bin/sh\ncat >/dev/null\n");
  ASSERT_EQ(chmod(silent.c_str(), 0755), 0);
  // The first step is valid, so the error has to come from the second, whose function is not among
  // those passed to Render.
  dir_.Put("missing-fn.yaml",
           "apiVersion: ops.crossplane.io/v1alpha1\nkind: Operation\nmetadata: {name: op}\nspec:\n  pipeline:\n" +
               FnStep("talk", "{log: fn-a was here}") +
               "  - step: gone\n    functionRef: {name: nowhere}\n");
  // The first step writes a log line before the second refuses, so there is something to collect
  // when the render fails.
  dir_.Put("failing-fn.yaml",
           "apiVersion: ops.crossplane.io/v1alpha1\nkind: Operation\nmetadata: {name: op}\nspec:\n  pipeline:\n" +
               FnStep("talk", "{log: fn-a was here}") + FnStep("refuse", "{fail: not today}"));
  // The function logs and then exits with status 7; both the number and the line must turn up in
  // the error.
  dir_.Put("crash.yaml",
           "apiVersion: ops.crossplane.io/v1alpha1\nkind: Operation\nmetadata: {name: op}\nspec:\n  pipeline:\n" +
               FnStep("crash", "{log: 'about to fail', exit: 7}"));
  dir_.Put("deployment.yaml", "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: d}\n");

  struct Case {
    std::string label;
    std::function<void(Options&)> set;
    std::vector<std::string> error;  // parts of the message, in order
    std::string logs;                 // what the collector must hold for fn-a, if anything
  };
  const std::vector<Case> cases = {
      {"two watched resources", [](Options& o) { o.WatchedResource = "two.yaml"; },
       {"--watched-resource must contain exactly one resource, got 2"}, ""},
      {"no watched resource in the file", [](Options& o) { o.WatchedResource = "none.yaml"; },
       {"--watched-resource must contain exactly one resource, got 0"}, ""},
      {"not an operation", [](Options& o) { o.Operation = "deployment.yaml"; },
       {"cannot load operation from \"deployment.yaml\": not an operation type: Deployment/apps/v1"}, ""},
      {"an operation outside the project folder", [](Options& o) { o.Operation = "../elsewhere.yaml"; },
       {"cannot load operation from \"../elsewhere.yaml\": \"../elsewhere.yaml\" is outside the project folder"},
       ""},
      {"a context file outside the project folder",
       [](Options& o) { o.ContextFiles = {{"seed", "data/../../seed.json"}}; },
       {"cannot build context data: cannot read context value for key \"seed\": \"data/../../seed.json\" is "
        "outside the project folder"},
       ""},
      {"a bad annotation override", [](Options& o) { o.FunctionAnnotations = {"no-equals"}; },
       {"cannot apply function annotation overrides: invalid function annotation format \"no-equals\""}, ""},
      {"a response without an operation",
       [&](Options& o) {
         // The image is cleared so that the local script is the renderer. The capture by reference
         // is fine because the path outlives the list of cases.
         o.EngineFlags.CrossplaneImage.clear();
         o.EngineFlags.CrossplaneBinary = silent;
       },
       {"cannot parse render response: the renderer returned no Operation"}, ""},
      {"a step naming a function the project lacks, before anything starts",
       [](Options& o) { o.Operation = "missing-fn.yaml"; },
       {"pipeline step \"gone\" calls function \"nowhere\", which the project does not have; its functions are "
        "\"fn-a\""},
       ""},
      {"a renderer failure after the functions started: logs first, then everything released",
       [](Options& o) { o.Operation = "failing-fn.yaml"; },
       {"cannot render operation: crossplane internal render in Docker returned error with output: ",
        "cannot run pipeline step \"refuse\": not today: container exited with status 1"},
       "fn-a was here\n"},
      {"a function that exits is named with its status and last log lines",
       [](Options& o) { o.Operation = "crash.yaml"; },
       {"cannot render operation: ", "\nfunction \"fn-a\" exited with status 7; its last log lines:\n", "about to fail"},
       "about to fail\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Options opts = DockerOptions("operation.yaml");
    // A new collector per case keeps log lines of an earlier case from satisfying a later one.
    FunctionLogCollector logs(logging::Discard());
    opts.FunctionLogCollector = &logs;
    c.set(opts);
    auto out = Render(ctx::Background(), logging::Discard(), Functions(), opts);
    ASSERT_FALSE(out);
    // The search position moves past each part found, so the parts must appear in the listed
    // order. For the crash case "about to fail" has to come after the line with status 7. A
    // missing part leaves the position where it was, and the remaining parts are still looked for.
    size_t at = 0;
    for (const std::string& part : c.error) {
      size_t found = out.error().Message().find(part, at);
      EXPECT_NE(found, std::string::npos) << "missing " << part << " in " << out.error().Message();
      if (found != std::string::npos) at = found + part.size();
    }
    if (!c.logs.empty()) {
      // Read before the containers were removed.
      ASSERT_TRUE(logs.Logs().contains("fn-a"));
      // A substring is enough because the function also logs lines of its own, such as the one
      // saying where it listens.
      EXPECT_THAT(logs.Logs().at("fn-a"), HasSubstr(c.logs));
    }
    // Released in order: nothing is left running (checked again in TearDown).
    auto ps = daemon_->Docker(ctx::Background(), {"ps", "-a", "-q"});
    // Checking inside the loop ties a leftover container to the case that left it; TearDown would
    // notice only after the last case.
    EXPECT_THAT(ps, IsOkAndHolds(IsEmpty()));
  }
}

// A function that answers and then ends: the renderer succeeds, but the
// render fails all the same, naming the function with its exit status and
// last lines. The second function's pause lets the first one end before
// the renderer finishes.
TEST_F(OperationRenderTest, FunctionThatEndsAfterAnsweringFailsTheRender) {
  // exitAfter lets the first step get its answer before the process ends with status 5, and the
  // two-second sleep of the second step keeps the renderer busy meanwhile.
  dir_.Put("leave.yaml",
           "apiVersion: ops.crossplane.io/v1alpha1\nkind: Operation\nmetadata: {name: op}\nspec:\n  pipeline:\n" +
               FnStep("answer-and-leave", "{log: 'answered, leaving now', exitAfter: 5}") +
               "  - step: pause\n    functionRef: {name: fn-b}\n    input: {sleep: 2}\n");
  std::vector<xp::Function> fns = Functions();
  // The same image serves under a second name. The pause has to run in another function, as fn-a
  // is gone by then.
  fns.push_back(fns.front());
  fns.back().metadata.name = "fn-b";
  FunctionLogCollector logs(logging::Discard());
  Options opts = DockerOptions("leave.yaml");
  opts.FunctionLogCollector = &logs;
  auto out = Render(ctx::Background(), logging::Discard(), fns, opts);
  // The text after the colon shows that the renderer itself reported no error; the failure comes
  // from the check for ended functions, with the log lines in the order they were written.
  EXPECT_THAT(out, HasErrorMessage("cannot render operation: a function ended during the render\n"
                                   "function \"fn-a\" exited with status 5; its last log lines:\n"
                                   "listening on 0.0.0.0:9443\nanswered, leaving now"));
  ASSERT_TRUE(logs.Logs().contains("fn-a"));
  EXPECT_THAT(logs.Logs().at("fn-a"), HasSubstr("answered, leaving now\n"));
  // TearDown checks that no container and no network is left.
}

// Covers the path with neither renderer nor function started as a container by the render: the
// renderer is a local program and the function is already being served by the test.
TEST_F(OperationRenderTest, LocalRendererWithADevelopmentFunction) {
  auto fn = render_test::StartTestFunction(ctx::Background());
  ASSERT_THAT(fn, IsOk());
  Options opts = DockerOptions("operation.yaml");
  opts.EngineFlags.CrossplaneImage.clear();
  opts.EngineFlags.CrossplaneBinary = render_test::StandinRendererProgram();
  // The Development runtime makes the render connect to the given target instead of starting the
  // image in fn_image_. These annotations go on every function, while the context steps requested
  // below still have to reach the context function.
  opts.FunctionAnnotations = {"render.crossplane.io/runtime=Development",
                              "render.crossplane.io/runtime-development-target=" + fn->target};
  // The inline value is parsed, so the context should hold a list of two numbers and not the text
  // "[1, 2]".
  opts.ContextValues = {{"seeded", "[1, 2]"}};
  opts.IncludeContext = true;
  opts.IncludeFullOperation = true;
  auto out = Render(ctx::Background(), logging::Discard(), Functions(), opts);
  ASSERT_THAT(out, IsOk());
  golden::ExpectGolden("testdata/local-development.yaml", *out);
}

}  // namespace
}  // namespace qo::render::operations
