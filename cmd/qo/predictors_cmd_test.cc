// Completion through the built program in a real bash: the registration
// printed by `qo completion` makes bash run qo with the line, and qo offers
// the stored profiles for --profile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testing/cmdtest/cmdtest.h"

namespace qo::cmd {
namespace {

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

TEST(PredictorsInBash, StoredProfilesCompleteTheProfileFlag) {
  if (access("/bin/bash", X_OK) != 0) {
    if (InCI()) FAIL() << "bash is required";
    GTEST_SKIP() << "bash not found";
  }
  // Bash calls the registered function with COMP_LINE and COMP_POINT set
  // and the program name, the current word and the previous word as
  // arguments; the function leaves the candidates in COMPREPLY.
  const std::string script =
      "set -e\n"
      "source <(\"$QO\" completion)\n"
      "ask() { COMP_LINE=$1 COMP_POINT=${#1}; _qo_complete qo \"$2\" \"$3\"; if (( ${#COMPREPLY[@]} )); then printf '%s\\n' \"${COMPREPLY[@]}\"; fi; }\n"
      "echo '-- all'; ask 'qo version --profile ' '' --profile\n"
      "echo '-- prefix'; ask 'qo version --profile st' st --profile\n";
  struct Case {
    std::string name;
    std::string config;  // empty: no configuration file
    std::string want;
  };
  const std::string profile = R"({"id":"me","profileType":"cloud","type":"user","organization":"acme"})";
  const std::vector<Case> cases = {
      {"stored profiles",
       R"({"morvane":{"default":"dev","profiles":{"dev":)" + profile + R"(,"staging":)" + profile +
           R"(,"prod":)" + profile + "}}}",
       "-- all\ndev\nprod\nstaging\n-- prefix\nstaging\n"},
      {"no stored profiles", "", "-- all\n-- prefix\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cmdtest::Sandbox s;
    if (!c.config.empty()) s.WriteFile("home/.qo/config.json", c.config);
    auto r = s.Run({.args = {"--norc", "--noprofile", "-c", script},
                    .env = {{"QO", cmdtest::QoBinary()}, {"SHELL", "/bin/bash"}},
                    .program = "/bin/bash"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.stdout_text, c.want);
    EXPECT_EQ(r.stderr_text, "");
  }
}

}  // namespace
}  // namespace qo::cmd
