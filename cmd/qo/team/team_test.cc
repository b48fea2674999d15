// qo team through the built program against the fake cloud.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/cmdtest/cmdtest.h"
#include "testing/fakecloud/sandbox.h"

namespace qo::cmd::team {
namespace {

// Two ids for two teams that are both named ops. The id in a request or an output shows which of
// the duplicates a command picked.
constexpr char kOps1[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kOps2[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The fake cloud holds an organization with duplicate team names, one without teams, and a user
// account. Commands run without --organization act on acme.
class TeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.AddOrganization({{"id", 1}, {"name", "acme"}, {"role", "owner"}});
    cloud_.AddOrganization({{"id", 2}, {"name", "empty"}, {"role", "owner"}});
    // An account of type user has no organization behind it, which is what triggers the "not
    // currently supported" error.
    cloud_.Seed("/v1/accounts/alice", R"({"account":{"name":"alice","type":"user"}})");
    cloud_.Seed("/v1/organizations/1/teams", std::string(R"([{"id":")") + kOps1 +
                                                 R"(","name":"ops","createdAt":"2024-01-01T00:00:00Z"},{"id":")" +
                                                 kOps2 + R"(","name":"ops","createdAt":"2024-01-01T00:00:00Z"}])");
    cloud_.Seed("/v1/organizations/2/teams", "[]");
    cloud_.Respond("POST", "/v1/teams", fakecloud::Reply::JSON(201, R"({"id":"x","name":"dev"})"));
    cloud_.Respond("DELETE", "/v1/teams/{id}", fakecloud::Reply::Empty(204));
    ASSERT_TRUE(cloud_.Start());
    fakecloud::Connect(s_, cloud_);
    fakecloud::WriteProfile(s_, {});
  }
  fakecloud::FakeCloud cloud_;
  cmdtest::Sandbox s_;
};

TEST_F(TeamTest, Commands) {
  // The two requests that get and delete make before they decide anything: the account lookup that
  // yields id 1, then that organization's teams.
  const std::vector<std::string> listing = {"GET /v1/accounts/acme", "GET /v1/organizations/1/teams"};
  // Copies the listing before appending, so the shared expectation stays unchanged for the other
  // cases.
  auto with = [&](std::string more) {
    auto all = listing;
    all.push_back(std::move(more));
    return all;
  };
  // Each case pairs the output with the exact requests made. The failing cases thus also prove
  // that no POST or DELETE was sent, and the user account case that the command stops after the
  // account lookup.
  const std::vector<fakecloud::CommandCase> cases = {
      {"create", {"team", "create", "dev"}, 0, "acme/dev created\n", "", {"GET /v1/accounts/acme", "POST /v1/teams"}},
      {"get takes the first", {"team", "get", "ops", "--format", "json"}, 0,
       std::string(R"({"id":")") + kOps1 + R"(","name":"ops","createdAt":"2024-01-01T00:00:00Z"})" "\n", "", listing},
      {"get escapes the name", {"team", "get", "o\"ps"}, 1, "", "qo: error: no team named \"o\\\"ps\"\n", listing},
      {"delete the last of two", {"team", "delete", "ops", "--force"}, 0, "acme/ops deleted\n", "",
       with(std::string("DELETE /v1/teams/") + kOps2)},
      {"delete a missing one", {"team", "delete", "dev", "--force"}, 1, "", "qo: error: could not find team dev in acme\n",
       listing},
      {"empty", {"team", "list", "--organization", "empty", "--format", "json"}, 0, "No teams found in empty\n", "",
       {"GET /v1/accounts/empty", "GET /v1/organizations/2/teams"}},
      {"user account", {"team", "create", "dev", "--organization", "alice"}, 1, "",
       "qo: error: teams are not currently supported for user accounts\n", {"GET /v1/accounts/alice"}},
  };
  fakecloud::ExpectCommands(s_, cloud_, cases);
  // Without this, the recorded requests of the cases above would still be in the list.
  cloud_.ClearRequests();
  ASSERT_EQ(s_.Run({"team", "create", "dev"}).exit_code, 0);
  // The body carries the numeric organization id from the lookup, not the name acme.
  EXPECT_EQ(cloud_.Last().body, "{\"name\":\"dev\",\"organizationId\":1}\n");

  // Duplicates without --force fail after the question.
  cloud_.ClearRequests();
  // The question is asked before the teams are listed, so the user confirms first and learns of
  // the duplicates afterwards. The dialogue needs a terminal, hence tty.
  auto r = s_.Run({.args = {"team", "delete", "ops"},
                   .dialogue = {{"Are you sure you want to delete this team? This cannot be undone. [y/n]: ", "yes\r"}},
                   .tty = true});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.stdout_text.find("Deleting team acme/ops. \n"), std::string::npos) << r.stdout_text;
  EXPECT_TRUE(r.stdout_text.ends_with("qo: error: found multiple teams with name ops in acme\n")) << r.stdout_text;
  // Just the lookups were made: neither of the two teams was deleted.
  EXPECT_EQ(fakecloud::RequestLines(cloud_), listing);
}

}  // namespace
}  // namespace qo::cmd::team
