// qo controlplane create, delete, list and get through the built program,
// in contexts that `qo ctx` set inside a Space served by fakekube.
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakekube/sandbox.h"
#include "testing/fakekube/space.h"

namespace qo::cmd::controlplane {
namespace {

// Used to read and change stored objects directly in the fake, past the commands under test.
const fakekube::GVR kControlPlanes{"spaces.morvane.io", "v1beta1", "controlplanes"};

// The rows of a printed table (the header row first), cells trimmed.
std::vector<std::vector<std::string>> TableRows(const std::string& text) {
  // Turns "| team | c1 |  |" into {"team", "c1", ""}. A bar inside a cell's text would split it in
  // two, so this suits only tables whose cells hold none.
  std::vector<std::vector<std::string>> rows;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a newline still counts; `at` then passes the end and the loop stops.
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + at, nl - at);
    at = nl + 1;
    // Anything that does not begin with a bar, such as a message around the table, is not a row.
    if (!line.starts_with("|")) continue;
    std::vector<std::string> cells;
    // Starts just past the leading bar. Each cell ends at the next bar, and text after the last
    // bar is dropped.
    size_t from = 1;
    while (from < line.size()) {
      size_t bar = line.find('|', from);
      if (bar == std::string_view::npos) break;
      std::string_view cell = line.substr(from, bar - from);
      size_t b = cell.find_first_not_of(' '), e = cell.find_last_not_of(' ');
      // A cell of spaces only has no first non-space character and becomes empty. For " c1 " the
      // bounds are 1 and 2, which gives the two characters "c1".
      cells.emplace_back(b == std::string_view::npos ? "" : cell.substr(b, e - b + 1));
      from = bar + 1;
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

// Gives every test a Space with two groups, and one control plane in the group "other" to show
// what a context in "team" can and cannot reach.
class ControlPlaneCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Start());
    ASSERT_TRUE(space_.AddGroup("team"));
    ASSERT_TRUE(space_.AddGroup("other"));
    auto ctp = space_.AddControlPlane("other", "elsewhere");
    ASSERT_TRUE(ctp) << ctp.error().Message();
    fakekube::UseSpaceProfile(sb_, space_, {});
  }

  fakekube::FakeSpace space_{{.token = "space-token"}};
  cmdtest::Sandbox sb_;
};

