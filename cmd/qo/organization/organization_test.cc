// qo organization through the built program against the fake cloud.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "cmd/qo/organization/organization.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakecloud/accounts.h"
#include "testing/fakecloud/sandbox.h"
#include "testing/session/session.h"

namespace qo::cmd::organization {
namespace {

// Pairs a fake cloud with a sandbox that runs the program. Tests set up the cloud's answers, then
// call Start, or do its three steps themselves when the profile needs a particular session.
// Members are destroyed in reverse order, so the sandbox goes before the cloud it is connected to.
class OrganizationTest : public ::testing::Test {
 protected:
  void Start() {
    // ASSERT_TRUE returns from the enclosing function on failure, which requires this helper to
    // return void.
    ASSERT_TRUE(cloud_.Start());
    fakecloud::Connect(s_, cloud_);
    fakecloud::WriteProfile(s_, {});
  }
  fakecloud::FakeCloud cloud_;
  cmdtest::Sandbox s_;
};

TEST_F(OrganizationTest, ListAndGet) {
  // The ids 1 and 22 and the roles owner and member differ in length, so the expected table also
  // checks that cells are padded to the widest value of their column.
  cloud_.AddOrganization({{"id", 1}, {"name", "acme"}, {"displayName", "Acme"}, {"creatorId", 3}, {"role", "owner"},
                          {"reservedEnvironments", 0}});
  cloud_.AddOrganization({{"id", 22}, {"name", "beta"}, {"displayName", "Beta"}, {"creatorId", 4}, {"role", "member"},
                          {"reservedEnvironments", 2}});
  Start();
  struct Case {
    std::vector<std::string> args;
    int want_status;
    std::string want_stdout;
    std::string want_stderr;
  };
  // Covers the full name and the org alias, the default table, both machine formats and an unknown
  // name. JSON keeps id first, while YAML has its keys in alphabetical order. The table has three
  // columns, but JSON and YAML carry the whole record, including creatorId and
  // reservedEnvironments.
  const std::vector<Case> cases = {
      {{"organization", "list"},
       0,
       "+----+------+--------+\n"
       "| ID | NAME | ROLE   |\n"
       "+----+------+--------+\n"
       "| 1  | acme | owner  |\n"
       "| 22 | beta | member |\n"
       "+----+------+--------+\n",
       ""},
      {{"org", "get", "beta"},
       0,
       "+----+------+--------+\n| ID | NAME | ROLE   |\n+----+------+--------+\n| 22 | beta | member |\n"
       "+----+------+--------+\n",
       ""},
      {{"org", "get", "beta", "--format", "json"},
       0,
       R"({"id":22,"name":"beta","displayName":"Beta","creatorId":4,"role":"member","reservedEnvironments":2})"
       "\n",
       ""},
      {{"org", "list", "--format", "yaml"},
       0,
       "- creatorId: 3\n  displayName: Acme\n  id: 1\n  name: acme\n  reservedEnvironments: 0\n  role: owner\n"
       "- creatorId: 4\n  displayName: Beta\n  id: 22\n  name: beta\n  reservedEnvironments: 2\n  role: member\n",
       ""},
      {{"org", "get", "gamma"}, 1, "", "qo: error: no organization named gamma\n"},
  };
  for (const auto& c : cases) {
    // Labels a case by its subcommand and last argument, such as "get gamma".
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    auto r = s_.Run(c.args);
    EXPECT_EQ(r.exit_code, c.want_status) << r.Describe();
    EXPECT_EQ(r.stdout_text, c.want_stdout);
    EXPECT_EQ(r.stderr_text, c.want_stderr);
  }
  // Every request carries the stored session.
  for (const auto& req : cloud_.Requests()) {
    EXPECT_EQ(req.header.Get("Cookie"), "SID=session-of-alice") << req.method << " " << req.target;
  }
}

TEST_F(OrganizationTest, EmptyList) {
  cloud_.Seed("/v1/organizations", "[]");
  Start();
  // The sentence is the same for both formats: json does not turn it into an empty array.
  for (std::string format : {"default", "json"}) {
    auto r = s_.Run({"organization", "list", "--format", format});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.stdout_text, "No organizations found.\n");
  }
}

TEST_F(OrganizationTest, CreateAndDelete) {
  // The id 7 ties the pieces together: delete is given the name acme, and the request must go to
  // /v1/organizations/7.
  cloud_.AddOrganization({{"id", 7}, {"name", "acme"}, {"role", "owner"}});
  cloud_.Respond("POST", "/v1/organizations", fakecloud::Reply::JSON(201, "{}"));
  cloud_.Respond("DELETE", "/v1/organizations/7", fakecloud::Reply::Empty(204));
  Start();

  auto r = s_.Run({"organization", "create", "newco"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "newco created\n");
  // The single argument newco must fill both name and displayName.
  EXPECT_EQ(cloud_.Last().body, "{\"name\":\"newco\",\"displayName\":\"newco\"}\n");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string answer;  // typed at the question; none: no terminal
    int want_status;
    std::string want_out;  // stdout (with the terminal: its tail)
    std::vector<std::string> want_requests;
  };
  // The forced and confirmed deletions list the organizations first to find the id, then delete. A
  // declined question leaves no requests at all, since it is asked before the lookup. For "other"
  // the lookup is sent but finds nothing, so no DELETE follows. The "empty answer" case types a
  // space, because an empty string here selects the run without a terminal.
  const std::vector<Case> cases = {
      {"forced", {"org", "delete", "acme", "--force"}, "", 0, "acme deleted\n",
       {"GET /v1/organizations", "DELETE /v1/organizations/7"}},
      {"yes", {"org", "delete", "acme"}, "Yes", 0,
       "Deleting organization acme. This cannot be undone.\nacme deleted\n",
       {"GET /v1/organizations", "DELETE /v1/organizations/7"}},
      {"no", {"org", "delete", "acme"}, "n", 1, "qo: error: operation canceled\n", {}},
      {"empty answer", {"org", "delete", "acme"}, " ", 1, "qo: error: operation canceled\n", {}},
      {"not a member", {"org", "delete", "other", "--force"}, "", 1, "",
       {"GET /v1/organizations"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what earlier runs recorded, so want_requests is compared with this case alone.
    cloud_.ClearRequests();
    cmdtest::RunResult r;
    if (c.answer.empty()) {
      r = s_.Run(c.args);
      EXPECT_EQ(r.stdout_text, c.want_out);
    } else {
      // The dialogue waits for the question, then types the answer; the carriage return stands for
      // the Enter key. The ": " at the end of the expected question is not part of the text
      // DeleteCmd passes to Confirm.
      r = s_.Run({.args = c.args,
                  .dialogue = {{"Are you sure you want to delete this organization? [y/n]: ", c.answer + "\r"}},
                  .tty = true});
      // With a terminal the output also holds the question, so only its end is compared. The error
      // text of a declined deletion is looked for here too, not in stderr_text.
      EXPECT_TRUE(r.stdout_text.ends_with(c.want_out)) << r.stdout_text;
    }
    EXPECT_EQ(r.exit_code, c.want_status) << r.Describe();
    EXPECT_EQ(fakecloud::RequestLines(cloud_), c.want_requests);
  }
  // Without a terminal and without --force nothing is deleted.
  auto n = s_.Run({"org", "delete", "acme"});
  EXPECT_EQ(n.exit_code, 1);
  EXPECT_EQ(n.stderr_text, "qo: error: refusing to prompt in non-interactive terminal\n");
}

TEST_F(OrganizationTest, TokenPrintsAnExecCredential) {
  fakecloud::Accounts accounts(cloud_);
  // The cloud accepts the-token as a subject and grants 600 seconds, the number the expiry checks
  // below rely on.
  accounts.AddToken("pat-1", "the-token").SetExchangeLifetime(600);
  ASSERT_TRUE(cloud_.Start());
  fakecloud::Connect(s_, cloud_);
  fakecloud::WriteProfile(s_, {.session = "the-token"});

  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want_org;
  };
  // The organization comes from the argument, from the ORGANIZATION variable and from an argument
  // after -t. The second case also asks for yaml, yet its output is parsed as JSON like the
  // others.
  const std::vector<Case> cases = {
      {{"organization", "token", "acme"}, {}, "acme"},
      {{"organization", "token", "--format", "yaml"}, {{"ORGANIZATION", "beta"}}, "beta"},
      {{"organization", "token", "-t", "the-token", "gamma"}, {}, "gamma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_org);
    // The program reads its own clock at some moment between these two readings, which therefore
    // bound the expiry.
    auto before = std::chrono::system_clock::now();
    auto r = s_.Run({.args = c.args, .env = c.env});
    auto after = std::chrono::system_clock::now();
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    auto cred = json::Parse(r.stdout_text);
    ASSERT_TRUE(cred) << r.stdout_text;
    // The first newline is also the last character, so the credential is exactly one line.
    EXPECT_EQ(r.stdout_text.find('\n'), r.stdout_text.size() - 1);
    auto tokens = accounts.AccessTokens();
    ASSERT_FALSE(tokens.empty());
    // The organization's name is part of the issued token, which shows that the exchange was made
    // for the right one.
    EXPECT_TRUE(tokens.back().starts_with("org-token-" + c.want_org + "-"));
    EXPECT_EQ((*cred)["kind"], "ExecCredential");
    EXPECT_EQ((*cred)["apiVersion"], "client.authentication.k8s.io/v1");
    EXPECT_EQ((*cred)["spec"], json::Value({{"interactive", false}}));
    EXPECT_EQ((*cred)["status"]["token"], tokens.back());
    auto expiry = gofmt::ParseRFC3339((*cred)["status"]["expirationTimestamp"].get<std::string>());
    ASSERT_TRUE(expiry);
    auto at = expiry->ToTimePoint();
    // The lower bound is floored because the program drops the fraction of a second. Started at
    // 10.6 s, it may print 610 s, which is less than 610.6 but not less than 610. The upper bound
    // needs no rounding, since dropping a fraction only makes the expiry earlier.
    EXPECT_GE(at, std::chrono::floor<std::chrono::seconds>(before) + std::chrono::seconds(600));
    EXPECT_LE(at, after + std::chrono::seconds(600));
    auto req = cloud_.Last();
    EXPECT_EQ(req.target, "/apis/tokenexchange.morvane.io/v1alpha1/orgscopedtokens");
    // The exchange sends the session as a bearer token, while the organization requests above
    // carry it in a cookie.
    EXPECT_EQ(req.header.Get("Authorization"), "Bearer the-token");
  }

  // A refused exchange is the command's error.
  auto r = s_.Run({"organization", "token", "acme", "--token", "stale"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "qo: error: Unauthorized: the subject token is not valid\n");
}

// An exchange that answers without a token is an error, and no credential
// is printed.
TEST_F(OrganizationTest, TokenWithoutAnAccessTokenFails) {
  // The token is absent, empty, or absent along with everything else; all three must give the same
  // error.
  const std::vector<std::string> bodies = {R"({"token_type":"Bearer","expires_in":600})", R"({"access_token":""})",
                                           "{}"};
  std::atomic<size_t> next{0};
  cloud_.Route("POST", "/apis/tokenexchange.morvane.io/v1alpha1/orgscopedtokens", [&](const fakecloud::Call&) {
    // Each request takes the next body, so with one exchange per run the answers follow the order
    // of the loop below. The modulo keeps the index in range should more requests arrive.
    return fakecloud::Reply{.status = 200, .body = bodies[next.fetch_add(1) % bodies.size()]};
  });
  ASSERT_TRUE(cloud_.Start());
  fakecloud::Connect(s_, cloud_);
  fakecloud::WriteProfile(s_, {.session = "the-token"});
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    auto r = s_.Run({"organization", "token", "acme"});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    // Standard output must stay empty, so that a caller reading it does not take a partial
    // credential for a real one.
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "qo: error: the token exchange answered without an access token\n");
  }
}

// A session the cloud refuses, expired or not, is reported once with what to
// do; a token given on the command line keeps the cloud's own answer.
TEST_F(OrganizationTest, ARefusedSessionSaysToLogIn) {
  // No token is added to these accounts, so the exchange refuses whatever subject it is given.
  fakecloud::Accounts accounts(cloud_);
  // Listing answers 401 whatever the session, so the expired and live cases differ only in the
  // session itself.
  cloud_.Respond("GET", "/v1/organizations",
                 fakecloud::Reply{.status = 401, .body = R"({"status":401,"title":"Unauthorized","detail":"no session"})"});
  ASSERT_TRUE(cloud_.Start());
  fakecloud::Connect(s_, cloud_);
  // One session ended an hour ago and the other has an hour left. The message says "has expired"
  // for the first and "was refused" for the second.
  const std::string expired = testsession::ExpiringIn(-std::chrono::hours(1));
  const std::string live = testsession::ExpiringIn(std::chrono::hours(1));
  struct Case {
    std::string label;
    std::string session;
    std::vector<std::string> args;
    std::string want;
  };
  // The last case keeps a live session in the profile but passes --token stale. Advice to log in
  // would not help there, so the expected text is the cloud's own refusal.
  const std::vector<Case> cases = {
      {"expired, listing", expired, {"organization", "list"},
       "qo: error: the session of profile \"default\" has expired; run `qo login` to sign in again\n"},
      {"refused, listing", live, {"organization", "list"},
       "qo: error: the session of profile \"default\" was refused by the Morvane cloud; run `qo login` to sign in "
       "again\n"},
      {"expired, token exchange", expired, {"organization", "token", "acme"},
       "qo: error: the session of profile \"default\" has expired; run `qo login` to sign in again\n"},
      {"a token of the command line", live, {"organization", "token", "acme", "--token", "stale"},
       "qo: error: Unauthorized: the subject token is not valid\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Replaces the profile for each case, because the session under test is read from it.
    fakecloud::WriteProfile(s_, {.session = c.session});
    auto r = s_.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, c.want);
  }
}

TEST(ExecCredentialJSON, WholeSecondsInUTC) {
  sdk::auth::TokenExchangeResponse token;
  token.access_token = "tok";
  token.expires_in = 90;
  // The extra 600 milliseconds would give second 51 if the time were rounded; the expected
  // 22:14:50Z shows that the fraction is cut off.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::milliseconds(600));
  auto text = ExecCredentialJSON(token, now);
  ASSERT_TRUE(text) << text.error().Message();
  // Comparing the whole text also fixes the order of the keys and the absence of spaces.
  EXPECT_EQ(*text,
            R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1","spec":{"interactive":false},)"
            R"("status":{"expirationTimestamp":"2023-11-14T22:14:50Z","token":"tok"}})");
}

}  // namespace
}  // namespace qo::cmd::organization
