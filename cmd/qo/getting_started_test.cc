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

// Project file for the tests in which the project only has to exist; the build test makes its own
// because it also sets the languages.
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
    // Each case gets a fresh sandbox, so nothing one command leaves behind can change the outcome
    // of the next. No profile is set up in it, which is the condition under test.
    cmdtest::Sandbox s;
    s.WriteFile("work/morvane.yaml", kProject);
    auto r = s.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_THAT(r.stderr_text, HasSubstr("there is no profile yet: log in with \"qo login\" or create one with \"qo "
                                         "profile create\""));
    // The error has to name the missing profile itself; a complaint about an unknown type would
    // leave a new user without a next step.
    EXPECT_THAT(r.stderr_text, Not(HasSubstr("unknown profile type")));
  }
}

TEST(GettingStartedTest, ABuildWithoutAPIsNamesTheProjectAndItsFolder) {
  cmdtest::Sandbox s;
  // With JSON as the only language the build needs no Docker engine, so the missing "apis" folder
  // is what it fails on.
  s.WriteFile("work/morvane.yaml", projecttest::ProjectFile({.repository = "xpkg.example.com/acme/demo",
                                                             .languages = "[json]"}));
  auto r = s.Run({"project", "build"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // The text ends in ": " because the underlying cause follows; a substring match leaves the
  // wording of that cause open.
  EXPECT_THAT(r.stderr_text, HasSubstr("qo: error: project \"demo\" has no APIs folder \"apis\" (spec.paths.apis): "
                                       "make it and put the project's XRDs and compositions there, with \"qo xrd "
                                       "generate\" for instance: "));
  // A build that fails here must not leave an output folder behind.
  EXPECT_FALSE(std::filesystem::exists(s.WorkDir() / "_output"));
}

// Tests need the models of the test kinds, in every language of the
// project; without Docker both test commands say how to do without.
TEST(GettingStartedTest, TestsWithoutDockerNameTheWayOut) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"generate", {"test", "generate", "first", "--language", "yaml"}},
      {"run", {"test", "run", "tests/*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cmdtest::Sandbox s;
    // The socket path lies inside the sandbox and nothing creates it, so connecting fails even on
    // a machine where Docker is running.
    s.SetEnv("DOCKER_HOST", "unix://" + (s.Root() / "no-docker.sock").string());
    s.WriteFile("work/morvane.yaml", kProject);
    s.WriteFile("work/tests/first/test.yaml",
                "apiVersion: meta.dev.morvane.io/v1alpha1\nkind: CompositionTest\nmetadata: {name: first}\n"
                "spec: {xrPath: examples/xr.yaml, compositionPath: apis/composition.yaml}\n");
    auto r = s.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_THAT(r.stderr_text,
                HasSubstr("qo: error: unable to generate meta apis schemas; the KCL and Python models are generated "
                          "in containers: start a Docker engine, or list in spec.schemas.languages of the project "
                          "file only the languages you use (Go and JSON models need no Docker): failed to connect to "
                          "Docker"));
  }
}

}  // namespace
}  // namespace qo::cmd
