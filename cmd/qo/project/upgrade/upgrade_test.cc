#include <gtest/gtest.h>

#include <sys/stat.h>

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
  s.WriteFile("work/morvane.yaml", "not read");
  for (const char* flag : {"-f", "--project-file"}) {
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
    if (!c.content.empty()) s.WriteFile("work/morvane.yaml", c.content);
    auto r = s.Run({"project", "upgrade"});
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.Describe();
    EXPECT_EQ(r.stdout_text, "") << c.name;
    EXPECT_EQ(r.stderr_text, c.want_stderr) << c.name;
    if (!c.content.empty()) {
      EXPECT_EQ(s.ReadFile("work/morvane.yaml"), c.content) << c.name;
    }
  }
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

  r = s.Run({"--help"});
  EXPECT_NE(r.stdout_text.find("Develop with Crossplane"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("Manage Morvane development projects."), std::string::npos) << r.stdout_text;
}

}  // namespace
}  // namespace qo
