/*
 * These tests run from pure functions (classifying a credential, building the sign-in body,
 * composing page addresses) to a real callback server on the loopback interface, and end with the
 * drawn QR code. The server tests share a fixture that starts a fresh server for each test and
 * sends requests from a second thread. That thread matters because the server holds a request that
 * carries a code until a redirect is put or the server shuts down, so the test body must be free
 * to do either.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "cmd/qo/login/callback.h"
#include "cmd/qo/login/login.h"
#include "cmd/qo/login/qrcode.h"
#include "lib/http/client.h"
#include "testing/session/session.h"

namespace qo::cmd::login {
namespace {

// The subject has to begin with "robot|" to count as a robot: "robot|" alone does, while
// "x-robot|" falls back to "token". The ID comes from `jti`, and a number there is treated like a
// missing one.
TEST(ParseID, ReadsTheTokensClaims) {
  struct Case {
    std::string name;
    std::string user;
    std::string token;
    std::string want_id;
    std::string want_type;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"user name", "alice", "", "alice", "user", ""},
      {"personal token", "", testsession::Token(R"({"jti":"t1","sub":"user|3"})"), "t1", "token", ""},
      {"robot token", "", testsession::Token(R"({"jti":"t2","sub":"robot|abc"})"), "t2", "robot", ""},
      {"bare robot subject", "", testsession::Token(R"({"jti":"t3","sub":"robot|"})"), "t3", "robot", ""},
      {"robot in the middle", "", testsession::Token(R"({"jti":"t4","sub":"x-robot|"})"), "t4", "token", ""},
      {"no jti", "", testsession::Token(R"({"sub":"user|3"})"), "", "", "token is missing ID"},
      {"jti not a text", "", testsession::Token(R"({"jti":7,"sub":"user|3"})"), "", "", "token is missing ID"},
      {"no sub", "", testsession::Token(R"({"jti":"t5"})"), "", "", "no sub claim in token"},
      {"two segments", "", "a.b", "", "", "token is malformed: token contains an invalid number of segments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseID(c.user, c.token);
    // A non-empty want_error marks a case that must fail; the loop then moves on, because `got`
    // holds no value to compare.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->id, c.want_id);
    EXPECT_EQ(got->token_type, c.want_type);
  }
}

TEST(ConstructAuth, TokensAreTheirOwnPassword) {
  auto a = ConstructAuth({"alice", "user"}, "pw", "");
  EXPECT_EQ(a.password, "pw");
  // For a token the password argument is dropped and the token itself takes its place.
  auto t = ConstructAuth({"t1", "token"}, "ignored", "the-token");
  EXPECT_EQ(t.id, "t1");
  EXPECT_EQ(t.password, "the-token");
  EXPECT_TRUE(t.remember);
  // The exact string pins the field names and their order; a failed marshal becomes "" and so
  // shows up as a mismatch.
  EXPECT_EQ(json::Marshal(t).value_or(""), R"({"id":"t1","password":"the-token","remember":true})");
}

TEST(Addresses, SignInAndResultPages) {
  morvane::Context c;
  c.APIEndpoint = boost::urls::url("https://api.example.test");
  c.AccountsEndpoint = boost::urls::url("https://accounts.example.test");
  // The local address is a query value inside another query value, so it is escaped twice: ":"
  // becomes "%3A" for the inner address, and its "%" then becomes "%25", giving "%253A".
  EXPECT_EQ(SignInAddress(c, "http://127.0.0.1:5000/abc"),
            "https://accounts.example.test/login?returnTo=https%3A%2F%2Fapi.example.test%2Fv1%2FissueTOTP%3F"
            "returnTo%3Dhttp%253A%252F%252F127.0.0.1%253A5000%252Fabc");
  EXPECT_EQ(ResultPage(c, std::nullopt), "https://accounts.example.test/cli/loginResult");
  // The "&" must be escaped, or the message would end there and a second parameter begin.
  EXPECT_EQ(ResultPage(c, "it & failed"), "https://accounts.example.test/cli/loginResult?message=it+%26+failed");
}

class CallbackServerTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use srv_ without a
  // null check.
  void SetUp() override {
    auto s = CallbackServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    srv_ = std::move(*s);
  }
  // Sends a GET without following redirects.
  std::future<Result<http::Response>> Get(std::string url) {
    // The async policy forces a thread of its own; a deferred call would not send the request
    // before get(), after WaitCode had already waited for it in vain. The address is captured by
    // value because the lambda outlives the parameter.
    return std::async(std::launch::async, [url] {
      http::Client client;
      // Redirects stay unfollowed so that the tests can look at the 303 and its Location.
      http::Request req{.url = url, .follow_redirects = false};
      return client.Do(ctx::Background(), req);
    });
  }
  std::unique_ptr<CallbackServer> srv_;
};

TEST_F(CallbackServerTest, HandsTheCodeOverAndSendsTheBrowserOn) {
  EXPECT_TRUE(srv_->Address().starts_with("http://127.0.0.1:" + std::to_string(srv_->Port()) + "/"));
  // Another path takes no code.
  auto stray = Get("http://127.0.0.1:" + std::to_string(srv_->Port()) + "/?totp=evil").get();
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->status_code, 404);

  // The order is fixed: start the request, take the code, put the redirect, and only then collect
  // the response, which depends on that redirect.
  auto callback = Get(srv_->Address() + "?totp=abc");
  EXPECT_EQ(srv_->WaitCode(ctx::Background(), std::chrono::minutes(5)), "abc");
  srv_->PutRedirect("https://accounts.example.test/cli/loginResult");
  auto resp = callback.get();
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 303);
  EXPECT_EQ(resp->header.Get("Location"), "https://accounts.example.test/cli/loginResult");

  // A later callback is sent to the result page too.
  auto later = Get(srv_->Address() + "?totp=again").get();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status_code, 303);
}

TEST_F(CallbackServerTest, ACodeGivenTwiceIsNoCode) {
  auto callback = Get(srv_->Address() + "?totp=a&totp=b");
  EXPECT_EQ(srv_->WaitCode(ctx::Background(), std::chrono::minutes(5)), "");
  // No redirect was put, so it is the shutdown that releases the waiting request, with a 503.
  srv_->Shutdown();
  auto resp = callback.get();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 503);
}

TEST_F(CallbackServerTest, NoCodeInTime) {
  // A timeout and a cancelled context both give an empty code, the same value as for a doubled
  // parameter.
  EXPECT_EQ(srv_->WaitCode(ctx::Background(), std::chrono::milliseconds(0)), "");
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  EXPECT_EQ(srv_->WaitCode(c, std::chrono::minutes(5)), "");
}

TEST_F(CallbackServerTest, ATypedCodeNeverBlocks) {
  // Nobody is waiting yet, so a blocking PutCode would hang the test here. Of two codes the later
  // one wins; of the two redirects below the first one stays.
  srv_->PutCode("first");
  srv_->PutCode("typed");
  EXPECT_EQ(srv_->WaitCode(ctx::Background(), std::chrono::minutes(5)), "typed");
  srv_->PutRedirect("r");
  srv_->PutRedirect("ignored");
  auto resp = Get(srv_->Address()).get();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->header.Get("Location"), "r");
}

TEST(HalfBlockQRCode, SquareOfHalfBlocks) {
  auto qr = HalfBlockQRCode("https://accounts.example.test/login");
  ASSERT_TRUE(qr) << qr.error().Message();
  std::vector<std::string> lines;
  size_t start = 0;
  // The loop relies on each line, the last included, ending in a line break.
  while (start < qr->size()) {
    size_t nl = qr->find('\n', start);
    lines.push_back(qr->substr(start, nl - start));
    start = nl + 1;
  }
  // Version 3 (29 modules) with the quiet zone: 33 columns, 17 lines.
  ASSERT_EQ(lines.size(), 17u);
  for (const auto& l : lines) {
    size_t cols = 0;
    // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
    // skipped. A block character takes three bytes but one column, so 33 of them are 99 bytes and
    // count as 33.
    for (unsigned char ch : l) cols += (ch & 0xC0) != 0x80;
    EXPECT_EQ(cols, 33u);
  }
  // The quiet zone is light.
  EXPECT_TRUE(lines[0].starts_with("\u2588\u2588"));
}

}  // namespace
}  // namespace qo::cmd::login
