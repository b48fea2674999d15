// qo group through the built program against a Space served by fakekube.
#include <gtest/gtest.h>

#include "cmd/qo/group/group.h"
#include "lib/json/json.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakekube/sandbox.h"
#include "testing/fakekube/space.h"

namespace qo::cmd::group {
namespace {

const fakekube::GVR kNamespaces{"", "v1", "namespaces"};

TEST(ParseBoolTest, GoForms) {
  // The fallback is the opposite of the expected value, so a form that fails to parse fails the
  // test instead of passing by accident.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t).value_or(false), true) << t;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f).value_or(true), false) << f;
  auto bad = ParseBool("yes");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

// Runs the program against a fake Space whose namespaces cover the label combinations: "team" is
// an ordinary group with a control plane, "locked" is protected, "odd" has a protection value that
// does not parse, "unmarked" has the group label set to "false", and "plain" has no labels.
class GroupCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Start());
    ASSERT_TRUE(space_.AddGroup("team"));
    ASSERT_TRUE(space_.AddControlPlane("team", "ctp1"));
    ASSERT_TRUE(space_.Hub().Seed(R"(
apiVersion: v1
kind: Namespace
metadata:
  name: locked
  labels: {spaces.morvane.io/group: "true", spaces.morvane.io/group-deletion-protection: "True"}
---
apiVersion: v1
kind: Namespace
metadata:
  name: odd
  labels: {spaces.morvane.io/group: "true", spaces.morvane.io/group-deletion-protection: "yes"}
---
apiVersion: v1
kind: Namespace
metadata:
  name: unmarked
  labels: {spaces.morvane.io/group: "false"}
---
apiVersion: v1
kind: Namespace
metadata: {name: plain}
)"));
    // Sets up the profile only; each test then picks its own context with EnterSpace.
    fakekube::UseSpaceProfile(sb_, space_, {});
  }

  // Asks the fake hub directly, so the check does not depend on the commands under test.
  bool Exists(const std::string& name) const { return space_.Hub().Get(kNamespaces, "", name).has_value(); }

  fakekube::FakeSpace space_{{.token = "space-token"}};
  cmdtest::Sandbox sb_;
};

TEST_F(GroupCmdTest, Commands) {
  // The empty path selects the Space itself, not a group or control plane in it.
  fakekube::EnterSpace(sb_, "");
  auto r = sb_.Run({"group", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // "unmarked" and "plain" are missing because the selector wants the value "true". The label
  // "True" of "locked" is normalised to "true", and the "yes" of "odd" shows as "false".
  EXPECT_EQ(r.stdout_text,
            "+--------+-----------+\n"
            "| NAME   | PROTECTED |\n"
            "+--------+-----------+\n"
            "| locked | true      |\n"
            "| odd    | false     |\n"
            "| team   | false     |\n"
            "+--------+-----------+\n");

  // The cases share one Space and run in order: "fresh" must exist before the second create fails
  // and before the last case deletes it, and "locked" must survive the plain delete before --force
  // removes it.
  struct Case {
    std::string label;
    std::vector<std::string> args;
    int exit_code;
    std::string stdout_text, stderr_text;
  } cases[] = {
      {"create", {"group", "create", "fresh"}, 0, "fresh created\n", ""},
      {"create again", {"group", "create", "fresh"}, 1, "", "qo: error: namespaces \"fresh\" already exists\n"},
      {"get", {"group", "get", "locked"}, 0,
       "+--------+-----------+\n| NAME   | PROTECTED |\n+--------+-----------+\n| locked | true      |\n"
       "+--------+-----------+\n",
       ""},
      {"get a group labelled false", {"group", "get", "unmarked", "--format", "json"}, 0, "", ""},
      {"get a plain namespace", {"group", "get", "plain"}, 1, "", "qo: error: namespace \"plain\" is not a group\n"},
      {"get a missing one", {"group", "get", "nope"}, 1, "", "qo: error: namespaces \"nope\" not found\n"},
      {"delete protected", {"group", "delete", "locked"}, 1, "",
       "qo: error: deletion protection is enabled on the specified group; use '--force' to delete anyway\n"},
      {"delete with a label that does not parse", {"group", "delete", "odd"}, 1, "",
       "qo: error: strconv.ParseBool: parsing \"yes\": invalid syntax\n"},
      {"--force does not reach plain namespaces", {"group", "delete", "plain", "--force"}, 1, "",
       "qo: error: namespace \"plain\" is not a group\n"},
      {"delete protected with --force", {"group", "delete", "locked", "--force"}, 0, "locked deleted\n", ""},
      {"delete", {"group", "delete", "fresh"}, 0, "fresh deleted\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    r = sb_.Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe();
    // A successful case with no expected output skips the comparison, as the JSON get does; a
    // failing case must print nothing to stdout.
    if (!c.stdout_text.empty() || c.exit_code != 0) {
      EXPECT_EQ(r.stdout_text, c.stdout_text);
    }
    EXPECT_EQ(r.stderr_text, c.stderr_text);
  }
  // Only the two successful deletes took effect; the refused ones left their namespaces in place.
  EXPECT_FALSE(Exists("locked"));
  EXPECT_FALSE(Exists("fresh"));
  EXPECT_TRUE(Exists("plain"));
  EXPECT_TRUE(Exists("odd"));
  auto stored = space_.Hub().Get(kNamespaces, "", "unmarked");
  ASSERT_TRUE(stored);

  // An empty result prints the headers alone, and an empty list as JSON.
  for (const auto& name : {"odd", "team"}) {
    // "locked" is already deleted and "unmarked" never matched, so changing these two labels from
    // "true" to "no" leaves no namespace for the selector.
    ASSERT_TRUE(space_.Hub().Mutate(kNamespaces, "", name, [](json::Value& o) {
      o["metadata"]["labels"]["spaces.morvane.io/group"] = "no";
    }));
  }
  r = sb_.Run({"group", "list"});
  EXPECT_EQ(r.stdout_text, "+------+-----------+\n| NAME | PROTECTED |\n+------+-----------+\n+------+-----------+\n")
      << r.Describe();
  r = sb_.Run({"group", "list", "--format", "json"});
  EXPECT_EQ(r.stdout_text, "[]\n") << r.Describe();
}

TEST_F(GroupCmdTest, Contexts) {
  // Enters the control plane "ctp1" of the group "team", a level too deep for the group commands.
  fakekube::EnterSpace(sb_, "team/ctp1");
  auto r = sb_.Run({"group", "list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text,
            "qo: error: cannot view groups from inside a control plane context. Use 'qo ctx ..' to go up to the group "
            "context\n");
  // AfterApply fails before the delete runs, so --force has no effect on the context check and
  // "team" stays.
  r = sb_.Run({"group", "delete", "team", "--force"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Exists("team"));

  // This sandbox has no Space profile and enters no context, so no Space scope is found.
  cmdtest::Sandbox empty;
  r = empty.Run({"group", "list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "qo: error: your kubeconfig must be pointing at a space context\n");
}

}  // namespace
}  // namespace qo::cmd::group
