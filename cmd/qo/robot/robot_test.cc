// qo robot through the built program against the fake cloud.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/cmdtest/cmdtest.h"
#include "testing/fakecloud/sandbox.h"

namespace qo::cmd::robot {
namespace {

constexpr char kBot1[] = "11111111-2222-3333-4444-555555555555";
// The upper-case letters show where a command rewrites an ID: the list table must print
// aaaaaaaa-..., while the forced delete must send AAAAAAAA-... just as the cloud listed it.
constexpr char kBot2[] = "AAAAAAAA-2222-3333-4444-555555555555";

class RobotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.AddOrganization({{"id", 1}, {"name", "acme"}, {"role", "owner"}});
    cloud_.Seed("/v1/accounts/alice", R"({"account":{"name":"alice","type":"user"},"user":{"id":4,"username":"alice"}})");
    // Two robots share the name bot, so first, last and ambiguous matches can be told apart by ID
    // and description. The name solo occurs once, so a failing delete of it cannot be put down to
    // a duplicate.
    cloud_.Seed("/v1/organizations/1/robots",
                std::string(R"([{"id":")") + kBot1 +
                    R"(","name":"bot","description":"first","teamIDs":["t1"],"tokenIDs":["k1"],"createdAt":"2024-01-01T00:00:00Z"},)" +
                    R"({"id":")" + kBot2 +
                    R"(","name":"bot","description":"second","teamIDs":[],"tokenIDs":[],"createdAt":"2024-01-01T00:00:00Z"},)" +
                    R"({"id":")" + kBot1 +
                    R"(","name":"solo","description":"","teamIDs":[],"tokenIDs":[],"createdAt":"2024-01-01T00:00:00Z"}])");
    cloud_.Respond("POST", "/v2/robots", fakecloud::Reply::JSON(201, R"({"data":{"type":"robots","id":"x"}})"));
    cloud_.Respond("DELETE", "/v2/robots/{id}", fakecloud::Reply::Empty(204));
    // A fatal failure in SetUp keeps the test body from running, so no command is tried against a
    // cloud that did not start.
    ASSERT_TRUE(cloud_.Start());
    fakecloud::Connect(s_, cloud_);
    fakecloud::WriteProfile(s_, {});
  }
  fakecloud::FakeCloud cloud_;
  cmdtest::Sandbox s_;
};

TEST_F(RobotTest, Commands) {
  const std::vector<std::string> listing = {"GET /v1/accounts/acme", "GET /v1/organizations/1/robots"};
  // Works on a copy, so listing keeps its two requests for the cases that end without a delete.
  auto with = [&](std::string more) {
    auto all = listing;
    all.push_back(std::move(more));
    return all;
  };
  // Each row gives the arguments, exit code, standard output, standard error and expected
  // requests. With bot listed twice, get settles on kBot1 and a forced delete on kBot2, the last
  // match. Bot finds nothing because names are compared with their case, and a user account is
  // turned down before the robots are listed.
  const std::vector<fakecloud::CommandCase> cases = {
      {"create", {"robot", "create", "ci"}, 0, "acme/ci created\n", "", {"GET /v1/accounts/acme", "POST /v2/robots"}},
      {"get takes the first", {"robot", "get", "bot", "--format", "json"}, 0,
       std::string(R"({"id":")") + kBot1 +
           R"(","name":"bot","description":"first","teamIDs":["t1"],"tokenIDs":["k1"],"createdAt":"2024-01-01T00:00:00Z"})"
           "\n",
       "", listing},
      {"get matches case", {"robot", "get", "Bot"}, 1, "", "qo: error: no robot named \"Bot\"\n", listing},
      {"delete a duplicate", {"robot", "delete", "bot", "--force"}, 0, "acme/bot deleted\n", "",
       with(std::string("DELETE /v2/robots/") + kBot2)},
      {"delete a missing one", {"robot", "delete", "nope", "--force"}, 1, "", "qo: error: could not find robot nope in acme\n",
       listing},
      {"user account", {"robot", "list", "--organization", "alice"}, 1, "",
       "qo: error: robots are not currently supported for user accounts\n", {"GET /v1/accounts/alice"}},
  };
  fakecloud::ExpectCommands(s_, cloud_, cases);
  // The description is one blank unless given.
  cloud_.ClearRequests();
  ASSERT_EQ(s_.Run({"robot", "create", "ci"}).exit_code, 0);
  // The numeric organization ID 1 has to arrive as the text "1".
  EXPECT_EQ(cloud_.Last().body,
            "{\"data\":{\"type\":\"robots\",\"attributes\":{\"name\":\"ci\",\"description\":\" \"},\"relationships\":"
            "{\"organization\":{\"data\":{\"type\":\"organization\",\"id\":\"1\"}}}}}\n");
}

TEST_F(RobotTest, ListAndDeleteQuestion) {
  auto r = s_.Run({"robot", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("| NAME | ID                                   | DESCRIPTION | CREATED |"), std::string::npos)
      << r.stdout_text;
  // This row stops before the CREATED cell, so the test does not depend on how that time is shown.
  EXPECT_NE(r.stdout_text.find("| bot  | aaaaaaaa-2222-3333-4444-555555555555 | second      |"), std::string::npos)
      << r.stdout_text;

  cloud_.ClearRequests();
  // An upper-case Y counts as consent. Without --force the two robots named bot are then an error,
  // unlike in the forced case above.
  r = s_.Run({.args = {"robot", "delete", "bot"},
              .dialogue = {{"Are you sure you want to delete this robot? [y/n]: ", "Y\r"}},
              .tty = true});
  EXPECT_EQ(r.exit_code, 1);
  // The announcement comes before the lookup, so it is printed even though this delete fails.
  EXPECT_NE(r.stdout_text.find("Deleting robot acme/bot. This cannot be undone.\n"), std::string::npos);
  EXPECT_TRUE(r.stdout_text.ends_with("qo: error: found multiple robots with name bot in acme\n")) << r.stdout_text;

  cloud_.ClearRequests();
  // A bare return is a refusal. The question comes before the first request, so the cloud must see
  // nothing at all.
  r = s_.Run({.args = {"robot", "delete", "solo"},
              .dialogue = {{"Are you sure you want to delete this robot? [y/n]: ", "\r"}},
              .tty = true});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.stdout_text.ends_with("qo: error: operation canceled\n")) << r.stdout_text;
  EXPECT_TRUE(cloud_.Requests().empty());
}

// Builds its own cloud instead of using the fixture, because the robot list has to be empty.
TEST(RobotEmpty, NoRobotsIsOneLine) {
  fakecloud::FakeCloud cloud;
  cloud.AddOrganization({{"id", 1}, {"name", "acme"}, {"role", "owner"}});
  cloud.Seed("/v1/organizations/1/robots", "[]");
  ASSERT_TRUE(cloud.Start());
  cmdtest::Sandbox s;
  fakecloud::Connect(s, cloud);
  fakecloud::WriteProfile(s, {});
  // The json format gets the same sentence, not an empty list.
  for (std::string format : {"default", "json"}) {
    auto r = s.Run({"robot", "list", "--format", format});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.stdout_text, "No robots found in acme\n");
  }
}

}  // namespace
}  // namespace qo::cmd::robot
