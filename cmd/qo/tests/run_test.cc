// `qo test run` through the built binary: a project whose own function is
// the test function as a runtime archive, tests in several languages, the
// functions in a test Docker engine and the stand-in renderer's image; the
// KCL and Python toolchain images are stand-ins served by a test registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/language/language.h"
#include "internal/version/build.h"
#include "lib/json/parse.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/dockerd/dockerd.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"
#include "testing/render/render.h"
#include "testing/schematools/schematools.h"

namespace qo::cmd::testcmd {
namespace {

using ::testing::HasSubstr;

ctx::Ctx bg = ctx::Background();

std::string ProjectFile(const std::string& arch, const project::v2alpha1::ImageConfig& images) {
  return fmt::format(R"(apiVersion: meta.dev.morvane.io/v2alpha1
kind: Project
metadata:
  name: demo
spec:
  repository: xpkg.example.io/acme/demo
  architectures: [{}]
  schemas:
    languages: [json]
  functions:
  - source: Tarball
    tarball:
      name: fn
      pathPrefix: functions/fn/runtime
  imageConfig:
  - matchImages: [{{type: Prefix, prefix: {}}}]
    rewriteImage: {{prefix: {}}}
)",
                     arch, images.match_images.at(0).prefix, images.rewrite_image.prefix);
}

// The reference acme-demofn is the project's own function: repository acme/demo with the slash as
// a dash, then the function's name fn. The function composes what its input lists, so the region
// eu here is the actual value that the tests below compare with.
constexpr std::string_view kComposition = R"(apiVersion: apiextensions.crossplane.io/v1
kind: Composition
metadata:
  name: xthings.example.org
spec:
  compositeTypeRef: {apiVersion: example.org/v1, kind: XThing}
  mode: Pipeline
  pipeline:
  - step: own
    functionRef: {name: acme-demofn}
    input:
      log: composing
      resources:
        bucket: {apiVersion: s3.example.org/v1, kind: Bucket, metadata: {name: bucket}, spec: {region: eu}}
)";

// Its apiVersion and kind must match the composition's compositeTypeRef.
constexpr std::string_view kXR = R"(apiVersion: example.org/v1
kind: XThing
metadata: {name: thing, namespace: default}
spec: {size: 3}
)";

// Uses the same function as the composition. The ConfigMap has no data, which the failing
// operation test relies on.
constexpr std::string_view kOperation = R"(apiVersion: ops.crossplane.io/v1alpha1
kind: Operation
metadata: {name: rotate}
spec:
  mode: Pipeline
  pipeline:
  - step: apply
    functionRef: {name: acme-demofn}
    input:
      resources: {cm: {apiVersion: v1, kind: ConfigMap, metadata: {name: rotated}}}
)";

// The spec text is pasted below "spec:", so its lines need two spaces of indentation and a final
// newline. Without that newline, a following "---" would not start a line of its own.
std::string CompositionTest(const std::string& name, const std::string& spec) {
  return "apiVersion: meta.dev.morvane.io/v1alpha1\nkind: CompositionTest\nmetadata:\n  name: " + name +
         "\nspec:\n  compositionPath: apis/xthings/composition.yaml\n" + spec;
}

