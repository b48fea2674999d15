/*
 * Runs `qo project move` in a sandbox and judges it by what git reports afterwards. Each test
 * builds a Project, which copies the demo fixture and commits it, may alter that copy, runs Move,
 * and then compares the exit status, the output or the git state with literal expectations. The
 * commit is the baseline: the tests that alter tracked files before a diff stage and commit that
 * change first, so that the diff holds the move's edits alone. The expected text therefore depends
 * on the fixture's exact lines.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/cmdtest/cmdtest.h"
#include "testing/gitserver/gitserver.h"
#include "testing/matchers/matchers.h"

namespace qo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The environment variable wins over the path compiled in, so a built test can be run against a
// source tree in another place.
std::filesystem::path FixtureDir() {
  const char* src = std::getenv("QO_TEST_SRCDIR");
  return std::filesystem::path(src != nullptr ? src : QO_TEST_SRCDIR_PATH) / "testdata" / "demo";
}

// A sandbox whose work folder is a copy of the demo project, committed to
// a git repository so that the test can ask git what a run changed.
struct Project {
  cmdtest::Sandbox sandbox;
  std::unique_ptr<gitserver::Repos> repos;
  std::string dir;

  // A constructor cannot use the ASSERT macros, because they return a value-less failure from a
  // plain void function. Setup problems are recorded with EXPECT instead, and repos stays null
  // when no git harness could be made, which is why the tests check it before going on.
  Project() {
    dir = (sandbox.WorkDir() / "demo").string();
    std::filesystem::copy(FixtureDir(), dir, std::filesystem::copy_options::recursive);
    auto r = gitserver::Repos::Make();
    EXPECT_THAT(r, IsOk());
    if (!r) return;
    repos = std::move(*r);
    EXPECT_THAT(Git({"init", "-q"}), IsOk());
    EXPECT_THAT(Git({"add", "-A"}), IsOk());
    EXPECT_THAT(Git({"commit", "-q", "-m", "fixture"}), IsOk());
  }

  // Fails with a message instead of dereferencing a null repos, so a broken setup shows up as a
  // failed expectation.
  Result<std::string> Git(std::vector<std::string> args) const {
    if (!repos) return Fail("no git harness");
    return repos->Git(dir, std::move(args));
  }

  // The lines a run removed and added, in diff order, without context.
  std::vector<std::string> ChangedLines() const {
    std::vector<std::string> out;
    // With -U0 git prints no context lines, which leaves headers and the changed lines themselves.
    auto diff = Git({"diff", "-U0", "--no-color"});
    EXPECT_THAT(diff, IsOk());
    if (!diff) return out;
    size_t at = 0;
    while (at < diff->size()) {
      size_t nl = diff->find('\n', at);
      // A last line without a newline runs to the end of the text; `at` then lies one past the
      // size and the loop ends.
      if (nl == std::string::npos) nl = diff->size();
      std::string line = diff->substr(at, nl - at);
      at = nl + 1;
      // File headers begin with three signs and are skipped, so "--- a/morvane.yaml" is dropped
      // while "-  repository: ..." is kept. Hunk headers begin with "@@" and match neither side.
      if ((line.starts_with("-") && !line.starts_with("---")) || (line.starts_with("+") && !line.starts_with("+++"))) {
        out.push_back(line);
      }
    }
    return out;
  }

  // Puts the subcommand in front of the arguments: {"neworg/demo"} runs as `project move
  // neworg/demo`. An empty run_dir means the project's own folder, where the default project file
  // name resolves.
  cmdtest::RunResult Move(std::vector<std::string> args, std::string run_dir = "") const {
    args.insert(args.begin(), {"project", "move"});
    return sandbox.Run({.args = std::move(args), .dir = run_dir.empty() ? dir : run_dir});
  }
};

TEST(ProjectMoveCmd, ChangesOnlyTheProjectFileAndThePipelineSteps) {
  Project p;
  ASSERT_NE(p.repos, nullptr);
  std::string comp = p.dir + "/apis/buckets/composition.yaml";
  // Git records only the executable bit of a file's mode, so a rewrite that lost 0640 would not
  // appear in the diff. The mode is set here and read back with stat after the move.
  ASSERT_EQ(chmod(comp.c_str(), 0640), 0);

  auto r = p.Move({"neworg/demo"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "");

  // The columns are lines added, lines deleted and path. Equal counts in each file mean lines were
  // replaced in place, and 1 + 1 + 3 gives the 5 insertions and 5 deletions expected next.
  EXPECT_THAT(p.Git({"diff", "--numstat"}), IsOkAndHolds("1\t1\tapis/buckets/composition.yaml\n"
                                                          "1\t1\tmorvane.yaml\n"
                                                          "3\t3\toperations/maintenance.yaml\n"));
  EXPECT_THAT(p.Git({"diff", "--stat"}), IsOkAndHolds(HasSubstr(" 3 files changed, 5 insertions(+), 5 deletions(-)\n")));
  // Nothing new beside the project's files (no temporary files left).
  EXPECT_THAT(p.Git({"status", "--porcelain", "--untracked-files=all"}),
              IsOkAndHolds(" M apis/buckets/composition.yaml\n M morvane.yaml\n M operations/maintenance.yaml\n"));
  // The pairs follow git's path order: the composition, the project file, then the operations. The
  // repository name demo stays the same, so just the organization changes in a reference, from
  // acme-demorender to neworg-demorender. The trailing comment, the flow-style step and the quoted
  // name check that the formatting around a value survives.
  EXPECT_THAT(p.ChangedLines(),
              ::testing::ElementsAre("-      name: acme-demorender", "+      name: neworg-demorender",
                                     "-  repository: xpkg.example.io/acme/demo # packages are pushed here",
                                     "+  repository: xpkg.morvane.io/neworg/demo # packages are pushed here",
                                     "-          name: acme-democompose-net", "+          name: neworg-democompose-net",
                                     "-      - {step: render, functionRef: {name: acme-demorender}}",
                                     "+      - {step: render, functionRef: {name: neworg-demorender}}",
                                     "-      name: \"acme-demorender\"", "+      name: \"neworg-demorender\""));
  struct stat st {};
  ASSERT_EQ(stat(comp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Moving back restores every byte.
  r = p.Move({"xpkg.example.io/acme/demo"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // An empty status means the files equal the commit again, comments and quoting included, and
  // that nothing untracked was left behind.
  EXPECT_THAT(p.Git({"status", "--porcelain", "--untracked-files=all"}), IsOkAndHolds(""));
}

TEST(ProjectMoveCmd, RepositoryForms) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string repository_line;
  };
  const std::vector<Case> cases = {
      {"organization and name go to the Morvane registry", {"neworg/demo"},
       "+  repository: xpkg.morvane.io/neworg/demo # packages are pushed here"},
      {"the registry endpoint of the context", {"neworg/demo", "--override-registry-endpoint", "http://localhost:5000"},
       "+  repository: localhost:5000/neworg/demo # packages are pushed here"},
      {"a first segment with a dot names the registry", {"registry.example.com/neworg/team/demo"},
       "+  repository: registry.example.com/neworg/team/demo # packages are pushed here"},
      {"a first segment with a port names the registry", {"reg:5000/neworg/demo"},
       "+  repository: reg:5000/neworg/demo # packages are pushed here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Project p;
    ASSERT_NE(p.repos, nullptr);
    auto r = p.Move(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    std::vector<std::string> lines = p.ChangedLines();
    // The move rewrites function references too, so the repository line is looked for among the
    // changed lines rather than expected alone.
    EXPECT_THAT(lines, ::testing::Contains(c.repository_line));
  }
}

// Starts the command one folder above the project with a relative -f path. The edits must still
// land in the project's folder, which shows that the files to rewrite are found from the project
// file and not from the working folder.
TEST(ProjectMoveCmd, ProjectFileInAnotherFolder) {
  Project p;
  ASSERT_NE(p.repos, nullptr);
  std::filesystem::rename(p.dir + "/morvane.yaml", p.dir + "/project.yaml");
  ASSERT_THAT(p.Git({"add", "-A"}), IsOk());
  ASSERT_THAT(p.Git({"commit", "-q", "-m", "rename"}), IsOk());
  auto r = p.Move({"neworg/demo", "-f", "demo/project.yaml"}, p.sandbox.WorkDir().string());
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_THAT(p.Git({"diff", "--numstat"}), IsOkAndHolds("1\t1\tapis/buckets/composition.yaml\n"
                                                          "3\t3\toperations/maintenance.yaml\n"
                                                          "1\t1\tproject.yaml\n"));
}

// Without a functions folder the project has no functions of its own: the
// move changes its repository and no pipeline step.
TEST(ProjectMoveCmd, AProjectWithoutFunctionsChangesOnlyItsRepository) {
  Project p;
  ASSERT_NE(p.repos, nullptr);
  // Removing the folder through git also stages the deletion, so it does not turn up in the diff
  // taken after the move.
  ASSERT_THAT(p.Git({"rm", "-q", "-r", "functions"}), IsOk());
  ASSERT_THAT(p.Git({"commit", "-q", "-m", "no functions"}), IsOk());
  auto r = p.Move({"neworg/demo"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_THAT(p.ChangedLines(),
              ::testing::ElementsAre("-  repository: xpkg.example.io/acme/demo # packages are pushed here",
                                     "+  repository: xpkg.morvane.io/neworg/demo # packages are pushed here"));
}

// The project file is read as by the other project commands: a misspelt
// key is named on standard error, a file with problems is refused with
// them.
TEST(ProjectMoveCmd, ProblemsOfTheProjectFileAreNamed) {
  struct Case {
    std::string label;
    std::string append;  // to the project file
    int want_status;
    std::string want_stderr;
  };
  // An unknown key only warns and the move goes ahead with status 0, while an empty architectures
  // list makes the load fail with status 1.
  const std::vector<Case> cases = {
      {"a misspelt key", "  ignroe: [\"*.md\"]\n", 0, "WARNING: unknown field \"spec.ignroe\" in morvane.yaml\n"},
      {"a problem", "  architectures: []\n", 1,
       "qo: error: failed to parse project file: invalid v2alpha1 project file: architectures must not be empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Project p;
    ASSERT_NE(p.repos, nullptr);
    std::string file = p.sandbox.ReadFile("work/demo/morvane.yaml").value_or("");
    // The added text is indented by two spaces and has to land inside `spec`, as the path
    // spec.ignroe in the warning shows. The fixture's project file must therefore end within that
    // mapping.
    p.sandbox.WriteFile("work/demo/morvane.yaml", file + c.append);
    auto r = p.Move({"neworg/demo"});
    EXPECT_EQ(r.exit_code, c.want_status) << r.Describe();
    EXPECT_EQ(r.stderr_text, c.want_stderr);
  }
}

TEST(ProjectMoveCmd, FailuresChangeNothing) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    // Optional preparation that runs after the fixture was committed, so whatever it does to
    // tracked files would count as a change; null skips it.
    std::function<void(const Project&)> setup;
    std::string stderr_prefix;
  };
  // The cases stop at different stages: the repository is refused in AfterApply, the absent file
  // when Run loads it, the folder name inside the move itself, and the empty flag in Validate.
  const std::vector<Case> cases = {
      {"a repository of one segment", {"demo"}, nullptr,
       "qo: error: failed to parse new repository: invalid repository format: \"demo\""},
      {"no project file", {"neworg/demo", "-f", "missing.yaml"}, nullptr,
       "qo: error: failed to parse project file: "},
      {"a function folder that cannot be part of a repository",
       {"neworg/demo"},
       [](const Project& p) { std::filesystem::create_directory(p.dir + "/functions/Upper"); },
       "qo: error: failed to parse old function repo: "},
      {"an empty project file flag", {"neworg/demo", "--project-file="}, nullptr,
       "qo: error: --project-file must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Project p;
    ASSERT_NE(p.repos, nullptr);
    if (c.setup) c.setup(p);
    auto r = p.Move(c.args);
    EXPECT_NE(r.exit_code, 0) << r.Describe();
    EXPECT_THAT(r.stderr_text, StartsWith(c.stderr_prefix));
    // Git does not track empty folders, so the functions/Upper folder made by one setup leaves the
    // status empty as well.
    EXPECT_THAT(p.Git({"status", "--porcelain"}), IsOkAndHolds(""));
  }
}

}  // namespace
}  // namespace qo
