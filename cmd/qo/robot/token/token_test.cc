// qo robot token through the built program against the fake cloud.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/cmdtest/cmdtest.h"
#include "testing/fakecloud/sandbox.h"

namespace qo::cmd::robot::token {
namespace {

constexpr char kBot[] = "11111111-2222-3333-4444-555555555555";
// Both tokens carry the same name in the seed, so the ID is what shows which one a command chose.
constexpr char kTok1[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kTok2[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class RobotTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.AddOrganization({{"id", 1}, {"name", "acme"}, {"role", "owner"}});
    // Every robot gets the ID kBot, so the twins lead to the same token page as bot.
    auto robot = [](const std::string& name) {
      return std::string(R"({"id":")") + kBot + R"(","name":")" + name +
             R"(","description":"","teamIDs":[],"tokenIDs":[],"createdAt":"2024-01-01T00:00:00Z"})";
    };
    cloud_.Seed("/v1/organizations/1/robots", "[" + robot("bot") + "," + robot("twin") + "," + robot("twin") + "]");
    // Neither token has a usable creation time: the first holds text that is no time, the second
    // has none. Both must show n/a in the table, while the yaml output keeps "not a time" as it
    // came.
    cloud_.Seed(std::string("/v2/robots/") + kBot + "/tokens",
                std::string(R"({"data":[{"type":"tokens","id":")") + kTok1 +
                    R"(","attributes":{"name":"t"},"meta":{"createdAt":"not a time"}},{"type":"tokens","id":")" + kTok2 +
                    R"(","attributes":{"name":"t"},"meta":{}}]})");
    // The ID and the jwt of this answer are what the token file must hold as accessId and token.
    cloud_.Respond("POST", "/v1/tokens",
                   fakecloud::Reply::JSON(201, std::string(R"({"data":{"type":"tokens","id":")") + kTok1 +
                                                   R"(","meta":{"jwt":"robot-secret"}}})"));
    cloud_.Respond("DELETE", "/v1/tokens/{id}", fakecloud::Reply::Empty(204));
    ASSERT_TRUE(cloud_.Start());
    fakecloud::Connect(s_, cloud_);
    fakecloud::WriteProfile(s_, {});
  }
  fakecloud::FakeCloud cloud_;
  cmdtest::Sandbox s_;
};

TEST_F(RobotTokenTest, Commands) {
  const std::vector<std::string> robots = {"GET /v1/accounts/acme", "GET /v1/organizations/1/robots"};
  // Takes a list because some commands add two requests, such as the token read and the delete.
  auto with = [&](std::vector<std::string> more) {
    auto all = robots;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::string tokens = std::string("GET /v2/robots/") + kBot + "/tokens";
  // Get accepts a twin and goes on to its tokens, while list and delete stop after the robot list,
  // delete even when forced. A forced delete of t removes kTok2, the last of the two. With "-f -"
  // and -q, standard output holds the token JSON and nothing else. Create without a file succeeds
  // but must send no request.
  const std::vector<fakecloud::CommandCase> cases = {
      {"list", {"robot", "token", "list", "bot"}, 0,
       "+------+--------------------------------------+---------+\n"
       "| NAME | ID                                   | CREATED |\n"
       "+------+--------------------------------------+---------+\n"
       "| t    | 0f8fad5b-d9cb-469f-a165-70867728950e | n/a     |\n"
       "| t    | 7c9e6679-7425-40de-944b-e07fc1f90ae7 | n/a     |\n"
       "+------+--------------------------------------+---------+\n",
       "", with({tokens})},
      {"get uses the first twin", {"robot", "token", "get", "twin", "t", "--format", "yaml"}, 0,
       std::string("attributes:\n  name: t\nid: ") + kTok1 +
           "\nmeta:\n  createdAt: not a time\nrelationships: null\ntype: tokens\n",
       "", with({tokens})},
      {"list of a twin", {"robot", "token", "list", "twin"}, 1, "",
       "qo: error: found multiple robots with name twin in acme\n", robots},
      {"delete the last of two", {"robot", "token", "delete", "bot", "t", "--force"}, 0, "acme/bot/t deleted\n", "",
       with({tokens, std::string("DELETE /v1/tokens/") + kTok2})},
      {"delete of a twin, forced", {"robot", "token", "delete", "twin", "t", "--force"}, 1, "",
       "qo: error: found multiple robots with name twin in acme\n", robots},
      {"get a missing token", {"robot", "token", "get", "bot", "x"}, 1, "",
       "qo: error: could not find token x for robot bot in acme\n", with({tokens})},
      {"create to stdout", {"robot", "token", "create", "bot", "ci", "-f", "-", "-q"}, 0,
       std::string(R"({"accessId":")") + kTok1 + R"(","token":"robot-secret"})" "\n", "",
       with({"POST /v1/tokens"})},
      {"create without a file", {"robot", "token", "create", "bot", "ci"}, 0,
       "Refusing to emit sensitive output. Please specify file location.\n", "", {}},
  };
  fakecloud::ExpectCommands(s_, cloud_, cases);
}

TEST_F(RobotTokenTest, CreateToAFile) {
  auto r = s_.Run({"robot", "token", "create", "bot", "ci", "--file", "bot.json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // With a file as target, the secret must not show up on standard output.
  EXPECT_EQ(r.stdout_text, "acme/bot/ci created\n");
  // Creating the token is the last request of the command, so Last() is that POST. The body names
  // the robot as owner, under a key with a capital O.
  EXPECT_EQ(cloud_.Last().body,
            std::string("{\"data\":{\"type\":\"tokens\",\"attributes\":{\"name\":\"ci\"},\"relationships\":{\"Owner\":"
                        "{\"data\":{\"type\":\"robots\",\"id\":\"") +
                kBot + "\"}}}}}\n");
  // The relative --file path is resolved in the sandbox's work directory.
  EXPECT_EQ(s_.ReadFile("work/bot.json"), std::string(R"({"accessId":")") + kTok1 + R"(","token":"robot-secret"})" "\n");
  struct stat st {};
  ASSERT_EQ(stat((s_.WorkDir() / "bot.json").c_str(), &st), 0);
  // The mask drops the file type bits: a regular file with mode 0100600 leaves 0600, readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Clears the requests of the successful run, so the check below covers the failing one alone.
  cloud_.ClearRequests();
  r = s_.Run({"robot", "token", "create", "bot", "ci", "--file", "no/such/dir/bot.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "qo: error: open no/such/dir/bot.json: no such file or directory\n");
  // The path is tried before the cloud is contacted, so no token is left behind without a file.
  EXPECT_TRUE(cloud_.Requests().empty());
}

}  // namespace
}  // namespace qo::cmd::robot::token