// Each test gets a sandbox with the demo project and four test folders: three composition tests
// that pass or fail in known ways, plus one operation test. The counts expected below depend on
// these folders, so adding one here changes them.
class TestRunTest : public schematools::StandinTest {
 protected:
  void SetUp() override {
    schematools::StandinTest::SetUp();
    // A skip or fatal failure in the base class doesn't stop this function by itself; without the
    // return, the lines below would go on to use a daemon that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    auto fn = render_test::TestFunctionImage(bg, *daemon_);
    ASSERT_THAT(fn, IsOk());
    auto renderer = render_test::StandinRendererImage(bg, *daemon_);
    ASSERT_THAT(renderer, IsOk());
    renderer_image_ = *renderer;
    // Points the binary at the same daemon that holds the images built above. Splitting at the
    // first '=' keeps later ones in the value: A=b=c sets A to b=c.
    for (const std::string& e : daemon_->Env()) {
      size_t eq = e.find('=');
      s_.SetEnv(e.substr(0, eq), e.substr(eq + 1));
    }
    std::string arch(version::Arch());
    // The project lists just this build's architecture, so a single runtime archive is enough.
    s_.WriteFile("work/morvane.yaml", ProjectFile(arch, ImageConfig()));
    std::filesystem::create_directories(s_.WorkDir() / "functions/fn");
    // The archive's name is the project file's pathPrefix plus a dash and the architecture, for
    // example functions/fn/runtime-amd64.tar.
    ASSERT_THAT(daemon_->Docker(bg, {"save", "-o", (s_.WorkDir() / ("functions/fn/runtime-" + arch + ".tar")).string(), *fn}),
                IsOk());
    s_.WriteFile("work/apis/xthings/composition.yaml", std::string(kComposition));
    s_.WriteFile("work/examples/xr.yaml", std::string(kXR));
    s_.WriteFile("work/operations/rotate.yaml", std::string(kOperation));

    // A passing YAML test with two documents, a template folder with an
    // inline XR and a failing expectation, a render failure, and an
    // operation test that the composition run leaves alone.
    s_.WriteFile("work/tests/a-yaml/test.yaml",
                 CompositionTest("bucket-composed", "  xrPath: examples/xr.yaml\n  timeoutSeconds: 60\n"
                                                    "  assertResources:\n"
                                                    "  - {apiVersion: s3.example.org/v1, kind: Bucket, metadata: {name: bucket}, spec: {region: eu}}\n"
                                                    "  - apiVersion: s3.example.org/v1\n    kind: Bucket\n    spec:\n"
                                                    "      (length(region)): 2\n") +
                     "---\n" + CompositionTest("no-expectations", "  xrPath: examples/xr.yaml\n"));
    // The name becomes wrong-region only if the template is evaluated, so the report proves that
    // the runner did its work. The expected region us differs from the composed eu.
    s_.WriteFile("work/tests/b-template/test.yaml.gotmpl",
                 "items:\n- " + Indent(CompositionTest("wrong-{{ \"region\" }}",
                                                       "  xr: {apiVersion: example.org/v1, kind: XThing, metadata: {name: inline}}\n"
                                                       "  assertResources:\n"
                                                       "  - {apiVersion: s3.example.org/v1, kind: Bucket, metadata: {name: bucket}, spec: {region: us}}\n")));
    // The missing XR file must count as one failed test and not end the whole run.
    s_.WriteFile("work/tests/c-broken/test.yaml",
                 "apiVersion: meta.dev.morvane.io/v1alpha1\nkind: CompositionTest\nmetadata: {name: missing-xr}\n"
                 "spec: {xrPath: examples/none.yaml, compositionPath: apis/xthings/composition.yaml}\n");
    s_.WriteFile("work/tests/d-operation/test.yaml",
                 "apiVersion: meta.dev.morvane.io/v1alpha1\nkind: OperationTest\nmetadata: {name: rotates}\n"
                 "spec:\n  operationPath: operations/rotate.yaml\n  assertResources:\n"
                 "  - {apiVersion: v1, kind: ConfigMap, metadata: {name: rotated}}\n");
  }

  // Fits a document under a "- " list item. The first line follows the dash and stays as it is,
  // the others move by two spaces, and a final newline gets no spaces after it: "a\nb\n" becomes
  // "a\n  b\n".
  static std::string Indent(const std::string& doc) {
    std::string out;
    for (size_t i = 0; i < doc.size(); ++i) {
      out += doc[i];
      if (doc[i] == '\n' && i + 1 < doc.size()) out += "  ";
    }
    return out;
  }

  // Runs `qo test run` with the renderer taken from the image that SetUp built. The timeout leaves
  // room for starting containers.
  cmdtest::RunResult Run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"test", "run"});
    args.push_back("--crossplane-image=" + renderer_image_);
    return s_.Run({.args = args, .timeout = std::chrono::minutes(5)});
  }

  // The stand-in renderer run as a program here, with every function served
  // by the process listening on `target`.
  cmdtest::RunResult RunLocal(std::vector<std::string> args, const std::string& target) const {
    args.insert(args.begin(), {"test", "run"});
    args.push_back("--crossplane-binary=" + render_test::StandinRendererProgram());
    // One flag carries two annotations, separated by a comma. The Development runtime makes the
    // renderer call the given target instead of starting a container for the function.
    args.push_back("--function-annotations=render.crossplane.io/runtime=Development,"
                   "render.crossplane.io/runtime-development-target=" + target);
    return s_.Run({.args = args, .timeout = std::chrono::minutes(5)});
  }

  cmdtest::Sandbox s_;
  std::string renderer_image_;
};

