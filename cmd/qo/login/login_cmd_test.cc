// qo login and qo logout through the built program against the fake cloud.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/cmdtest/cmdtest.h"
#include "testing/fakecloud/accounts.h"
#include "testing/fakecloud/sandbox.h"
#include "testing/peer/peer.h"
#include "testing/session/session.h"

namespace qo::cmd::login {
namespace {

using fakecloud::ReadConfig;

// Gives each test a cloud of its own with the user "alice" and the organization "acme", and a
// sandbox whose configuration starts without a profile.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    accounts_.AddUser("alice", "pw").SetBrowserUser("alice");
    cloud_.AddOrganization({{"id", 1}, {"name", "acme"}, {"role", "owner"}});
    ASSERT_TRUE(cloud_.Start());
    fakecloud::Connect(s_, cloud_);
  }

  // Reads the file afresh at each call, so it shows what the last run wrote. A missing file or
  // profile gives a null value, which the failure tests check for.
  json::Value Profile(const std::string& name = "default") {
    json::Value cfg = ReadConfig(s_);
    if (!cfg.is_object() || !cfg["morvane"]["profiles"].contains(name)) return json::Value();
    return cfg["morvane"]["profiles"][name];
  }

  // Declared before accounts_, which is built with a reference to it; members are initialized in
  // this order.
  fakecloud::FakeCloud cloud_;
  fakecloud::Accounts accounts_{cloud_};
  cmdtest::Sandbox s_;
};

