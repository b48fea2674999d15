// What a new user meets between an empty folder and a tested project: the
// errors of the commands they try first, through the built program, each
// naming the way on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/cmdtest/cmdtest.h"
#include "testing/projecttest/projecttest.h"

namespace qo::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kProject = projecttest::ProjectFile({.repository = "xpkg.example.com/acme/demo"});

TEST(GettingStartedTest, NoProfileNamesTheWayToOne) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"ctx", {"ctx", "some-org"}},
      {"project simulate", {"project", "simulate", "src", "--tag", "v1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cmdtest::Sandbox s;
    s.WriteFile("work/morvane.yaml", kProject);
    auto r = s.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_THAT(r.stderr_text, HasSubstr("there is no profile yet: log in with \"qo login\" or create one with \"qo "
                                         "profile create\""));
    EXPECT_THAT(r.stderr_text, Not(HasSubstr("unknown profile type")));
  }
}

}  // namespace
}  // namespace qo::cmd
