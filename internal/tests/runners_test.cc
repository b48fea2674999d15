// The container runners (KCL, Python, Python project) against stand-in
// images of the language table's test and build images: each stand-in
// checks where it was started and what it was given, then prints the YAML
// lines that the test program carries after "# yaml: ".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/language/language.h"
#include "internal/schemas/runner/runner.h"
#include "internal/tests/test.h"
#include "lib/fs/fs.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"
#include "testing/schematools/schematools.h"

namespace qo::tests {
namespace {

// Fails with its arguments on stderr when the program asks for it.
constexpr const char* kFailOnRequest = "grep -q 'fail please' \"$src\" && { echo \"cannot run $src\" >&2; exit 1; }\n";

// Each check has its own exit status, and its message goes to standard error, so a failed run
// shows which expectation broke. `src` must be set before the shared failure lines, which search
// that file. The output goes to test.yaml in the working directory, as the KCL runner expects.
const std::string kKclScript = std::string(R"sh(#!/bin/sh
[ "$*" = "run -o test.yaml" ] || { echo "unexpected arguments: $*" >&2; exit 2; }
[ "$(pwd)" = /data/input ] || { echo "started in $(pwd)" >&2; exit 3; }
src=main.k
)sh") + kFailOnRequest + "sed -n 's/^# yaml: //p' main.k > test.yaml\n";

// Reads the program from inside the installed package, which proves the test folder was copied
// there, and writes to /test.yaml, the path the runner copies back.
const std::string kPythonScript = std::string(R"sh(#!/bin/sh
[ "$(pwd)" = / ] || { echo "started in $(pwd)" >&2; exit 3; }
src=/venv/test/lib/python3.11/site-packages/tavlinpyrunner/main.py
)sh") + kFailOnRequest + "sed -n 's/^# yaml: //p' \"$src\" > /test.yaml\n";

// Checks the whole-project copy through morvane.yaml at its root and the work directory through
// the path of the test folder. It prints the YAML instead of writing a file, because the runner's
// shell command redirects standard output to /test.yaml.
const std::string kHatchScript = std::string(R"sh(#!/bin/sh
[ "$*" = "run test" ] || { echo "unexpected arguments: $*" >&2; exit 2; }
[ "$(pwd)" = /project/tests/py-project ] || { echo "started in $(pwd)" >&2; exit 3; }
[ -f /project/morvane.yaml ] || { echo "the project was not copied in" >&2; exit 4; }
[ -d /root/.cache/pip ] || { echo "no pip cache" >&2; exit 5; }
src=test/__main__.py
)sh") + kFailOnRequest + "sed -n 's/^# yaml: //p' \"$src\"\n";

// Builds a program text whose marked lines become the YAML: "# yaml: items:" is printed as
// "items:", with any indentation after the marker kept. The last line has no marker and so never
// appears in the output. The test name identifies which program was run.
std::string Program(std::string_view test_name) {
  return "# yaml: items:\n# yaml: - apiVersion: meta.dev.morvane.io/v1alpha1\n# yaml:   kind: CompositionTest\n"
         "# yaml:   metadata: {name: " + std::string(test_name) + "}\nprint('not run here')\n";
}

class ContainerRunnerTest : public schematools::StandinTest {
 protected:
  void SetUp() override {
    schematools::StandinTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before pushing images.
    if (IsSkipped() || HasFatalFailure()) return;
    struct Standin {
      std::string_view language, image_type;
      std::vector<schematools::File> files;
    } standins[] = {
        {"kcl", language::kTestImage, {{"/bin/kcl", kKclScript, true}}},
        // The runner's package is installed in the image; the test program
        // is copied into it.
        {"python", language::kTestImage,
         {{"/venv/test/bin/tavlinpyrunner", kPythonScript, true},
          {"/venv/test/lib/python3.11/site-packages/tavlinpyrunner/__init__.py", "# the runner's package\n"}}},
        {"python-sdk", language::kBuildImage, {{"/build/bin/hatch", kHatchScript, true}}},
    };
    for (const auto& s : standins) {
      auto ref = language::Image(s.language, s.image_type);
      ASSERT_THAT(ref, IsOk());
      ASSERT_THAT(PushStandin(*ref, s.files), IsOk());
    }
    dir_.Put("morvane.yaml", "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata: {name: p}\n");
    // The files decide which runner is chosen: kcl.mod for KCL, pyproject.toml for the Python
    // project, and main.py alone for plain Python.
    dir_.Put("tests/kcl-test/kcl.mod", "[package]\nname = \"kcl-test\"\n");
    dir_.Put("tests/kcl-test/main.k", Program("from-kcl"));
    dir_.Put("tests/py-test/main.py", Program("from-python"));
    dir_.Put("tests/py-project/pyproject.toml", "[project]\nname = \"py-project\"\n");
    dir_.Put("tests/py-project/test/__main__.py", Program("from-python-project"));
  }