TEST_F(LoginTest, PasswordFromStdinStoresTheSessionAndLogoutEndsIt) {
  // The newline must be trimmed from the password: the request body checked below holds "pw"
  // without it.
  auto r = s_.Run({.args = {"login", "-u", "alice", "-p", "-"}, .stdin_data = "pw\n"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "");
  // The second request is there because no organization was named, so the first one in the cloud's
  // list is looked up.
  EXPECT_EQ(fakecloud::RequestLines(cloud_), (std::vector<std::string>{"POST /v1/login", "GET /v1/organizations"}));
  // Compared as text, which also fixes the order of the fields.
  EXPECT_EQ(cloud_.Requests().front().body, R"({"id":"alice","password":"pw","remember":true})");

  auto sessions = accounts_.LiveSessions();
  ASSERT_EQ(sessions.size(), 1u);
  json::Value p = Profile();
  EXPECT_EQ(p["id"], "alice");
  EXPECT_EQ(p["type"], "user");
  EXPECT_EQ(p["profileType"], "cloud");
  EXPECT_EQ(p["organization"], "acme");
  // What is stored is the session the cloud issued, not the password.
  EXPECT_EQ(p["session"], sessions[0]);
  EXPECT_EQ(ReadConfig(s_)["morvane"]["default"], "default");
  struct stat st {};
  ASSERT_EQ(stat((s_.Home() / ".qo/config.json").c_str(), &st), 0);
  // The file holds a session, so just its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  cloud_.ClearRequests();
  r = s_.Run({"logout"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "alice logged out\n");
  EXPECT_EQ(fakecloud::RequestLines(cloud_), (std::vector<std::string>{"POST /v1/logout"}));
  // The logout request must carry the stored session as its cookie; otherwise the cloud could not
  // tell which one to end.
  EXPECT_NE(cloud_.Requests().front().header.Get("Cookie").find("SID=" + sessions[0]), std::string::npos);
  EXPECT_TRUE(accounts_.LiveSessions().empty());
  p = Profile();
  // The cleared session disappears from the file as a key instead of staying as an empty string,
  // while the rest of the profile is kept.
  EXPECT_FALSE(p.contains("session"));
  EXPECT_EQ(p["organization"], "acme");
  EXPECT_EQ(p["profileType"], "cloud");
}

// Local removal must not depend on the cloud: the run fails and reports the refused connection,
// yet the session is gone from the file.
TEST_F(LoginTest, LogoutClearsTheSessionEvenWhenTheCloudIsGone) {
  auto r = s_.Run({.args = {"login", "-u", "alice", "-p", "-"}, .stdin_data = "pw"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Stopped after the login, so that there is a stored session and the logout finds a closed port.
  cloud_.Stop();
  r = s_.Run({"logout"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stdout_text, "alice logged out locally\n");
  // The port in the expected text is whatever follows the last colon of the cloud's URL.
  EXPECT_EQ(r.stderr_text, "qo: error: unable to logout: failed to perform request with ID: : Post \"" + cloud_.URL() +
                              "/v1/logout\": dial tcp 127.0.0.1:" + cloud_.URL().substr(cloud_.URL().rfind(':') + 1) +
                              ": connect: connection refused\n");
  EXPECT_FALSE(Profile().contains("session"));
}

// Checks for each case the exact error, the requests that were sent and that no profile was
// written. An empty request list means that the input was refused before anything went over the
// network.
TEST_F(LoginTest, SignInFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stdin_data;
    std::string want_stderr;
    std::vector<std::string> want_requests;
  };
  // Both tokens are well formed and lack one claim each, so they pass the token parser and reach
  // the separate checks of ParseID. The "garbage" case stops in the parser itself.
  const std::string no_jti = testsession::Token(R"({"sub":"user|1"})");
  const std::string no_sub = testsession::Token(R"({"jti":"t-1"})");
  const std::vector<Case> cases = {
      {"wrong password", {"login", "-u", "alice", "-p", "-"}, "nope",
       R"(qo: error: unable to login: unable to parse session cookie: {"status":401,"title":"Unauthorized","detail":"invalid credentials"})"
       "\n",
       {"POST /v1/login"}},
      {"token without ID", {"login", "-t", "-"}, no_jti, "qo: error: token is missing ID\n", {}},
      {"token without subject", {"login", "-t", "-"}, no_sub, "qo: error: no sub claim in token\n", {}},
      {"not a token", {"login", "-t", "-"}, "garbage",
       "qo: error: token is malformed: token contains an invalid number of segments\n", {}},
      {"username and token", {"login", "-u", "alice", "-t", "x"}, "",
       "qo: error: --username and --token can't be used together\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one cloud, so the requests of the previous case have to be dropped first.
    cloud_.ClearRequests();
    auto r = s_.Run({.args = c.args, .stdin_data = c.stdin_data});
    EXPECT_NE(r.exit_code, 0) << r.Describe();
    // The wrong password has the prefix "unable to login" and the bad tokens do not, because
    // ParseID's errors leave SimpleAuth before the prefix is added.
    EXPECT_EQ(r.stderr_text, c.want_stderr);
    EXPECT_EQ(fakecloud::RequestLines(cloud_), c.want_requests);
    // The sandbox is shared too: a case that wrote a profile would also fail the ones after it.
    EXPECT_TRUE(Profile().is_null());
  }
}

// Covers both token kinds: a personal token is exchanged for a session, a robot token is stored
// directly.
TEST_F(LoginTest, TokensSignIn) {
  const std::string personal = testsession::Token(R"({"jti":"pat-1","sub":"user|7"})");
  // The subject is the bare prefix "robot|", the shortest one that still counts as a robot. This
  // token is not registered with the accounts, as it is not sent to sign in.
  const std::string robot = testsession::Token(R"({"jti":"robot-tok-1","sub":"robot|"})");
  accounts_.AddToken("pat-1", personal);

  auto r = s_.Run({.args = {"login", "--token=-"}, .stdin_data = personal + "\n"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // For a token the claim jti takes the place of the user name and the token that of the password.
  EXPECT_EQ(cloud_.Requests().front().body, R"({"id":"pat-1","password":")" + personal + R"(","remember":true})");
  json::Value p = Profile();
  EXPECT_EQ(p["id"], "pat-1");
  EXPECT_EQ(p["type"], "token");
  // The token was exchanged, so the profile must hold the session from the reply instead.
  EXPECT_NE(p["session"], personal);

  // A robot token is the session itself; nothing is sent to sign in.
  cloud_.ClearRequests();
  // The organization is named here because leaving it out would cause a lookup, and the test
  // expects no request at all.
  r = s_.Run({.args = {"login", "--profile", "bot", "--organization", "acme", "-t", "-"}, .stdin_data = robot});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(cloud_.Requests().empty());
  p = Profile("bot");
  EXPECT_EQ(p["id"], "robot-tok-1");
  EXPECT_EQ(p["type"], "robot");
  EXPECT_EQ(p["session"], robot);
  // The latest login becomes the default profile, which is why the plain login below acts on
  // "bot".
  EXPECT_EQ(ReadConfig(s_)["morvane"]["default"], "bot");

  // Signing in again with the robot profile needs no request either.
  r = s_.Run({"login"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "robot-tok-1 logged in to organization acme\n");
  EXPECT_TRUE(cloud_.Requests().empty());
}

// The mismatch is found in AfterApply, so the password is not sent and the cloud sees no request.
TEST_F(LoginTest, OrganizationOfTheProfileIsKept) {
  fakecloud::WriteProfile(s_, {.organization = "acme"});
  auto r = s_.Run({.args = {"login", "--organization", "other", "-u", "alice", "-p", "-"}, .stdin_data = "pw"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stderr_text,
            "qo: error: requested organization \"other\" does not match profile organization \"acme\"; create a new "
            "profile by passing --profile or update the organization with `qo profile set`\n");
  EXPECT_TRUE(cloud_.Requests().empty());
}

// Does without the fixture, whose cloud has an organization. The sign-in itself succeeds here, and
// the login then fails while choosing one.
TEST(LoginWithoutOrganizations, PointsToTheAccountsSite) {
  fakecloud::FakeCloud cloud;
  fakecloud::Accounts accounts(cloud);
  accounts.AddUser("alice", "pw");
  cloud.Seed("/v1/organizations", "[]");
  ASSERT_TRUE(cloud.Start());
  cmdtest::Sandbox s;
  fakecloud::Connect(s, cloud);
  auto r = s.Run({.args = {"login", "-u", "alice", "-p", "-", "--domain", "https://example.test"}, .stdin_data = "pw"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stderr_text,
            "qo: error: unable to login: You must create an organization to use Morvane. Visit "
            "https://accounts.example.test to create one.\n");
}

// A warning does not stop the login: each case must exit with 0, and standard output must hold the
// warning or nothing.
TEST_F(LoginTest, SecretsOnTheCommandLineAreWarnedAbout) {
  const std::string personal = testsession::Token(R"({"jti":"pat-2","sub":"user|7"})");
  accounts_.AddToken("pat-2", personal);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stdin_data;
    std::string want_stdout;
  };
  // The token is tried as a separate argument and joined with "=", since both forms show in the
  // process list. The last two cases pass "-" and must stay silent.
  const std::vector<Case> cases = {
      {"password", {"login", "-u", "alice", "-p", "pw"}, "",
       "WARNING: A password given on the command line can be seen by other users of this machine; use "
       "--password=- to read it from standard input.\n"},
      {"token", {"login", "-t", personal}, "",
       "WARNING: A token given on the command line can be seen by other users of this machine; use "
       "--token=- to read it from standard input.\n"},
      {"token as --token=", {"login", "--token=" + personal}, "",
       "WARNING: A token given on the command line can be seen by other users of this machine; use "
       "--token=- to read it from standard input.\n"},
      {"token from standard input", {"login", "-t", "-"}, personal, ""},
      {"password from standard input", {"login", "-u", "alice", "-p", "-"}, "pw", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s_.Run({.args = c.args, .stdin_data = c.stdin_data});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.stdout_text, c.want_stdout);
  }
}

// A sign-in reply without a session carries at most 2 KiB of its body into
// the error, however large the reply.
TEST(LoginReply, AHugeReplyIsCutInTheError) {
  fakecloud::FakeCloud cloud;
  // 10 << 20 is 10485760 bytes, far above the 2048 that may end up in the error.
  const std::string page(10 << 20, 'x');
  cloud.Respond("POST", "/v1/login", fakecloud::Reply{.status = 401, .body = page, .content_type = "text/html"});
  ASSERT_TRUE(cloud.Start());
  cmdtest::Sandbox s;
  fakecloud::Connect(s, cloud);
  auto r = s.Run({.args = {"login", "-u", "alice", "-p", "-"}, .stdin_data = "pw"});
  // The description is shortened so that a failure does not flood the test log.
  EXPECT_EQ(r.exit_code, 1) << r.Describe().substr(0, 400);
  EXPECT_EQ(r.stderr_text, "qo: error: unable to login: unable to parse session cookie: " + page.substr(0, 2048) + "\n");
}

// A browser stand-in that follows the sign-in redirects with curl, in the
// background as a browser would, and records the page it ends on.
std::string WriteBrowser(const cmdtest::Sandbox& s) {
  auto dir = s.Root().string();
  // The subshell runs in the background with its streams detached, so the script returns at once.
  // Were it to wait for curl, an opener that waits for the script would block the login that curl
  // itself is waiting for.
  auto path = s.WriteFile("browser",
                          "#!/bin/sh\n"
                          "( curl -sS -L -o '" + dir + "/page' \"$1\" 2>'" + dir + "/curl.err'; echo $? >'" + dir +
                              "/browser.done' ) </dev/null >/dev/null 2>&1 &\n");
  chmod(path.c_str(), 0755);
  return path.string();
}

// Waits until the stand-in's curl has finished; its exit code.
std::string WaitBrowser(const cmdtest::Sandbox& s) {
  // 3000 rounds of 10 ms allow about 30 seconds. The shell creates browser.done before echo writes
  // to it, so an empty file counts as not finished.
  for (int i = 0; i < 3000; ++i) {
    if (auto done = s.ReadFile("browser.done"); done && !done->empty()) return *done;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Differs from any exit code, so the comparison with "0\n" fails and shows this text.
  return "browser did not finish";
}

// Follows the whole redirect chain: accounts login, code issue, local callback, and at last the
// result page.
TEST_F(LoginTest, BrowserSignInThroughTheCallback) {
  QO_REQUIRE_PEER(curl, "curl");
  s_.SetEnv("BROWSER", WriteBrowser(s_));
  auto r = s_.Run({"login"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "alice logged in to organization acme\n");
  // The program can exit while curl is still fetching the result page, so the page is read after
  // curl has finished.
  EXPECT_EQ(WaitBrowser(s_), "0\n") << s_.ReadFile("curl.err").value_or("");
  EXPECT_EQ(s_.ReadFile("page"), "Logged in\n");

  auto reqs = cloud_.Requests();
  std::vector<std::string> paths;
  // The query is cut off because it contains the code and the callback address, which vary; a
  // target without "?" stays whole.
  for (const auto& req : reqs) paths.push_back(req.method + " " + req.target.substr(0, req.target.find('?')));
  // The organization is inferred, then checked.
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /login", "GET /v1/issueTOTP", "GET /v1/checkTOTP",
                                             "GET /v1/organizations", "GET /v1/organizations",
                                             "GET /cli/loginResult"}));
  // The callback address is on the loopback interface, on a path of its own.
  auto& issue = reqs[1];
  // The address is escaped once here: the outer layer was undone when the login page redirected to
  // this request.
  EXPECT_NE(issue.target.find("returnTo=http%3A%2F%2F127.0.0.1%3A"), std::string::npos) << issue.target;
  json::Value p = Profile();
  EXPECT_EQ(p["id"], "alice");
  EXPECT_EQ(p["type"], "user");
  EXPECT_EQ(p["organization"], "acme");
}

// A name passed with --organization is not checked while storing the session, so the failure comes
// from the later lookup. Both the terminal and the browser must be told the same reason.
TEST_F(LoginTest, BrowserSignInReportsAFailedOrganizationCheckToTheBrowser) {
  QO_REQUIRE_PEER(curl, "curl");
  s_.SetEnv("BROWSER", WriteBrowser(s_));
  auto r = s_.Run({"login", "--organization", "nope"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stderr_text, "qo: error: unable to login: could not find an organization with given name\n");
  EXPECT_EQ(WaitBrowser(s_), "0\n");
  EXPECT_EQ(s_.ReadFile("page"), "Login failed: could not find an organization with given name\n");
  // The session was stored before the check.
  EXPECT_EQ(Profile()["organization"], "nope");
}

TEST_F(LoginTest, DeviceCodeSignIn) {
  // Issued in advance, in place of the code that the accounts site would show to the user.
  std::string code = accounts_.IssueCode("alice");
  // A terminal is needed because the prompt refuses to work without one. "\r" is what the Enter
  // key sends, and the wide screen leaves room for the long address.
  auto r = s_.Run({.args = {"login", "--use-device-code", "--qr-code"},
                   .dialogue = {{"Code: ", code + "\r"}},
                   .tty = true,
                   .columns = 400});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The full block character is one of those the QR code is drawn with and appears in none of the
  // other messages checked here.
  EXPECT_NE(r.stdout_text.find("\u2588"), std::string::npos) << "no QR code:\n" << r.stdout_text;
  // Built inside out like SignInAddress does, so the last return address is escaped twice.
  std::string address = cloud_.URL() + "/login?returnTo=" +
                        http::QueryEscape(cloud_.URL() + "/v1/issueTOTP?returnTo=" +
                                          http::QueryEscape(cloud_.URL() + "/cli/loginCode"));
  EXPECT_NE(r.stdout_text.find("Please go to " + address + " and then enter code\n"), std::string::npos)
      << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("alice logged in to organization acme\n"), std::string::npos) << r.stdout_text;
  EXPECT_EQ(Profile()["id"], "alice");
}

TEST_F(LoginTest, WithoutABrowserTheDeviceSignInTakesOver) {
  // The path does not exist, so opening the browser fails and the device flow starts without
  // --use-device-code.
  s_.SetEnv("BROWSER", (s_.Root() / "no-such-browser").string());
  auto r = s_.Run({"login", "--qr-code"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(r.stdout_text.starts_with("Could not open a browser!\n")) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("\u2588"), std::string::npos);
  // There is no terminal in this run, so the flow ends at the code prompt. By then the notice and
  // the QR code have been printed, which is what the test is after.
  EXPECT_EQ(r.stderr_text, "qo: error: unable to login: refusing to prompt in non-interactive terminal\n");
}

// The unknown code gets a reply without a user name, so the exchange fails before SetSession and
// no profile appears.
TEST_F(LoginTest, AnExpiredCodeFails) {
  auto r = s_.Run({.args = {"login", "--use-device-code"}, .dialogue = {{"Code: ", "code-unknown\r"}}, .tty = true,
                   .columns = 400});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // The error is sought in standard output because the run on a terminal delivers it there, next
  // to the prompt; hence the search for a part instead of an exact match.
  EXPECT_NE(r.stdout_text.find("qo: error: unable to login: failed to get user details, code may have expired"),
            std::string::npos)
      << r.stdout_text;
  EXPECT_TRUE(Profile().is_null());
}

// Nothing secret reaches the output, also with every debug level on.
TEST_F(LoginTest, SecretsStayOutOfTheOutput) {
  const std::string personal = testsession::Token(R"({"jti":"pat-9","sub":"user|7"})");
  accounts_.AddToken("pat-9", personal);
  std::string all;
  // Gathers both streams of every run, and requires success so that a command that stopped early
  // cannot pass for one that kept its secrets.
  auto run = [&](cmdtest::RunOptions o) {
    auto r = s_.Run(o);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    all += r.stdout_text + r.stderr_text;
  };
  // A longer password than the fixture's "pw", whose two letters could turn up in ordinary output
  // by chance.
  accounts_.AddUser("alice", "secret-pw");
  run({.args = {"login", "-d", "-d", "-d", "-u", "alice", "-p", "-"}, .stdin_data = "secret-pw"});
  // Run after each of the two logins, so that the token exchange is covered with a user's session
  // and with a personal token's.
  run({.args = {"organization", "token", "-d", "-d", "-d", "acme"}});
  run({.args = {"login", "-d", "-d", "-d", "-t", "-"}, .stdin_data = personal});
  run({.args = {"organization", "token", "-d", "-d", "-d", "acme"}});
  run({.args = {"logout", "-d", "-d", "-d"}});
  std::vector<std::string> secrets = {"secret-pw", personal};
  // The sessions and access tokens are made by the cloud during the runs, so they are collected
  // afterwards.
  for (const auto& s : accounts_.IssuedSessions()) secrets.push_back(s);
  for (const auto& t : accounts_.AccessTokens()) secrets.push_back(t);
  // Two secrets are fixed above, so at least three must have come from the cloud; with fewer, the
  // search below would prove too little.
  ASSERT_GE(secrets.size(), 5u);
  for (size_t i = 0; i < secrets.size(); ++i) {
    // The exchanged tokens are the result of `organization token`.
    if (secrets[i].starts_with("org-token-")) continue;
    // The message gives the index, so that the failure text it adds does not repeat the secret.
    EXPECT_EQ(all.find(secrets[i]), std::string::npos) << "secret " << i << " in output";
  }
}

}  // namespace
}  // namespace qo::cmd::login
