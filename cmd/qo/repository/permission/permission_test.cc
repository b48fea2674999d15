// qo repository permission through the built program against the fake cloud.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/gofmt/time.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakecloud/sandbox.h"

namespace qo::cmd::repository::permission {
namespace {

// Two identifiers for two teams that are both called "ops", so the tests can tell which of them a
// command picked.
constexpr char kOps1[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kOps2[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Gives each test a started fake cloud with one organization, three teams and their permissions,
// and a sandbox whose profile is connected to it.
class PermissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.AddOrganization({{"id", 1}, {"name", "acme"}, {"role", "owner"}});
    // The order matters: kOps1 stands before kOps2, and commands that name "ops" are expected to
    // reach kOps1.
    cloud_.Seed("/v1/organizations/1/teams", std::string(R"([{"id":")") + kOps1 +
                                                 R"(","name":"ops","createdAt":"2024-01-01T00:00:00Z"},{"id":")" +
                                                 kOps2 + R"(","name":"ops","createdAt":"2024-01-01T00:00:00Z"},)" +
                                                 R"({"id":"a8098c1a-f86e-11da-bd1a-00112444be1e","name":"dev",)" +
                                                 R"("createdAt":"2024-01-01T00:00:00Z"}])");
    // 50 hours is two days and two hours, which the list must show as 2d2h. The time is computed
    // from now because a fixed date would give a different age on each run.
    std::string updated = gofmt::FormatRFC3339(gofmt::Now().Add(-std::chrono::hours(50)).UTC());
    // The first permission has no updatedAt, which must show as n/a. The second is created at
    // +02:00, to check that the offset is printed as received and not converted to UTC.
    cloud_.Seed(std::string("/v1/repoPermissions/acme/teams/") + kOps1,
                std::string(R"({"permissions":[{"teamId":")") + kOps1 +
                    R"(","repositoryId":5,"accountId":1,"privilege":"read","creatorId":3,)"
                    R"("createdAt":"2024-01-01T10:00:00Z","repositoryName":"pkg"},{"teamId":")" +
                    kOps1 +
                    R"(","repositoryId":6,"accountId":1,"privilege":"admin","creatorId":3,)"
                    R"("createdAt":"2024-01-01T10:00:00+02:00","updatedAt":")" +
                    updated + R"(","repositoryName":"other"}],"size":2,"page":0,"count":2})");
    // The team "dev" exists but has no permissions, which is the case for the sentence printed
    // instead of a table.
    cloud_.Seed("/v1/repoPermissions/acme/teams/a8098c1a-f86e-11da-bd1a-00112444be1e",
                R"({"permissions":[],"size":0,"page":0,"count":0})");
    cloud_.Respond("PUT", "/v1/repoPermissions/acme/teams/{team}/{repo}", fakecloud::Reply::Empty(200));
    cloud_.Respond("DELETE", "/v1/repoPermissions/acme/teams/{team}/{repo}", fakecloud::Reply::Empty(204));
    // A fatal failure in SetUp keeps the test body from running, so no command is tried against a
    // server that did not start.
    ASSERT_TRUE(cloud_.Start());
    fakecloud::Connect(s_, cloud_);
    fakecloud::WriteProfile(s_, {});
  }
  // Declared before the sandbox, so it is destroyed after it.
  fakecloud::FakeCloud cloud_;
  cmdtest::Sandbox s_;
};

