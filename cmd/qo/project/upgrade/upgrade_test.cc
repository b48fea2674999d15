/*
 * Runs the built program's project upgrade command in a sandbox and compares its output, exit code
 * and the resulting files. Most tests write the v1alpha1 text kV1 as the project file and expect
 * exactly kV2 afterwards. The others check that refused files stay as they were, that links and
 * permissions survive, and that a killed run never leaves a torn file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "testing/cmdtest/cmdtest.h"

namespace qo {
namespace {

const char kV1[] =
    "apiVersion: meta.dev.morvane.io/v1alpha1\n"
    "kind: Project\n"
    "metadata:\n"
    "  name: getting-started\n"
    "spec:\n"
    "  repository: xpkg.example.com/acme/getting-started\n"
    "  dependsOn:\n"
    "  - provider: xpkg.example.com/acme/provider-nop\n"
    "    version: \">=v0.2.1\"\n";

// Besides the version, the rewrite changes the layout: dependsOn now comes before repository, and
// the version constraint is in single quotes. The tests compare the bytes, so a change in how YAML
// is written shows up here.
const char kV2[] =
    "apiVersion: meta.dev.morvane.io/v2alpha1\n"
    "kind: Project\n"
    "metadata:\n"
    "  name: getting-started\n"
    "spec:\n"
    "  dependsOn:\n"
    "  - provider: xpkg.example.com/acme/provider-nop\n"
    "    version: '>=v0.2.1'\n"
    "  repository: xpkg.example.com/acme/getting-started\n";

TEST(ProjectUpgradeTest, UpgradesThenSaysItIsCurrent) {
  cmdtest::Sandbox s;
  auto path = s.WriteFile("work/morvane.yaml", kV1);
  // A mode that a newly created file would not normally get, so the check below fails if the
  // rewrite does not carry the old permissions over.
  chmod(path.c_str(), 0640);

  auto r = s.Run({"project", "upgrade"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text,
            "Current project version: meta.dev.morvane.io/v1alpha1\n"
            "Upgrading project from v1alpha1 to v2alpha1...\n"
            "SUCCESS: Successfully upgraded project to v2alpha1!\n"
            "INFO: Project is now compatible with Crossplane v2.0.0+\n");
  EXPECT_EQ(s.ReadFile("work/morvane.yaml"), kV2);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The second run meets the file the first one wrote, and must report it as current and leave its
  // bytes alone.
  r = s.Run({"project", "upgrade"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text,
            "Current project version: meta.dev.morvane.io/v2alpha1\n"
            "INFO: Project is already at the latest version\n");
  EXPECT_EQ(s.ReadFile("work/morvane.yaml"), kV2);
}

TEST(ProjectUpgradeTest, OtherFileByFlag) {
  cmdtest::Sandbox s;
  s.WriteFile("work/custom-project.yaml", kV1);
  // This text is no project file, so the command would fail if it read the default path in spite
  // of the flag.
  s.WriteFile("work/morvane.yaml", "not read");
  for (const char* flag : {"-f", "--project-file"}) {
    // Written anew for each spelling of the flag, because the previous pass has already turned the
    // file into v2alpha1.
    s.WriteFile("work/custom-project.yaml", kV1);
    auto r = s.Run({"project", "upgrade", flag, "custom-project.yaml"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(s.ReadFile("work/custom-project.yaml"), kV2) << flag;
  }
  EXPECT_EQ(s.ReadFile("work/morvane.yaml"), "not read");
}

TEST(ProjectUpgradeTest, Failures) {
  struct Case {
    std::string name, content;  // empty content: no file
    std::string want_stderr;
  };
  const Case cases[] = {
      {"missing file", "",
       "qo: error: failed to parse project: failed to read project file \"morvane.yaml\": open morvane.yaml: no such "
       "file or directory\n"},
      {"invalid file",
       "apiVersion: meta.dev.morvane.io/v1alpha1\nkind: Project\nmetadata: {}\nspec:\n  architectures: []\n"
       "  functions:\n  - source: Directory\n    directory:\n      name: Fn\n",
       "qo: error: failed to parse project: invalid v1alpha1 project file: [name must not be empty, [repository must "
       "not be empty, architectures must not be empty, function 0: directory: name \"Fn\" is not a valid function "
       "name: a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and "
       "must start and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
       "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')]]\n"},
      {"unsupported version", "apiVersion: meta.dev.morvane.io/v9\nkind: Project\n",
       "qo: error: failed to parse project: unsupported project API version: meta.dev.morvane.io/v9\n"},
  };
  for (const auto& c : cases) {
    cmdtest::Sandbox s;
    // With no content the file is not created, which gives the missing file case.
    if (!c.content.empty()) s.WriteFile("work/morvane.yaml", c.content);
    auto r = s.Run({"project", "upgrade"});
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.Describe();
    // Parsing fails before the version is printed, so stdout stays empty.
    EXPECT_EQ(r.stdout_text, "") << c.name;
    EXPECT_EQ(r.stderr_text, c.want_stderr) << c.name;
    if (!c.content.empty()) {
      // A refused file must keep its content byte for byte.
      EXPECT_EQ(s.ReadFile("work/morvane.yaml"), c.content) << c.name;
    }
  }
}

TEST(ProjectUpgradeTest, SymlinkedFileStaysALinkAndItsTargetIsWritten) {
  cmdtest::Sandbox s;
  // The project file lives in another folder, as with a shared checkout.
  auto target = s.WriteFile("shared/project.yaml", kV1);
  chmod(target.c_str(), 0640);
  // A relative link is resolved from the folder that holds it, so this one leads from work to
  // shared/project.yaml.
  std::filesystem::create_symlink("../shared/project.yaml", s.WorkDir() / "morvane.yaml");

  auto r = s.Run({"project", "upgrade"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Renaming a new file over the link would replace it with a regular file and leave the target at
  // v1alpha1; this check and the next catch both.
  EXPECT_TRUE(std::filesystem::is_symlink(s.WorkDir() / "morvane.yaml"));
  EXPECT_EQ(s.ReadFile("shared/project.yaml"), kV2);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Both folders are listed, since a temporary file could be left beside the link or beside its
  // target.
  EXPECT_EQ(s.List("work"), std::vector<std::string>{"morvane.yaml"});
  EXPECT_EQ(s.List("shared"), std::vector<std::string>{"project.yaml"});
}

// The path in a message is the one the user typed: "./sub/../missing.yaml" is neither cleaned nor
// made absolute.
TEST(ProjectUpgradeTest, ErrorsNameThePathAsGiven) {
  cmdtest::Sandbox s;
  struct Case {
    std::vector<std::string> args;
    // The exit code is 80 when the flag's value is refused by Validate, and 1 when the command
    // itself fails.
    int status;
    std::string want_stderr;
  };
  const Case cases[] = {
      {{"-f", "/nonexistent/morvane.yaml"},
       1,
       "qo: error: failed to parse project: failed to read project file \"/nonexistent/morvane.yaml\": open "
       "/nonexistent/morvane.yaml: no such file or directory\n"},
      {{"-f", "./sub/../missing.yaml"},
       1,
       "qo: error: failed to parse project: failed to read project file \"./sub/../missing.yaml\": open "
       "./sub/../missing.yaml: no such file or directory\n"},
      {{"--project-file="}, 80, "qo: error: --project-file must not be empty\n"},
      {{"-f", ""}, 80, "qo: error: --project-file must not be empty\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"project", "upgrade"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = s.Run(args);
    EXPECT_EQ(r.exit_code, c.status) << r.Describe();
    EXPECT_EQ(r.stderr_text, c.want_stderr);
  }
}

TEST(ProjectUpgradeTest, RefusesWhatIsNotARegularFileOrTooLarge) {
  cmdtest::Sandbox s;
  // Nobody writes to this pipe, so a plain blocking open for reading would hang.
  ASSERT_EQ(mkfifo((s.WorkDir() / "fifo.yaml").c_str(), 0600), 0);
  // 4 << 20 is 4,194,304 bytes, exactly 4 MiB, so the newline and kV1 push the file over the
  // limit. The filler is one long YAML comment, which leaves the size as the reason for refusing
  // the file.
  s.WriteFile("work/big.yaml", std::string(4 << 20, '#') + "\n" + kV1);
  struct Case {
    std::string file, want;
  };
  const Case cases[] = {
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {"fifo.yaml", "read fifo.yaml: not a regular file"},
      {"big.yaml", "read big.yaml: larger than 4 MiB, the limit for a project file"},
      {".", "read .: is a directory"},
  };
  for (const auto& c : cases) {
    // /dev/zero never ends and the pipe never delivers, so the time limit turns a command that
    // tries to read them into a failure instead of a stuck test.
    auto r = s.Run({.args = {"project", "upgrade", "-f", c.file}, .timeout = std::chrono::seconds(20)});
    EXPECT_FALSE(r.timed_out) << c.file;
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.stderr_text,
              "qo: error: failed to parse project: failed to read project file \"" + c.file + "\": " + c.want + "\n");
  }
}

// Rewriting such a file as a single project would lose the ConfigMap. The refusal comes from the
// upgrade step, as the "failed to upgrade project" prefix shows, so the first parse has let the
// file through.
TEST(ProjectUpgradeTest, RefusesAFileOfSeveralDocuments) {
  cmdtest::Sandbox s;
  const std::string content = std::string(kV1) + "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: keep-me\n";
  s.WriteFile("work/morvane.yaml", content);
  auto r = s.Run({"project", "upgrade"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stderr_text,
            "qo: error: failed to upgrade project: failed to parse project: project file \"morvane.yaml\" holds 2 "
            "YAML documents; only a project file with one document can be rewritten\n");
  EXPECT_EQ(s.ReadFile("work/morvane.yaml"), content);
  EXPECT_EQ(s.List("work"), std::vector<std::string>{"morvane.yaml"});

  // Document markers around a single document are fine.
  s.WriteFile("work/morvane.yaml", "---\n" + std::string(kV1) + "---\n");
  r = s.Run({"project", "upgrade"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(s.ReadFile("work/morvane.yaml"), kV2);
}

TEST(ProjectUpgradeTest, WarnsOfTheKeysItDrops) {
  cmdtest::Sandbox s;
  // dependson differs from the known key only in case and still counts as unknown. Nested keys are
  // reported with their path, and the list is sorted, so extra comes first although it stands last
  // in the file.
  s.WriteFile("work/morvane.yaml", std::string(kV1) + "  dependson: []\n  repositroy: typo\nextra: 1\n");
  auto r = s.Run({"project", "upgrade"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text,
            "Current project version: meta.dev.morvane.io/v1alpha1\n"
            "Upgrading project from v1alpha1 to v2alpha1...\n"
            "WARNING: These keys are not part of the v1alpha1 project format and will be dropped: extra, "
            "spec.dependson, spec.repositroy\n"
            "SUCCESS: Successfully upgraded project to v2alpha1!\n"
            "INFO: Project is now compatible with Crossplane v2.0.0+\n");
  // The result equals that of a plain kV1, which shows that the three keys are gone and nothing
  // else changed.
  EXPECT_EQ(s.ReadFile("work/morvane.yaml"), kV2);
}

// Kills the command at random moments and checks that the project file is then either the complete
// old text or the complete new one. Each worker has its own sandbox, so the only state they share
// is the count of kills.
TEST(ProjectUpgradeTest, KilledAtAnyMomentLeavesAWholeFileAndNothingElse) {
  const char* env = std::getenv("QO_KILL_ROUNDS");
  // QO_KILL_ROUNDS sets the rounds per worker. Unset, zero, negative or non-numeric values give
  // 75, which makes 300 attempts over the four workers.
  const int rounds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 75;
  constexpr int kWorkers = 4;
  std::atomic<int> killed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // w is captured by value because the loop goes on changing it while the thread runs.
    workers.emplace_back([&, w] {
      cmdtest::Sandbox s;
      // Put back the v1alpha1 file in one step, as a user's editor would.
      auto reset = [&] {
        // The new file is prepared in the sandbox root, outside the work folder, and then renamed
        // over the project file, so the reset itself can never leave a partial file there.
        s.WriteFile("reset.yaml", kV1);
        std::filesystem::rename(s.Root() / "reset.yaml", s.WorkDir() / "morvane.yaml");
      };
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < 3; ++i) {
        reset();
        s.Run({"project", "upgrade"});
      }
      // The average of three undisturbed runs sets the scale for the kill times on this machine.
      auto run = (std::chrono::steady_clock::now() - t0) / 3;
      // Each worker has a fixed seed, 3 for worker 0 and 104732 for worker 1, so their delays
      // differ from each other but the generators start the same way every time.
      std::mt19937 rng(static_cast<unsigned>(w * 104729 + 3));
      // Delays reach 1.2 times the average: at 50 ms per run they lie between 0 and 60,000
      // microseconds. Kills can therefore land from startup to the very end, and some runs finish
      // first.
      std::uniform_int_distribution<int64_t> pick(
          0, std::chrono::duration_cast<std::chrono::microseconds>(run * 12 / 10).count());
      for (int i = 0; i < rounds; ++i) {
        reset();
        auto r = s.RunAndKill({.args = {"project", "upgrade"}}, std::chrono::microseconds(pick(rng)));
        if (r.signal == SIGKILL) killed++;
        // A run that beat the kill has to have succeeded. A failed assertion here returns from
        // this worker's function only; the other workers carry on and are still joined.
        ASSERT_TRUE(r.signal == SIGKILL || r.exit_code == 0) << r.Describe();
        // A missing file reads as empty text, which is neither kV1 nor kV2 and so fails the check
        // below.
        auto text = s.ReadFile("work/morvane.yaml").value_or("");
        ASSERT_TRUE(text == kV1 || text == kV2) << "torn after kill " << i << ": [" << text << "]";
      }
      // Killed runs may leave temporary files behind; one undisturbed upgrade has to succeed in
      // spite of them and leave just the project file.
      reset();
      auto r = s.Run({"project", "upgrade"});
      ASSERT_EQ(r.exit_code, 0) << r.Describe();
      EXPECT_EQ(s.ReadFile("work/morvane.yaml"), kV2);
      EXPECT_EQ(s.List("work"), std::vector<std::string>{"morvane.yaml"}) << "a later run cleans up";
    });
  }
  for (auto& t : workers) t.join();
  // If every run had finished before its kill, the checks above would have proved nothing about
  // interruption.
  EXPECT_GT(killed.load(), 0);
}

TEST(ProjectUpgradeTest, Help) {
  cmdtest::Sandbox s;
  auto r = s.Run({"project", "upgrade", "--help"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("Usage: qo project upgrade"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("-f, --project-file="), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("Path to project definition file."), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("`v1alpha1` → `v2alpha1`: Adds Crossplane v2 features."), std::string::npos)
      << r.stdout_text;

  // The top-level help must also describe the project commands.
  r = s.Run({"--help"});
  EXPECT_NE(r.stdout_text.find("Develop with Crossplane"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("Manage Morvane development projects."), std::string::npos) << r.stdout_text;
}

}  // namespace
}  // namespace qo
