// qo robot team through the built program against the fake cloud.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/qo/robot/team/team.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakecloud/sandbox.h"

namespace qo::cmd::robot::team {
namespace {

constexpr char kBot[] = "11111111-2222-3333-4444-555555555555";
// Upper case on purpose: the tests expect this ID back in lower case, both from TeamIDs and in the
// join request.
constexpr char kOps1[] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr char kOps2[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(TeamIDs, ReadsTheTeamsRelationship) {
  struct Case {
    std::string name;
    std::string relationships;
    std::string want;  // ids joined by ","; or the error
  };
  // The failing cases each go one level deeper into the JSON, in the order TeamIDs checks it: the
  // "teams" object, its "data" list, an element, the type of its "id", and last the UUID itself.
  // The first case also fixes the order of the result and the change to lower case.
  const std::vector<Case> cases = {
      {"two", R"({"teams":{"data":[{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E"},{"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7"}]}})",
       "0f8fad5b-d9cb-469f-a165-70867728950e,7c9e6679-7425-40de-944b-e07fc1f90ae7"},
      {"none", R"({"teams":{"data":[]}})", ""},
      {"no teams", R"({})", "unexpected format for team relationships"},
      {"no data list", R"({"teams":{"data":{}}})", "unexpected format for team data"},
      {"not an object", R"({"teams":{"data":["x"]}})", "unexpected format for team relationship"},
      {"id not a text", R"({"teams":{"data":[{"id":5}]}})", "unexpected format for team ID"},
      {"id not a UUID", R"({"teams":{"data":[{"id":"abc"}]}})", "invalid UUID length: 3"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, since all cases share the same assertion.
    SCOPED_TRACE(c.name);
    auto rel = json::Parse(c.relationships);
    ASSERT_TRUE(rel);
    sdk::common::DataSet robot;
    // Copies the top-level keys one by one. For {} nothing is copied, which gives the case without
    // a "teams" entry.
    for (auto it = rel->begin(); it != rel->end(); ++it) robot.relationship_set[it.key()] = it.value();
    auto ids = TeamIDs(robot);
    std::string got;
    if (ids) {
      // The comma goes before every ID but the first, so one ID has none and an empty result stays
      // "".
      for (size_t i = 0; i < ids->size(); ++i) got += (i ? "," : "") + (*ids)[i];
    } else {
      got = ids.error().Message();
    }
    EXPECT_EQ(got, c.want);
  }
}

class RobotTeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.AddOrganization({{"id", 1}, {"name", "acme"}, {"role", "owner"}});
    // The robots differ in name alone and share kBot as their ID, so one seeded robot page serves
    // them all.
    auto robot = [](const std::string& name) {
      return std::string(R"({"id":")") + kBot + R"(","name":")" + name +
             R"(","description":"","teamIDs":[],"tokenIDs":[],"createdAt":"2024-01-01T00:00:00Z"})";
    };
    // The name twin appears twice to make a lookup that wants a unique robot fail.
    cloud_.Seed("/v1/organizations/1/robots", "[" + robot("bot") + "," + robot("twin") + "," + robot("twin") + "]");
    // Both teams are called ops, which shows that the first one listed, kOps1, is the one joined.
    cloud_.Seed("/v1/organizations/1/teams", std::string(R"([{"id":")") + kOps1 +
                                                 R"(","name":"ops","createdAt":"2024-01-01T00:00:00Z"},{"id":")" +
                                                 kOps2 + R"(","name":"ops","createdAt":"2024-01-01T00:00:00Z"}])");
    // This page names kOps2 as the robot's team while the robot list above gives no teams. The
    // list command can therefore print ops only if it reads the relationship here.
    cloud_.Seed(std::string("/v2/robots/") + kBot,
                std::string(R"({"data":{"type":"robots","id":")") + kBot +
                    R"(","relationships":{"teams":{"data":[{"type":"teams","id":")" + kOps2 + R"("}]}}}})");
    cloud_.Seed(std::string("/v1/teams/") + kOps2,
                std::string(R"({"id":")") + kOps2 + R"(","organizationId":1,"accountId":1,"name":"ops","creatorId":3})");
    // Joining and leaving use the same path and differ in the method; both are answered without a
    // body.
    cloud_.Respond("POST", "/v2/robots/{id}/relationships/teams", fakecloud::Reply::Empty(204));
    cloud_.Respond("DELETE", "/v2/robots/{id}/relationships/teams", fakecloud::Reply::Empty(204));
    ASSERT_TRUE(cloud_.Start());
    fakecloud::Connect(s_, cloud_);
    fakecloud::WriteProfile(s_, {});
  }
  fakecloud::FakeCloud cloud_;
  cmdtest::Sandbox s_;
};

TEST_F(RobotTeamTest, Commands) {
  // The reads that join and leave make before they change anything.
  const std::vector<std::string> resolve = {"GET /v1/accounts/acme", "GET /v1/organizations/1/robots",
                                            "GET /v1/organizations/1/teams"};
  const std::string membership = std::string("/v2/robots/") + kBot + "/relationships/teams";
  auto with = [&](std::string more) {
    auto all = resolve;
    all.push_back(std::move(more));
    return all;
  };
  // The request column shows how far each command gets. A twin stops after the robot list, before
  // the teams are asked for. An unknown team stops after all three reads, with no write. List
  // never asks for the organization's teams; it goes from the robot to the one team named there.
  const std::vector<fakecloud::CommandCase> cases = {
      {"join: team first", {"robot", "team", "join", "ops", "bot"}, 0, "Adding robot \"bot\" to team \"ops\"\n", "",
       with("POST " + membership)},
      {"leave", {"robot", "team", "leave", "ops", "bot", "--force"}, 0, "Removed robot \"bot\" from team \"ops\"\n",
       "", with("DELETE " + membership)},
      {"twins", {"robot", "team", "join", "ops", "twin"}, 1, "",
       "qo: error: found multiple robots with name twin in acme\n",
       {"GET /v1/accounts/acme", "GET /v1/organizations/1/robots"}},
      {"no team", {"robot", "team", "join", "dev", "bot"}, 1, "", "qo: error: could not find team dev in acme\n",
       resolve},
      {"list", {"robot", "team", "list", "bot"}, 0, "+-------+\n| TEAMS |\n+-------+\n| ops   |\n+-------+\n", "",
       {"GET /v1/accounts/acme", "GET /v1/organizations/1/robots", std::string("GET /v2/robots/") + kBot,
        std::string("GET /v1/teams/") + kOps2}},
  };
  fakecloud::ExpectCommands(s_, cloud_, cases);
  // The first team of the name, as lower-case UUID text.
  cloud_.ClearRequests();
  // Run again on a cleared log, because the table compares methods and paths but not the body.
  ASSERT_EQ(s_.Run({"robot", "team", "join", "ops", "bot"}).exit_code, 0);
  // The membership is sent as a list with one element. Its ID is kOps1, seeded in upper case.
  EXPECT_EQ(cloud_.Last().body, "{\"data\":[{\"type\":\"teams\",\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"}]}\n");
}

}  // namespace
}  // namespace qo::cmd::robot::team