TEST_F(PermissionTest, Commands) {
  // The two lookups ResolveTeam makes for any team name, found or not. A missing team therefore
  // expects exactly these and no permission call.
  const std::vector<std::string> teams = {"GET /v1/accounts/acme", "GET /v1/organizations/1/teams"};
  // Copies the lookups and adds the one permission request that has to follow them.
  auto with = [&](std::string more) {
    auto all = teams;
    all.push_back(std::move(more));
    return all;
  };
  // Each case gives a title, the arguments, the exit code, the two output texts and the expected
  // requests. The refused "Admin" expects an empty request list and exit code 80, since Validate
  // fails before Run; a missing team fails inside Run and exits with 1.
  const std::vector<fakecloud::CommandCase> cases = {
      {"grant to the first of two", {"repo", "permission", "grant", "ops", "pkg", "write"}, 0,
       "Permission \"write\" granted to team \"ops\" for repository \"pkg\" in account \"acme\"\n", "",
       with(std::string("PUT /v1/repoPermissions/acme/teams/") + kOps1 + "/pkg")},
      {"grant refuses Admin", {"repo", "permission", "grant", "ops", "pkg", "Admin"}, 80, "",
       "qo: error: invalid permission type \"Admin\": must be one of [admin, read, write, view]\n", {}},
      {"grant to a missing team", {"repo", "permission", "grant", "qa", "pkg", "read"}, 1, "",
       "qo: error: could not find team \"qa\" in account \"acme\"\n", teams},
      {"revoke forced", {"repo", "permission", "revoke", "ops", "pkg", "--force"}, 0,
       "Repository permission for team \"ops\" in repository \"pkg\" revoked\n", "",
       with(std::string("DELETE /v1/repoPermissions/acme/teams/") + kOps1 + "/pkg")},
      {"list of a missing team", {"repo", "permission", "list", "qa"}, 1, "",
       "qo: error: could not find team qa in account acme\n", teams},
      {"list nothing", {"repo", "permission", "list", "dev"}, 0,
       "No repository permissions found for team dev in account acme\n", "",
       with("GET /v1/repoPermissions/acme/teams/a8098c1a-f86e-11da-bd1a-00112444be1e")},
      {"list", {"repo", "permission", "list", "ops"}, 0,
       "+------+------------+------------+---------------------------+---------+\n"
       "| TEAM | REPOSITORY | PERMISSION | CREATED                   | UPDATED |\n"
       "+------+------------+------------+---------------------------+---------+\n"
       "| ops  | pkg        | read       | 2024-01-01T10:00:00Z      | n/a     |\n"
       "| ops  | other      | admin      | 2024-01-01T10:00:00+02:00 | 2d2h    |\n"
       "+------+------------+------------+---------------------------+---------+\n",
       "", with(std::string("GET /v1/repoPermissions/acme/teams/") + kOps1)},
  };
  fakecloud::ExpectCommands(s_, cloud_, cases);
  // Drops the requests of the table, so that the body checked below can only come from the next
  // command.
  cloud_.ClearRequests();
  ASSERT_EQ(s_.Run({"repo", "permission", "grant", "ops", "pkg", "view"}).exit_code, 0);
  // The table compares only method and path. This checks that the permission itself travels in the
  // body, while team and repository are in the path.
  EXPECT_EQ(cloud_.Last().body, "{\"permission\":\"view\"}\n");
}

// Covers both ways an unforced revoke can stop in AfterApply: an answer that is not a yes, and a
// prompt that cannot be shown.
TEST_F(PermissionTest, RevokeAsksFirst) {
  // A carriage return alone is an empty answer, which must count as a no.
  auto r = s_.Run({.args = {"repo", "permission", "revoke", "ops", "pkg"},
                   .dialogue = {{"This cannot be undone [y/n]: ", "\r"}},
                   .tty = true});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.stdout_text.find("Are you sure you want to revoke the permission for team \"ops\" in repository \"pkg\"? "
                               "This cannot be undone [y/n]: "),
            std::string::npos)
      << r.stdout_text;
  EXPECT_TRUE(r.stdout_text.ends_with("qo: error: operation canceled\n")) << r.stdout_text;
  // Not even the team lookup may have been sent, because the question comes before Run.
  EXPECT_TRUE(cloud_.Requests().empty());
  // Without a terminal the command must fail rather than go ahead unconfirmed; the prompter's
  // error comes back wrapped.
  r = s_.Run({"repo", "permission", "revoke", "ops", "pkg"});
  EXPECT_EQ(r.stderr_text, "qo: error: error with revoke prompt: refusing to prompt in non-interactive terminal\n");
}

}  // namespace
}  // namespace qo::cmd::repository::permission