  // Runs the real builder over the project and reduces the result to test names, in build order.
  // Errors are passed on unchanged so that tests can compare their messages.
  Result<std::vector<std::string>> Build(const std::vector<std::string>& patterns) {
    project::v2alpha1::Project p;
    p.spec.emplace();
    p.spec->Default();
    auto proj_fs = fs::NewBasePathFs(fs::NewOsFs(), dir_.str());
    // Stacked on the project's file system, so a folder's disk path is found by going through both
    // base paths.
    auto tests_fs = fs::NewBasePathFs(proj_fs, "tests");
    auto builder = NewBuilder({BuildWithProjectFS(proj_fs),
                               BuildWithSchemaRunner(schemas::runner::NewRealSchemaRunner(
                                   {schemas::runner::WithImageConfig({ImageConfig()})}))});
    auto got = QO_TRY(builder->Build(ctx::Background(), tests_fs, patterns, p));
    std::vector<std::string> names;
    for (const auto& t : got) names.push_back(testapis::TestName(t));
    return names;
  }

  peer::TempDir dir_{"qo-test-containers"};
};

TEST_F(ContainerRunnerTest, EachLanguageRunsInItsImageAndLeavesTheFolderAlone) {
  struct Case {
    std::string folder, test;
  } cases[] = {
      {"kcl-test", "from-kcl"},
      {"py-test", "from-python"},
      {"py-project", "from-python-project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_THAT(Build({"tests/" + c.folder}), IsOkAndHolds(std::vector<std::string>{c.test}));
    // The programs did produce a test.yaml, but the builder runs them on an overlay, so the file
    // must not show up in the real folder.
    EXPECT_FALSE(std::filesystem::exists(dir_ / ("tests/" + c.folder + "/test.yaml")));
  }
  // The Python project runner gets its output back at the root of the project, so that place is
  // checked too.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "test.yaml"));
}

TEST_F(ContainerRunnerTest, AFailingProgramFailsTheBuildWithItsOutput) {
  struct Case {
    std::string folder, file, want;
  } cases[] = {
      {"kcl-test", "main.k",
       "failed to run test in \"/kcl-test\": failed to execute KCL manifest generation: container exited with "
       "non-zero status: 1, logs: cannot run main.k\n"},
      {"py-test", "main.py",
       "failed to run test in \"/py-test\": failed to execute Python manifest generation: container exited with "
       "non-zero status: 1, logs: cannot run /venv/test/lib/python3.11/site-packages/tavlinpyrunner/main.py\n"},
      {"py-project", "test/__main__.py",
       "failed to run test in \"/py-project\": failed to execute Python project test: container exited with "
       "non-zero status: 1, logs: cannot run test/__main__.py\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // Replaces the whole program with the line that the scripts search for. The script then prints
    // "cannot run" with its `src` and exits with 1, which is where the status and log text in
    // `want` come from.
    dir_.Put("tests/" + c.folder + "/" + c.file, "# fail please\n");
    auto got = Build({"tests/" + c.folder});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// An image without the runner's package cannot take the test program; the
// container made for the run is removed all the same (TearDown checks the
// engine has none).
TEST_F(ContainerRunnerTest, AnImageThatCannotTakeTheProgramLeavesNoContainer) {
  auto ref = language::Image("python", language::kTestImage);
  ASSERT_THAT(ref, IsOk());
  // Pushes to the same reference as SetUp, this time without __init__.py, so nothing in the image
  // creates the package directory that the program is to be copied into.
  ASSERT_THAT(PushStandin(*ref, {{"/venv/test/bin/tavlinpyrunner", kPythonScript, true}}), IsOk());
  auto got = Build({"tests/py-test"});
  ASSERT_FALSE(got);
  // Only the start is compared, since the rest of the message is the container engine's own
  // wording.
  EXPECT_TRUE(got.error().Message().starts_with(
      "failed to run test in \"/py-test\": failed to execute Python manifest generation: failed to copy files to "
      "container path /venv/test/lib/python3.11/site-packages/tavlinpyrunner: "))
      << got.error().Message();
}

}  // namespace
}  // namespace qo::tests