// The pattern finds four composition tests: two in a-yaml, one in b-template and one in c-broken.
// The last two fail, which gives 2 / 4, and the operation test isn't counted.
TEST_F(TestRunTest, ReportJSONAndArtifacts) {
  auto r = Run({"tests/*", "--function-logs"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // Progress and the artifact path are on stderr too, so the comparison starts at the last error
  // line and requires that nothing follows it.
  EXPECT_EQ(r.stderr_text.substr(r.stderr_text.rfind("qo: error:")), "qo: error: 2 / 4 tests failed\n") << r.Describe();
  const std::string& out = r.stdout_text;
  // Results come in the order of the folders and, inside a file, of its documents. A failed
  // resource is headed by its apiVersion, kind and name.
  EXPECT_TRUE(out.starts_with("PASS: bucket-composed\nPASS: no-expectations\nFAIL: wrong-region\n"
                              "-------------------------------\ns3.example.org/v1/Bucket/bucket\n"))
      << out;
  EXPECT_THAT(out, HasSubstr("* spec.region: Invalid value: \"eu\": Expected value: \"us\"\n"));
  // The minus side of the diff is what the test expects, the plus side what was rendered.
  EXPECT_THAT(out, HasSubstr("-  region: us\n+  region: eu\n"));
  EXPECT_THAT(out, HasSubstr("FAIL: missing-xr\n"));
  EXPECT_THAT(out, HasSubstr("\nTests Summary:\n------------------\nTotal Tests Executed: 4\nPassed tests:         2\n"
                             "Failed tests:         2\n"));
  // No colour when the output is not a terminal.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  // The artifacts of every test, below one time-stamped folder.
  std::filesystem::path base = s_.WorkDir() / "_output" / "composition_test";
  std::vector<std::filesystem::path> runs;
  for (const auto& e : std::filesystem::directory_iterator(base)) runs.push_back(e.path());
  // A single entry shows that all tests of the run share one time-stamped folder.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_THAT(r.stderr_text, HasSubstr("Test artifacts written to " + runs[0].string() + "\n"));
  EXPECT_TRUE(std::filesystem::exists(runs[0] / "bucket-composed" / "render.log"));
  EXPECT_TRUE(std::filesystem::exists(runs[0] / "bucket-composed" / "acme-demofn.log"));
  // A test that fails because its XR file is missing still leaves a render log.
  EXPECT_TRUE(std::filesystem::exists(runs[0] / "missing-xr" / "render.log"));
  // The project folder holds nothing a runner wrote.
  EXPECT_FALSE(std::filesystem::exists(s_.WorkDir() / "tests/b-template/test.yaml"));

  // Two folders with 2 + 1 tests make the three list entries. The last one, at index 2, is the
  // failing wrong-region.
  auto j = Run({"tests/a-yaml", "tests/b-template", "--format", "json"});
  EXPECT_EQ(j.exit_code, 1) << j.Describe();
  // Parsing the whole of stdout also proves that no progress or message text is mixed into it.
  auto parsed = json::Parse(j.stdout_text);
  ASSERT_TRUE(parsed) << j.stdout_text;
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0], json::Value({{"Name", "bucket-composed"}, {"Passed", true}, {"Detail", ""}}));
  EXPECT_EQ((*parsed)[2]["Passed"], false);
}

// On a 16-colour terminal the removed and added lines of a failure's diff
// are in the basic red and green, which such a terminal tells apart.
TEST_F(TestRunTest, DiffColoursOnASixteenColourTerminal) {
  // Calls the sandbox directly because it needs a terminal and its own TERM. The 200 columns keep
  // the lines from wrapping, so the colour codes stay next to their text.
  auto r = s_.Run({.args = {"test", "run", "tests/b-template", "--crossplane-image=" + renderer_image_},
                   .env = {{"TERM", "xterm"}},
                   .tty = true,
                   .columns = 200,
                   .timeout = std::chrono::minutes(5)});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // Code 31 is red for the expected side and 32 is green for the actual side, in the diff's header
  // lines as well.
  EXPECT_THAT(r.raw_tty, HasSubstr("\x1b[31m-  region: us\x1b[0m"));
  EXPECT_THAT(r.raw_tty, HasSubstr("\x1b[32m+  region: eu\x1b[0m"));
  EXPECT_THAT(r.raw_tty, HasSubstr("\x1b[31m--- expected"));
  EXPECT_THAT(r.raw_tty, HasSubstr("\x1b[32m+++ actual"));
}