TEST_F(ControlPlaneCmdTest, InAGroup) {
  fakekube::EnterSpace(sb_, "team");

  auto r = sb_.Run({"ctp", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "No control planes found\n");
  // An empty list prints the same sentence in JSON format too, not an empty array.
  r = sb_.Run({"ctp", "list", "--format", "json"});
  EXPECT_EQ(r.stdout_text, "No control planes found\n") << r.Describe();

  r = sb_.Run({"ctp", "create", "c1"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "c1 created\n");
  auto stored = space_.Hub().Get(kControlPlanes, "team", "c1");
  ASSERT_TRUE(stored);
  // Compares the whole spec, which shows that the default channel is Stable and that no version
  // key is written when none is given.
  EXPECT_EQ((*stored)["spec"], json::Value::parse(R"({"crossplane":{"autoUpgrade":{"channel":"Stable"}}})"));

  r = sb_.Run({"controlplane", "create", "c2", "--crossplane-version", "1.2.3", "--channel", "None"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  stored = space_.Hub().Get(kControlPlanes, "team", "c2");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["spec"],
            json::Value::parse(R"({"crossplane":{"version":"1.2.3","autoUpgrade":{"channel":"None"}}})"));
  // Sets the status in the store itself, with Ready and Healthy differing, so that swapped columns
  // in the table would be noticed.
  ASSERT_TRUE(space_.Hub().Mutate(kControlPlanes, "team", "c2", [](json::Value& o) {
    o["status"] = json::Value::parse(
        R"({"message":"all good","conditions":[{"type":"Ready","status":"True"},{"type":"Healthy","status":"False"}]})");
  }));

  // The table: the headers, then one row per control plane in the server's
  // order; no conditions read "Unknown", no version an empty cell.
  r = sb_.Run({"ctp", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto rows = TableRows(r.stdout_text);
  // Three rows: the header, c1 and c2.
  ASSERT_EQ(rows.size(), 3u) << r.stdout_text;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"GROUP", "NAME", "CROSSPLANE", "READY", "HEALTHY", "MESSAGE", "AGE"}));
  ASSERT_EQ(rows[1].size(), 7u);
  // Only the first six cells are compared, because the seventh, AGE, depends on how long the test
  // has been running.
  EXPECT_EQ(std::vector<std::string>(rows[1].begin(), rows[1].begin() + 6),
            (std::vector<std::string>{"team", "c1", "", "Unknown", "Unknown", ""}));
  ASSERT_EQ(rows[2].size(), 7u);
  EXPECT_EQ(std::vector<std::string>(rows[2].begin(), rows[2].begin() + 6),
            (std::vector<std::string>{"team", "c2", "1.2.3", "True", "False", "all good"}));

  r = sb_.Run({"ctp", "list", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The false argument turns parse exceptions off. Output that is not JSON yields a discarded
  // value, so the array check fails and shows the text.
  auto listed = json::Value::parse(r.stdout_text, nullptr, false);
  ASSERT_TRUE(listed.is_array()) << r.stdout_text;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["metadata"]["name"], "c2");
  EXPECT_EQ(listed[1]["spec"]["crossplane"]["version"], "1.2.3");

  r = sb_.Run({"ctp", "get", "c2", "--format", "yaml"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("name: c2\n"), std::string::npos) << r.stdout_text;

  // An empty stderr_text means the error text is not checked, while stdout is compared in every
  // case. The rows with exit code 80 are argument values refused up front; those with 1 are
  // commands that failed while running.
  struct Case {
    std::string label;
    std::vector<std::string> args;
    int exit_code;
    std::string stdout_text, stderr_text;
  } cases[] = {
      {"version needs channel None", {"ctp", "create", "c3", "--crossplane-version", "1.2.3"}, 80, "",
       "qo: error: upgrade channel must be \"None\" to specify a version\n"},
      {"version with a v", {"ctp", "create", "c3", "--crossplane-version", "v1.2.3", "--channel", "None"}, 80, "",
       "qo: error: invalid Crossplane version specified: invalid characters in version; do not prefix the version with a "
       "'v'\n"},
      {"channel outside the four", {"ctp", "create", "c3", "--channel", "Weekly"}, 80, "", ""},
      {"create again", {"ctp", "create", "c1"}, 1, "", ""},
      {"get missing", {"ctp", "get", "nope"}, 1, "", "qo: error: control plane \"nope\" not found\n"},
      {"delete missing", {"ctp", "delete", "nope"}, 1, "", "qo: error: control plane \"nope\" not found\n"},
      {"another group than the context's", {"ctp", "get", "elsewhere", "--group", "other"}, 1, "",
       "qo: error: group \"other\" lies outside the current context's group \"team\". Use 'qo ctx' to move to it\n"},
      {"delete", {"ctp", "delete", "c1"}, 0, "c1 deleted\n", ""},
  };
  // The cases share one cluster and run in order: "create again" needs c1 to be there, and the
  // last case deletes it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    r = sb_.Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe();
    EXPECT_EQ(r.stdout_text, c.stdout_text);
    if (!c.stderr_text.empty()) {
      EXPECT_EQ(r.stderr_text, c.stderr_text);
    }
  }
  // The deletion must have reached the store, and none of the refused attempts may have left a c3
  // behind.
  EXPECT_FALSE(space_.Hub().Get(kControlPlanes, "team", "c1"));
  EXPECT_FALSE(space_.Hub().Get(kControlPlanes, "team", "c3"));
  // Here r still holds the last case, the deletion, whose empty stderr_text kept the loop from
  // checking it.
  EXPECT_TRUE(r.stderr_text.empty());
}

TEST_F(ControlPlaneCmdTest, AtTheSpaceAndInAControlPlane) {
  // The empty group places the context at the Space itself, so the commands below have to name a
  // group or ask for all of them.
  fakekube::EnterSpace(sb_, "");
  auto r = sb_.Run({"ctp", "create", "c1", "--group", "team"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // -A spans every group of the Space.
  r = sb_.Run({"ctp", "list", "-A", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto listed = json::Value::parse(r.stdout_text, nullptr, false);
  ASSERT_TRUE(listed.is_array()) << r.stdout_text;
  std::set<std::string> names;
  // Joins namespace and name and collects them in a set, so the check does not depend on the order
  // of the listing.
  for (const auto& c : listed) names.insert(c["metadata"]["namespace"].get<std::string>() + "/" + c["metadata"]["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"other/elsewhere", "team/c1"}));
  r = sb_.Run({"ctp", "list", "-g", "other"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto rows = TableRows(r.stdout_text);
  // The header and one row: naming a group leaves out c1, which was created in "team".
  ASSERT_EQ(rows.size(), 2u) << r.stdout_text;
  EXPECT_EQ(rows[1][1], "elsewhere");

  // Under alpha the same commands answer.
  r = sb_.Run({"alpha", "ctp", "get", "c1", "-g", "team", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();

  // Outside any Space the requirement refuses, pointing to qo ctx.
  cmdtest::Sandbox plain;
  // This sandbox never had a profile or a Space context written to it.
  r = plain.Run({"ctp", "list"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stderr_text,
            "qo: error: current kubeconfig context is not in an Morvane Space. Use 'qo ctx' to set an Morvane context\n");
}

}  // namespace
}  // namespace qo::cmd::controlplane
