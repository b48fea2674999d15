// `qo operation render` through the built binary, with a real Docker
// engine: the project's function is a tarball image of the test function,
// built and loaded by the command itself; the renderer is the stand-in, as
// an image of that engine or as a local program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "testing/cmdtest/cmdtest.h"
#include "testing/dockerd/dockerd.h"
#include "testing/golden/golden.h"
#include "testing/matchers/matchers.h"
#include "testing/render/render.h"

namespace qo::cmd::operation {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

ctx::Ctx bg = ctx::Background();

// The project's function as the render names it: the DNS label of the
// repository path "acme/demo_fn".
constexpr const char* kFn = "acme-demofn";

// One architecture means one image file: pathPrefix plus "-amd64.tar" gives
// functions/fn/runtime-amd64.tar, the path SetUp saves to. Changing either needs the other changed
// too.
const char* kProject = R"(apiVersion: meta.dev.morvane.io/v2alpha1
kind: Project
metadata:
  name: demo
spec:
  repository: xpkg.example.io/acme/demo
  architectures: [amd64]
  schemas:
    languages: [json]
  functions:
  - source: Tarball
    tarball:
      name: fn
      pathPrefix: functions/fn/runtime
)";

// The argument is inserted as it is, so braces in it are not read as format fields. Callers double
// their braces only where they call fmt::format themselves.
std::string Operation(std::string_view kind_and_spec) {
  return fmt::format("apiVersion: ops.crossplane.io/v1alpha1\n{}", kind_and_spec);
}

// Each test gets its own sandbox holding the whole project, while the Docker daemon is reached
// through a pointer the fixture doesn't own.
class OperationRenderCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_DOCKERD(d);
    // Set before anything that can fail, so TearDown looks for leftovers even after a
    // half-finished SetUp.
    daemon_ = d;
    // Static, because SetUp runs for each test but the process needs to enter the network once. If
    // entering fails, the flag stays false and the next test tries again.
    static bool entered = false;
    if (!entered) {
      // The context function the command serves must be reachable from the
      // renderer's container, as the workstation is from a real engine's.
      ASSERT_THAT(daemon_->EnterNetwork(), IsOk());
      entered = true;
    }
    auto fn = render_test::TestFunctionImage(bg, *daemon_);
    ASSERT_THAT(fn, IsOk());
    auto renderer = render_test::StandinRendererImage(bg, *daemon_);
    ASSERT_THAT(renderer, IsOk());
    renderer_image_ = *renderer;
    for (const std::string& e : daemon_->Env()) {
      size_t eq = e.find('=');
      s_.SetEnv(e.substr(0, eq), e.substr(eq + 1));
    }

    s_.WriteFile("work/morvane.yaml", kProject);
    std::string runtime = (s_.WorkDir() / "functions/fn/runtime-amd64.tar").string();
    // The folder must exist before the save below, since docker save doesn't create missing
    // directories.
    std::filesystem::create_directories(s_.WorkDir() / "functions/fn");
    std::filesystem::create_directories(s_.WorkDir() / "apis");
    ASSERT_THAT(daemon_->Docker(bg, {"save", "-o", runtime, *fn}), IsOk());

    // Doubled braces come out single, giving {name: acme-demofn}. The templates below insert it as
    // an argument, so these braces need no further doubling.
    std::string ref = fmt::format("{{name: {}}}", kFn);
    // The input tells the test function what to do: write a log line, return a ConfigMap and
    // report a result. One run thus covers logs, resources and the results shown by -f.
    s_.WriteFile("work/operations/rotate/operation.yaml",
                 Operation(fmt::format(R"(kind: Operation
metadata:
  name: rotate
spec:
  mode: Pipeline
  pipeline:
  - step: apply
    functionRef: {}
    input:
      log: rotating
      resources: {{cm: {{apiVersion: v1, kind: ConfigMap, metadata: {{name: rotated}}}}}}
      results: [{{severity: Normal, reason: Done, message: rotated one key}}]
)",
                                       ref)));
    s_.WriteFile("work/operations/nightly/operation.yaml",
                 Operation(fmt::format(R"(kind: CronOperation
metadata:
  name: nightly
spec:
  schedule: "0 3 * * *"
  operationTemplate:
    metadata:
      labels: {{team: storage}}
    spec:
      mode: Pipeline
      pipeline:
      - step: apply
        functionRef: {}
        input: {{resources: {{cm: {{apiVersion: v1, kind: ConfigMap, metadata: {{name: nightly}}}}}}}}
)",
                                       ref)));
    // The step requires two resources that come by different routes: settings from the
    // watched-resource file, token from the required-resources folder. If either flag were
    // ignored, its resource would be missing.
    s_.WriteFile("work/operations/on-change/operation.yaml",
                 Operation(fmt::format(R"(kind: WatchOperation
metadata:
  name: on-change
spec:
  watch: {{apiVersion: v1, kind: ConfigMap}}
  operationTemplate:
    spec:
      mode: Pipeline
      pipeline:
      - step: look
        functionRef: {}
        input:
          require:
            watched: {{apiVersion: v1, kind: ConfigMap, matchName: settings}}
            extra: {{apiVersion: v1, kind: Secret, matchName: token}}
)",
                                       ref)));
    // {0} puts the one argument in both steps. The first step logs before the second fails, so
    // there is output to print ahead of the error.
    s_.WriteFile("work/operations/broken/operation.yaml",
                 Operation(fmt::format(R"(kind: Operation
metadata:
  name: broken
spec:
  pipeline:
  - step: talk
    functionRef: {0}
    input: {{log: said something}}
  - step: refuse
    functionRef: {0}
    input: {{fail: not today}}
)",
                                       ref)));
    // Sleeps for 60 seconds, longer than both the 25s timeout and the 55s limit of the test that
    // uses it.
    s_.WriteFile("work/operations/slow/operation.yaml",
                 Operation(fmt::format("kind: Operation\nmetadata: {{name: slow}}\nspec:\n  pipeline:\n"
                                       "  - step: wait\n    functionRef: {}\n    input: {{sleep: 60}}\n",
                                       ref)));
    s_.WriteFile("work/examples/watched.yaml",
                 "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: settings, namespace: default}\n");
    s_.WriteFile("work/examples/required/token.yaml",
                 "apiVersion: v1\nkind: Secret\nmetadata: {name: token, namespace: default}\n");
    // Two documents in one file, to break the rule of exactly one watched resource.
    s_.WriteFile("work/examples/two.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a}\n---\n"
                                           "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: b}\n");
    s_.WriteFile("work/examples/env.json", R"({"region": "eu-west-1"})");
    // Written beside the work folder, not in it. As the file exists, "../outside.yaml" gets
    // through the parser and fails at the project folder check instead.
    s_.WriteFile("outside.yaml", Operation("kind: Operation\nmetadata: {name: outside}\n"));
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp failed or skipped, and then there may be no daemon
    // to ask.
    if (daemon_ == nullptr) return;
    // Nothing of a render is left: no container, no render network.
    EXPECT_THAT(daemon_->Docker(bg, {"ps", "-a", "-q"}), IsOkAndHolds(IsEmpty()));
    EXPECT_THAT(daemon_->Docker(bg, {"network", "ls", "-q", "--filter", "name=crossplane-render-"}),
                IsOkAndHolds(IsEmpty()));
  }

  // The three minutes stop a hung command. They must leave room for the image build as well as the
  // render's own limit, which is one minute by default.
  cmdtest::RunResult Render(std::vector<std::string> args) const {
    std::vector<std::string> all = {"operation", "render"};
    all.insert(all.end(), args.begin(), args.end());
    return s_.Run({.args = all, .timeout = std::chrono::minutes(3)});
  }

  dockerd::Daemon* daemon_ = nullptr;
  std::string renderer_image_;
  cmdtest::Sandbox s_;
};