TEST_F(TestRunTest, OperationTestsAndNothingFound) {
  // The pattern also matches the composition folders, among them the ones that fail. Exit status 0
  // shows that --operation leaves them out.
  auto r = Run({"tests/*", "--operation"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  // Compares the whole of stdout, so anything printed besides the report would fail the test.
  EXPECT_EQ(r.stdout_text, "PASS: rotates\n\nTests Summary:\n------------------\nTotal Tests Executed: 1\n"
                           "Passed tests:         1\nFailed tests:         0\n");

  auto none = Run({"tests/nothing*"});
  EXPECT_EQ(none.exit_code, 0) << none.Describe();
  // Checks both streams together, as the message counts here and not where it is printed.
  EXPECT_THAT(none.stderr_text + none.stdout_text, HasSubstr("No test files found"));

  auto e2e_logs = Run({"tests/*", "--e2e", "--function-logs"});
  EXPECT_EQ(e2e_logs.exit_code, 1);
  // The exact match shows that the flags are refused before any progress output starts.
  EXPECT_EQ(e2e_logs.stderr_text,
            "qo: error: --function-logs is not supported with --e2e; e2e tests don't render locally\n");
}

// Operation tests that pass and fail in one run: the report, the JSON
// form, the exit status and, with --function-logs, the artifacts below
// their own folder.
TEST_F(TestRunTest, PassingAndFailingOperationTests) {
  // The operation's ConfigMap is composed without data, so expecting data.rotated has to fail,
  // while d-operation, which asks for the same object by name, passes.
  s_.WriteFile("work/tests/e-operation/test.yaml",
               "apiVersion: meta.dev.morvane.io/v1alpha1\nkind: OperationTest\nmetadata: {name: rotates-with-data}\n"
               "spec:\n  operationPath: operations/rotate.yaml\n  assertResources:\n"
               "  - {apiVersion: v1, kind: ConfigMap, metadata: {name: rotated}, data: {rotated: 'yes'}}\n");
  auto r = Run({"tests/d-operation", "tests/e-operation", "--operation", "--function-logs"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stderr_text.substr(r.stderr_text.rfind("qo: error:")), "qo: error: 1 / 2 tests failed\n") << r.Describe();
  EXPECT_TRUE(r.stdout_text.starts_with("PASS: rotates\nFAIL: rotates-with-data\n")) << r.stdout_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("v1/ConfigMap/rotated\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("Total Tests Executed: 2\nPassed tests:         1\nFailed tests:         1\n"));
  std::vector<std::filesystem::path> runs;
  // Operation runs have a default base folder of their own beside composition_test.
  for (const auto& e : std::filesystem::directory_iterator(s_.WorkDir() / "_output" / "operation_test")) {
    runs.push_back(e.path());
  }
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(runs[0] / "rotates-with-data" / "render.log"));

  // The JSON form keeps the exit status 1, so a script can rely on the status without reading the
  // list.
  auto j = Run({"tests/d-operation", "tests/e-operation", "--operation", "--format", "json"});
  EXPECT_EQ(j.exit_code, 1) << j.Describe();
  auto parsed = json::Parse(j.stdout_text);
  ASSERT_TRUE(parsed) << j.stdout_text;
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0]["Passed"], true);
  EXPECT_EQ((*parsed)[1]["Name"], "rotates-with-data");
  EXPECT_EQ((*parsed)[1]["Passed"], false);
}

// The composition's function written with Crossplane's TypeScript SDK: it
// makes a ConfigMap named by its input, or returns a fatal result.
TEST_F(TestRunTest, AFunctionWrittenWithTheTypeScriptSdk) {
  QO_REQUIRE_SDK_FUNCTION(sdk);
  auto fn = render_test::StartSdkFunction(bg, sdk);
  ASSERT_THAT(fn, IsOk());
  // The reference stays acme-demofn even though the SDK function answers: RunLocal's annotations
  // send the call to its address.
  auto composition = [](const std::string& input) {
    return "apiVersion: apiextensions.crossplane.io/v1\nkind: Composition\nmetadata: {name: sdk}\nspec:\n"
           "  compositeTypeRef: {apiVersion: example.org/v1, kind: XThing}\n  mode: Pipeline\n  pipeline:\n"
           "  - step: sdk\n    functionRef: {name: acme-demofn}\n    input: " + input + "\n";
  };
  s_.WriteFile("work/apis/sdk/composition.yaml", composition("{name: from-sdk}"));
  // With the input field fatal, the function returns a fatal result carrying this text and
  // composes nothing to compare.
  s_.WriteFile("work/apis/sdk/fatal.yaml", composition("{fatal: no bucket today}"));
  // The three tests differ just in name, composition and expected data; the ConfigMap's name is
  // the same in each.
  auto sdk_test = [](const std::string& name, const std::string& path, const std::string& data) {
    return "apiVersion: meta.dev.morvane.io/v1alpha1\nkind: CompositionTest\nmetadata: {name: " + name +
           "}\nspec:\n  compositionPath: " + path + "\n  xrPath: examples/xr.yaml\n  assertResources:\n"
           "  - {apiVersion: v1, kind: ConfigMap, metadata: {name: from-sdk}, data: " + data + "}\n";
  };
  // The first test expects the data that the function sets, the second expects cpp where it sets
  // sdk, and the third uses the fatal composition. That leaves one pass and two failures.
  s_.WriteFile("work/tests/sdk/test.yaml", sdk_test("sdk-composed", "apis/sdk/composition.yaml", "{by: sdk}") +
                                               "---\n" +
                                               sdk_test("sdk-other-author", "apis/sdk/composition.yaml", "{by: cpp}") +
                                               "---\n" + sdk_test("sdk-fatal", "apis/sdk/fatal.yaml", "{by: sdk}"));

  auto r = RunLocal({"tests/sdk"}, fn->target);
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stderr_text.substr(r.stderr_text.rfind("qo: error:")), "qo: error: 2 / 3 tests failed\n")
      << r.Describe();
  const std::string& out = r.stdout_text;
  EXPECT_TRUE(out.starts_with("PASS: sdk-composed\nFAIL: sdk-other-author\n")) << out;
  EXPECT_THAT(out, HasSubstr("* data.by: Invalid value: \"sdk\": Expected value: \"cpp\"\n"));
  EXPECT_THAT(out, HasSubstr("FAIL: sdk-fatal\n"));
  // The function's own message has to reach the user in the report, not just the fact that the
  // test failed.
  EXPECT_THAT(out, HasSubstr("no bucket today"));
  EXPECT_THAT(out, HasSubstr("Total Tests Executed: 3\nPassed tests:         1\nFailed tests:         2\n"));
}

