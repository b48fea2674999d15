// qo organization user through the built program against the fake cloud.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/qo/organization/user/user.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakecloud/sandbox.h"

namespace qo::cmd::organization::user {
namespace {

class UserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.AddOrganization({{"id", 5}, {"name", "acme"}, {"role", "owner"}});
    // Bea comes before Al here, while the table test expects user-a first, so copying the order of
    // the answer would fail that test.
    cloud_.Seed("/v1/organizations/5/members",
                R"([{"permission":"member","user":{"id":11,"name":"Bea","email":"b@x.io","username":"user-b"}},
                    {"permission":"owner","user":{"id":10,"name":"Al","email":"a@x.io","username":"user-a"}}])");
    // Al's address appears again as invitation 4, which lets the remove cases show which of the
    // two goes first.
    cloud_.Seed("/v1/organizations/5/invites",
                R"([{"id":3,"email":"zed@x.io","permission":"member","createdAt":"2024-01-01T00:00:00Z"},
                    {"id":4,"email":"a@x.io","permission":"owner","createdAt":"2024-01-02T00:00:00Z"}])");
    cloud_.Respond("POST", "/v1/organizations/5/invites", fakecloud::Reply::JSON(201, "{}"));
    cloud_.Respond("DELETE", "/v1/organizations/5/invites/{id}", fakecloud::Reply::Empty(204));
    cloud_.Respond("DELETE", "/v1/organizations/5/members/{id}", fakecloud::Reply::Empty(204));
  }
  // Returns void because ASSERT_TRUE can only be used in a void function. The sandbox is connected
  // after the cloud has started.
  void Start() {
    ASSERT_TRUE(cloud_.Start());
    fakecloud::Connect(s_, cloud_);
    fakecloud::WriteProfile(s_, {});
  }
  fakecloud::FakeCloud cloud_;
  cmdtest::Sandbox s_;
};

TEST_F(UserTest, ListsMembersThenInvitations) {
  Start();
  auto r = s_.Run({"organization", "user", "list", "acme"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text,
            "+----------+------+----------+------------+---------+\n"
            "| USERNAME | NAME | EMAIL    | PERMISSION | STATUS  |\n"
            "+----------+------+----------+------------+---------+\n"
            "| user-a   | Al   | a@x.io   | owner      | ACTIVE  |\n"
            "| user-b   | Bea  | b@x.io   | member     | ACTIVE  |\n"
            "|          |      | a@x.io   | owner      | INVITED |\n"
            "|          |      | zed@x.io | member     | INVITED |\n"
            "+----------+------+----------+------------+---------+\n");
  // Read before the second run adds its own requests. The name acme is resolved to id 5 by listing
  // the organizations, and only then can the other two paths be formed.
  EXPECT_EQ(fakecloud::RequestLines(cloud_), (std::vector<std::string>{"GET /v1/organizations", "GET /v1/organizations/5/members",
                                                       "GET /v1/organizations/5/invites"}));

  r = s_.Run({"organization", "user", "list", "acme", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto rows = json::Parse(r.stdout_text);
  ASSERT_TRUE(rows && rows->is_array() && rows->size() == 4u) << r.stdout_text;
  // Two members and two invitations give four rows, so index 0 is the first member and index 3 the
  // last invitation. The key Member or Invite tells the two kinds apart.
  EXPECT_EQ((*rows)[0]["Member"]["user"]["username"], "user-a");
  EXPECT_EQ((*rows)[3]["Invite"]["email"], "zed@x.io");
}

TEST_F(UserTest, InviteAndRemove) {
  Start();
  const std::vector<fakecloud::CommandCase> cases = {
      {"invite as member", {"org", "user", "invite", "acme", "c@x.io"}, 0, "c@x.io invited\n", "",
       {"GET /v1/organizations", "POST /v1/organizations/5/invites"},
       "{\"email\":\"c@x.io\",\"organizationPermission\":\"member\"}\n"},
      {"invite as owner", {"org", "user", "invite", "acme", "c@x.io", "-p", "owner"}, 0, "c@x.io invited\n", "",
       {"GET /v1/organizations", "POST /v1/organizations/5/invites"},
       "{\"email\":\"c@x.io\",\"organizationPermission\":\"owner\"}\n"},
      {"invite with a bad role", {"org", "user", "invite", "acme", "c@x.io", "-p", "admin"}, 80, "",
       "qo: error: --permission must be one of \"member\",\"owner\" but got \"admin\"\n", {}, ""},
      {"invited and a member: the invitation goes", {"org", "user", "remove", "acme", "a@x.io", "--force"}, 0,
       "Invite for a@x.io removed from acme\n", "",
       {"GET /v1/organizations", "GET /v1/organizations/5/invites", "DELETE /v1/organizations/5/invites/4"}, ""},
      {"member by user name", {"org", "user", "remove", "acme", "user-b", "--force"}, 0,
       "Member user-b removed from acme\n", "",
       {"GET /v1/organizations", "GET /v1/organizations/5/invites", "GET /v1/organizations/5/members",
        "DELETE /v1/organizations/5/members/11"},
       ""},
      {"member by e-mail, case matters", {"org", "user", "remove", "acme", "B@x.io", "--force"}, 1, "",
       "qo: error: user not found\n",
       {"GET /v1/organizations", "GET /v1/organizations/5/invites", "GET /v1/organizations/5/members"}, ""},
      {"unknown organization", {"org", "user", "remove", "nope", "user-b", "--force"}, 1, "",
       "qo: error: could not find an organization with given name\n", {"GET /v1/organizations"}, ""},
  };
  fakecloud::ExpectCommands(s_, cloud_, cases);
}

TEST_F(UserTest, RemoveAsksFirst) {
  Start();
  // Without --force a question is asked on the terminal. The answer "maybe" is neither yes nor no
  // and has to count as a refusal; the carriage return is what the Enter key sends.
  auto r = s_.Run({.args = {"org", "user", "remove", "acme", "user-a"},
                   .dialogue = {{"Are you sure you want to remove this member? [y/n]: ", "maybe\r"}},
                   .tty = true});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // On a terminal the prompt comes before the error in the same text, so only the end is compared.
  EXPECT_TRUE(r.stdout_text.ends_with("qo: error: operation canceled\n")) << r.stdout_text;
  // The question comes before any lookup, so a refusal costs no request, not even the one that
  // resolves acme.
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(UserTest, AFailedMemberListIsReported) {
  // Replaces the seeded member list before the cloud starts. The invitations still answer and hold
  // no user-b, so the command goes on to the members and meets the error there.
  cloud_.Respond("GET", "/v1/organizations/5/members", fakecloud::Reply::Error(500, "Internal Server Error"));
  Start();
  auto r = s_.Run({"org", "user", "remove", "acme", "user-b", "--force"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "qo: error: cannot list members: Internal Server Error\n");
}

}  // namespace
}  // namespace qo::cmd::organization::user