// Each kind is compared with a golden file, so a change in the rendered text has to be made in
// testdata as well.
TEST_F(OperationRenderCmdTest, RendersEveryOperationKind) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string golden;
  };
  std::string image = "--crossplane-image=" + renderer_image_;
  // In --context-values a semicolon parts the entries, because the JSON values contain commas: the
  // string here gives extra and more. The context file adds a third key.
  const std::vector<Case> cases = {
      {"an Operation with its results", {"operations/rotate/operation.yaml", image, "-f"},
       "testdata/operation.yaml"},
      {"a CronOperation renders as the Operation it creates", {"operations/nightly/operation.yaml", image},
       "testdata/cron-operation.yaml"},
      {"a WatchOperation with its watched resource, required resources and context",
       {"operations/on-change/operation.yaml", image, "-w", "examples/watched.yaml", "-r", "examples/required",
        "--context-files", "apiextensions.crossplane.io/environment=examples/env.json", "--context-values",
        "extra={\"a\": 1, \"b\": 2};more=[1,2]", "-o", "-c"},
       "testdata/watch-operation.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without --quiet the spinner lines would go to stderr and break the check that it is empty.
    std::vector<std::string> args = {"--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Render(args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.stderr_text, "");
    golden::ExpectGolden(c.golden, r.stdout_text);
  }
}

// Uses the same golden file as the container run: where the renderer and the function run must not
// change the output.
TEST_F(OperationRenderCmdTest, LocalRendererAndADevelopmentFunction) {
  auto fn = render_test::StartTestFunction(bg);
  ASSERT_THAT(fn, IsOk());
  // The two annotations share one flag, parted by a comma. The second gives the address of the
  // function started above, which the render calls instead of starting a container. --quiet is
  // left out so that the progress lines can be checked.
  auto r = Render({"operations/rotate/operation.yaml", "--crossplane-binary", render_test::StandinRendererProgram(),
                   "--function-annotations",
                   "render.crossplane.io/runtime=Development,render.crossplane.io/runtime-development-target=" +
                       fn->target,
                   "-f", "--function-logs"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The stream alone on standard output; the build's and the render's
  // spinner lines on standard error, and no container logs of a function
  // the user runs.
  golden::ExpectGolden("testdata/operation.yaml", r.stdout_text);
  // Checks just the end, since lines from the build come before it.
  EXPECT_TRUE(r.stderr_text.ends_with("Rendering...\n\u2713 Rendering\n")) << r.stderr_text;
  // "---" would mean either a function log heading or a YAML document separator on the wrong
  // stream.
  EXPECT_EQ(r.stderr_text.find("---"), std::string::npos) << r.stderr_text;
}

TEST_F(OperationRenderCmdTest, Failures) {
  std::string image = "--crossplane-image=" + renderer_image_;
  // Exit code 80 is expected where the command line itself is refused, 1 where a hook or the
  // render fails.
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string stderr_text;  // exact, or the start of it with "..."
    int exit_code = 1;
    // When set, the run must have ended sooner.
    std::chrono::seconds within{0};
  };
  // The missing operation file is reported with its absolute path by the parser, the missing
  // watched resource with its project-relative path by the render. Moving a check from one stage
  // to the other would change both message and exit code.
  const std::vector<Case> cases = {
      {"an operation outside the project folder",
       {"../outside.yaml", image},
       "qo: error: failed to make file path relative to project filesystem: \"" +
           (s_.Root() / "outside.yaml").string() + "\" is outside the project folder \"" + s_.WorkDir().string() +
           "\"\n"},
      {"a missing operation file is named", {"operations/absent.yaml", image},
       "qo: error: <operation>: " + (s_.WorkDir() / "operations" / "absent.yaml").string() +
           ": No such file or directory\n",
       80},
      {"a missing watched-resource file is named",
       {"operations/on-change/operation.yaml", image, "-w", "examples/absent.yaml"},
       "qo: error: unable to render operation: cannot load watched resource from \"examples/absent.yaml\": cannot "
       "load YAML stream from file: cannot open file: open examples/absent.yaml: no such file or directory\n"},
      {"the binary and an image together", {"operations/rotate/operation.yaml", image, "--crossplane-binary",
                                            render_test::StandinRendererProgram()},
       "qo: error: --crossplane-image and --crossplane-binary can't be used together\n", 80},
      {"a watched-resource file with two resources",
       {"operations/on-change/operation.yaml", image, "-w", "examples/two.yaml"},
       "qo: error: unable to render operation: --watched-resource must contain exactly one resource, got 2\n"},
      {"a renderer failure prints the function logs first",
       {"operations/broken/operation.yaml", image, "--function-logs"},
       "\n--- Function Logs ---\n\n=== Function: acme-demofn ===\nlistening on 0.0.0.0:9443\nsaid something\n\n--- End Function Logs ---\n"
       "qo: error: unable to render operation: cannot render operation: crossplane internal render in Docker "
       "returned error with output: ..."},
      // Long enough for the containers to start on a busy machine, so the
      // limit is reached while the step waits.
      {"--timeout ends a render whose function does not answer",
       {"operations/slow/operation.yaml", image, "--timeout", "25s"},
       "qo: error: unable to render operation: the render did not finish within --timeout 25s, waiting on step "
       "\"wait\" (function \"" + std::string(kFn) + "\" at ...", 1, std::chrono::seconds(55)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A steady clock, so an adjustment of the system time during the run can't distort the
    // measurement.
    auto started = std::chrono::steady_clock::now();
    auto r = Render(args);
    auto took = std::chrono::steady_clock::now() - started;
    // Zero means no limit. The 55 seconds of the slow case are below the function's 60-second
    // sleep, so passing shows that the timeout ended the run and not the function's answer. The
    // time includes the build and container start.
    if (c.within.count() > 0) {
      EXPECT_LT(took, c.within);
    }
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe();
    // A failed render must leave stdout empty, so a consumer never takes part of a stream for a
    // result.
    EXPECT_EQ(r.stdout_text, "");
    // The three dots are cut off and the rest must match from the start. This suits messages that
    // end in text that varies, such as an address: "at ..." is compared as far as "at ".
    if (c.stderr_text.ends_with("...")) {
      EXPECT_THAT(r.stderr_text, StartsWith(c.stderr_text.substr(0, c.stderr_text.size() - 3)));
    } else {
      EXPECT_EQ(r.stderr_text, c.stderr_text);
    }
  }
}

}  // namespace
}  // namespace qo::cmd::operation