// Stand-ins for the KCL and Python toolchains that evaluate the literal
// scaffolds `qo test generate` writes: the test's kind and name and its flat
// spec of literals, turned into the YAML the real program prints.
const std::string kKclScaffoldRunner = R"sh(#!/bin/sh
[ "$*" = "run -o test.yaml" ] || { echo "unexpected arguments: $*" >&2; exit 2; }
kind=$(sed -n 's/^ *metav1alpha1\.\([A-Za-z]*\){$/\1/p' main.k)
[ -n "$kind" ] || { echo "no test in main.k" >&2; exit 1; }
{
  printf 'items:\n- apiVersion: meta.dev.morvane.io/v1alpha1\n  kind: %s\n' "$kind"
  sed -n 's/^ *metadata\.name = \(".*"\)$/  metadata: {name: \1}/p' main.k
  echo '  spec:'
  sed -n '/^ *spec = {$/,/^ *}$/s/^ *\([A-Za-z]*\) = \([^{]*\)$/    \1: \2/p' main.k | sed 's/: False$/: false/; s/: True$/: true/'
} > test.yaml
)sh";

const std::string kHatchScaffoldRunner = R"sh(#!/bin/sh
[ "$*" = "run test" ] || { echo "unexpected arguments: $*" >&2; exit 2; }
src=test/__main__.py
kind=$(sed -n 's/^ *kind="\([A-Za-z]*\)",$/\1/p' "$src")
[ -n "$kind" ] || { echo "no test in $src" >&2; exit 1; }
printf 'items:\n- apiVersion: meta.dev.morvane.io/v1alpha1\n  kind: %s\n' "$kind"
sed -n 's/^ *metadata=metav1\.ObjectMeta(name=\(".*"\)),$/  metadata: {name: \1}/p' "$src"
echo '  spec:'
sed -n '/^ *spec=.*Spec($/,/^ *),$/s/^ *\([A-Za-z]*\)=\(.*\),$/    \1: \2/p' "$src" | sed 's/: False$/: false/; s/: True$/: true/'
)sh";

