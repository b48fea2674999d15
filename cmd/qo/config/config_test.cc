#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/cmdtest/cmdtest.h"

namespace qo {
namespace {

constexpr std::string_view kFile = "home/.qo/config.json";

TEST(ConfigCmdTest, GetCreatesFolderAndFile) {
  cmdtest::Sandbox s;
  auto r = s.Run({"config", "get"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Configuration:\n");
  struct stat st {};
  ASSERT_EQ(stat((s.Home() / ".qo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((s.Home() / ".qo" / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s.ReadFile(kFile), "");
}

TEST(ConfigCmdTest, SetTwiceThenRemove) {
  cmdtest::Sandbox s;
  auto r = s.Run({"config", "set", "telemetry.disabled", "true"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Configuration updated: telemetry.disabled = true\n");
  const std::string written =
      "{\n  \"morvane\": {\n    \"default\": \"\",\n    \"configuration\": {\n"
      "      \"telemetry.disabled\": \"true\"\n    }\n  }\n}";
  EXPECT_EQ(s.ReadFile(kFile), written);

  // The second run does not write: a changed mode would be reset otherwise.
  chmod((s.Home() / ".qo" / "config.json").c_str(), 0640);
  struct stat before {};
  stat((s.Home() / ".qo" / "config.json").c_str(), &before);
  r = s.Run({"config", "set", "telemetry.disabled", "true"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Configuration already set: telemetry.disabled = true\n");
  struct stat after {};
  stat((s.Home() / ".qo" / "config.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  r = s.Run({"config", "get"});
  EXPECT_EQ(r.stdout_text, "Configuration:\n- telemetry.disabled = true\n");

  r = s.Run({"config", "set", "telemetry.disabled", ""});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Configuration updated: telemetry.disabled = \n");
  EXPECT_EQ(s.ReadFile(kFile), "{\n  \"morvane\": {\n    \"default\": \"\"\n  }\n}");
  // The file keeps its mode across the rewrite.
  stat((s.Home() / ".qo" / "config.json").c_str(), &after);
  EXPECT_EQ(after.st_mode & 0777, 0640u);
}

TEST(ConfigCmdTest, InternalKeysAreAccepted) {
  cmdtest::Sandbox s;
  auto r = s.Run({"config", "set", "telemetry.endpoint", "localhost:4317"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Configuration updated: telemetry.endpoint = localhost:4317\n");
}

TEST(ConfigCmdTest, UnknownKeyListsValidKeysAndFails) {
  cmdtest::Sandbox s;
  s.WriteFile(kFile, R"({"morvane":{"default":"x"}})");
  auto r = s.Run({"config", "set", "telemetry.bogus", "1"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stdout_text,
            "Invalid configuration key: telemetry.bogus\n"
            "Valid configuration keys:\n"
            "- telemetry.disabled: Set to true to disable telemetry.\n");
  EXPECT_EQ(r.stderr_text, "qo: error: invalid configuration key: telemetry.bogus\n");
  EXPECT_EQ(s.ReadFile(kFile), R"({"morvane":{"default":"x"}})");
}

TEST(ConfigCmdTest, BrokenFileIsNamedAndKept) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string content;
  };
  std::vector<Case> cases = {
      {"get, truncated", {"config", "get"}, R"({"morvane":{"default":"a","profi)"},
      {"set, not JSON", {"config", "set", "telemetry.disabled", "true"}, "telemetry.disabled=true\n"},
      {"set, wrong shape", {"config", "set", "telemetry.disabled", "true"}, R"({"morvane":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cmdtest::Sandbox s;
    auto path = s.WriteFile(kFile, c.content);
    auto r = s.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_THAT(r.stderr_text,
                testing::StartsWith("qo: error: failed to read config: invalid configuration file " + path.string() +
                                    ": "));
    EXPECT_EQ(s.ReadFile(kFile), c.content);
  }
}

TEST(ConfigCmdTest, NoHome) {
  cmdtest::Sandbox s;
  s.UnsetEnv("HOME");
  auto r = s.Run({"config", "get"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stderr_text, "qo: error: failed to initialize config: $HOME is not defined\n");
}

TEST(ConfigCmdTest, Help) {
  cmdtest::Sandbox s;
  auto r = s.Run({"--help"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_THAT(r.stdout_text, testing::HasSubstr("Manage global configuration settings."));
  r = s.Run({"config", "set", "--help"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_THAT(r.stdout_text, testing::HasSubstr("qo config set telemetry.disabled true"));
  r = s.Run({"config", "set", "telemetry.disabled"});
  EXPECT_EQ(r.exit_code, 80) << r.Describe();
}

}  // namespace
}  // namespace qo