// Every language whose test program runs here and each kind that renders
// locally: `qo test generate` writes the scaffold, `qo test run` finds it,
// builds it in its runner and runs it. The scaffold names no composition or
// operation, so its run fails naming the empty field. (Go scaffolds need their
// modules from a proxy; end-to-end tests need a control plane.)
TEST_F(TestRunTest, GeneratedScaffoldsAreFoundAndRun) {
  auto kcl = language::Image("kcl", language::kTestImage);
  auto python = language::Image("python-sdk", language::kBuildImage);
  ASSERT_THAT(kcl, IsOk());
  ASSERT_THAT(python, IsOk());
  // The entry's path has to be where the runner expects the tool, and true makes the script
  // executable.
  ASSERT_THAT(PushStandin(*kcl, {{"/bin/kcl", kKclScaffoldRunner, true}}), IsOk());
  ASSERT_THAT(PushStandin(*python, {{"/build/bin/hatch", kHatchScaffoldRunner, true}}), IsOk());
  // One row for each language and test kind. An empty name means that the scaffold gives its test
  // none, so the report line is "FAIL: " with nothing after it.
  struct Case {
    std::string language;
    bool operation;
    std::string name;  // the scaffold's test name
  } cases[] = {
      {"yaml", false, "basic-test"},
      {"yaml", true, "basic-operation-test"},
      {"go-templating", false, ""},
      {"go-templating", true, ""},
      {"kcl", false, ""},
      {"kcl", true, ""},
      {"python", false, ""},
      {"python", true, ""},
  };
  for (const auto& c : cases) {
    // Repeats the naming of `qo test generate`: for kcl the folders are test-kcl and
    // operationtest-kcl. The two kinds therefore don't overwrite each other in the shared sandbox.
    std::string folder = (c.operation ? "operationtest-" : "test-") + c.language;
    SCOPED_TRACE(folder);
    // The language serves as the test's name too, which keeps the folders of the cases apart.
    std::vector<std::string> generate = {"test", "generate", c.language, "--language", c.language};
    if (c.operation) generate.push_back("--operation");
    // Goes to the sandbox directly, since the Run helper would put "test run" in front and add the
    // renderer image.
    auto g = s_.Run(generate);
    ASSERT_EQ(g.exit_code, 0) << g.Describe();

    // Names just the new folder, so the tests from SetUp stay out and the count is 1 / 1.
    std::vector<std::string> run = {"tests/" + folder};
    if (c.operation) run.push_back("--operation");
    auto r = Run(run);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.stderr_text.substr(r.stderr_text.rfind("qo: error:")), "qo: error: 1 / 1 tests failed\n")
        << r.Describe();
    // The scaffold leaves the path field empty, and which field the error names depends on the
    // kind. Getting this far means the scaffold was found, built and read as the right kind.
    std::string detail = c.operation ? "\"operationPath\" is empty and no \"operation\" is given: name the file of "
                                           "the operation to render, relative to the project folder"
                                     : "\"xrPath\" is empty and no \"xr\" is given: name the file of the composite "
                                       "resource to render, relative to the project folder";
    // The full comparison also checks that the empty field is reported as the test's own failure,
    // in the normal report with its summary.
    EXPECT_EQ(r.stdout_text, "FAIL: " + c.name + "\n" + detail +
                                 "\n\nTests Summary:\n------------------\nTotal Tests Executed: 1\n"
                                 "Passed tests:         0\nFailed tests:         1\n");
  }
}

}  // namespace
}  // namespace qo::cmd::testcmd
