// Every operation of the service clients: the request that reaches the
// cloud (method, escaped target, body bytes, headers) and the decoding of
// its reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/service/accounts/accounts.h"
#include "sdk/service/auth/auth.h"
#include "sdk/service/organizations/organizations.h"
#include "sdk/service/repositories/repositories.h"
#include "sdk/service/repositorypermission/repositorypermission.h"
#include "sdk/service/robots/robots.h"
#include "sdk/service/teams/teams.h"
#include "sdk/service/tokens/tokens.h"
#include "sdk/service/userinfo/userinfo.h"
#include "sdk/service/users/users.h"
#include "testing/fakecloud/fakecloud.h"

namespace qo::sdk {
namespace {

using fakecloud::FakeCloud;
using fakecloud::Reply;
using testing::HasSubstr;

// Hex digits and hyphens need no escaping in a path, so the tests can build expected targets by
// joining these ids to a prefix.
constexpr char kRobot[] = "6f1c2b9e-1d2a-4c3b-9e8f-0a1b2c3d4e5f";
constexpr char kTeam[] = "0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a";
constexpr char kToken[] = "c0ffee00-1234-4abc-8def-001122334455";

// Runs a local fake cloud that answers any path with whatever reply_ holds. A test sets reply_,
// calls a client and then inspects the recorded request. No route checks the path, so a wrong
// target shows up in the comparison and not as an error reply.
class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    // The handler captures this and reads reply_ when a request arrives, so assigning a new reply
    // takes effect without a new route.
    cloud_.Route("GET", "/{p...}", [this](const fakecloud::Call&) { return reply_; });
    // The same catch-all for the writing methods. A client that used the wrong method would still
    // get an answer, and the check of the method would then report it.
    for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) {
      cloud_.Route(m, "/{p...}", [this](const fakecloud::Call&) { return reply_; });
    }
    // If the server does not start, the assertion leaves SetUp here, before a configuration is
    // taken from it.
    ASSERT_TRUE(cloud_.Start());
    cfg_ = cloud_.Config();
  }

  FakeCloud cloud_;
  Config cfg_;
  // An empty object is the default because it decodes into record results; tests that list plain
  // arrays replace it.
  Reply reply_ = Reply::JSON(200, "{}");
  // A default context, shared by the calls of a test.
  ctx::Ctx ctx_;
};

// Turns a Result of some type into a Status by dropping the value and keeping the error, so that
// reading operations fit the same table as those that return a Status.
template <typename R>
Status Drop(const R& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// One row of the request table: a call and the exact request it has to cause. Rows are filled by
// position, and reply comes last so that most of them can leave it out.
struct Expect {
  std::string name;
  // Configuration and context are passed in, so the rows' lambdas capture nothing. Their auto&
  // parameters become references to const.
  std::function<Status(const Config&, const ctx::Ctx&)> call;
  std::string method;
  // The path as sent, still escaped, with the query if there is one.
  std::string target;
  // Includes the newline that ends a JSON body; leaving it out of a row makes the comparison fail.
  std::string body;  // exact bytes; empty for none
  // Operations that decode into a vector need "[]" instead, as an object is not an array.
  std::string reply = "{}";
};

// Checks the request of each listed operation in one loop. The literals namespace allows "..."s,
// which makes a std::string that can be joined to the id arrays; two plain character arrays cannot
// be added.
TEST_F(ServiceTest, Requests) {
  using namespace std::string_literals;
  // Bodies are compared as bytes, so key order and the absence of spaces count. Some rows carry
  // awkward values on purpose: "Acme & Co <1>" must keep its & and < unescaped, and user id
  // 18446744073709551615, the largest 64-bit unsigned value, must not turn negative.
  Expect cases[] = {
      // organizations
      {"org create",
       [](auto& c, auto& x) { return organizations::NewClient(c).Create(x, {"acme", "Acme & Co <1>"}); },
       "POST", "/v1/organizations", "{\"name\":\"acme\",\"displayName\":\"Acme & Co <1>\"}\n"},
      {"org get", [](auto& c, auto& x) -> Status { return Drop(organizations::NewClient(c).Get(x, 7)); },
       "GET", "/v1/organizations/7", ""},
      {"org list", [](auto& c, auto& x) -> Status { return Drop(organizations::NewClient(c).List(x)); },
       "GET", "/v1/organizations", "", "[]"},
      {"org delete", [](auto& c, auto& x) { return organizations::NewClient(c).Delete(x, 7); }, "DELETE",
       "/v1/organizations/7", ""},
      {"org robots",
       [](auto& c, auto& x) -> Status { return Drop(organizations::NewClient(c).ListRobots(x, 7)); },
       "GET", "/v1/organizations/7/robots", "", "[]"},
      {"org teams",
       [](auto& c, auto& x) -> Status { return Drop(organizations::NewClient(c).ListTeams(x, 7)); },
       "GET", "/v1/organizations/7/teams", "", "[]"},
      {"org invites",
       [](auto& c, auto& x) -> Status { return Drop(organizations::NewClient(c).ListInvites(x, 7)); },
       "GET", "/v1/organizations/7/invites", "", "[]"},
      {"org invite",
       [](auto& c, auto& x) { return organizations::NewClient(c).CreateInvite(x, 7, {"a@b.example", "member"}); },
       "POST", "/v1/organizations/7/invites", "{\"email\":\"a@b.example\",\"organizationPermission\":\"member\"}\n"},
      {"org uninvite", [](auto& c, auto& x) { return organizations::NewClient(c).DeleteInvite(x, 7, 3); }, "DELETE",
       "/v1/organizations/7/invites/3", ""},
      {"org members",
       [](auto& c, auto& x) -> Status { return Drop(organizations::NewClient(c).ListMembers(x, 7)); },
       "GET", "/v1/organizations/7/members", "", "[]"},
      {"org remove member", [](auto& c, auto& x) { return organizations::NewClient(c).RemoveMember(x, 7, 18446744073709551615u); },
       "DELETE", "/v1/organizations/7/members/18446744073709551615", ""},
      // accounts and the user
      {"account get", [](auto& c, auto& x) -> Status { return Drop(accounts::NewClient(c).Get(x, "acme")); },
       "GET", "/v1/accounts/acme", ""},
      {"account get escaped",
       [](auto& c, auto& x) -> Status { return Drop(accounts::NewClient(c).Get(x, "a b/../c?d")); },
       "GET", "/v1/accounts/a%20b%2F..%2Fc%3Fd", ""},
      {"account list", [](auto& c, auto& x) -> Status { return Drop(accounts::NewClient(c).List(x)); },
       "GET", "/v1/accounts", "", "[]"},
      {"self", [](auto& c, auto& x) -> Status { return Drop(userinfo::NewClient(c).Get(x)); }, "GET",
       "/v1/self", ""},
      // tokens and users
      {"token create",
       [](auto& c, auto& x) -> Status {
         // The braces follow the nested records: the attributes with the name "ci", then the owner
         // reference with type "users" and id "42". The expected body shows that this
         // relationship's key is "Owner", with a capital letter.
         tokens::TokenCreateParameters p{{"ci"}, {{{"users", "42"}}}};
         return Drop(tokens::NewClient(c).Create(x, p));
       },
       "POST", "/v1/tokens",
       R"({"data":{"type":"tokens","attributes":{"name":"ci"},"relationships":{"Owner":{"data":{"type":"users","id":"42"}}}}})"
       "\n"},
      {"token get", [](auto& c, auto& x) -> Status { return Drop(tokens::NewClient(c).Get(x, kToken)); },
       "GET", "/v1/tokens/"s + kToken, ""},
      {"token update",
       [](auto& c, auto& x) -> Status {
         // The id is given once but appears twice in the request, in the path and in the data
         // object.
         tokens::TokenUpdateParameters p{kToken, {"renamed"}};
         // Update takes a pointer; the null case is covered by the test of refused calls.
         return Drop(tokens::NewClient(c).Update(x, &p));
       },
       "PATCH", "/v1/tokens/"s + kToken,
       R"({"data":{"type":"tokens","id":")"s + kToken + R"(","attributes":{"name":"renamed"}}})" + "\n"},
      {"token delete", [](auto& c, auto& x) { return tokens::NewClient(c).Delete(x, kToken); }, "DELETE",
       "/v1/tokens/"s + kToken, ""},
      {"user tokens",
       [](auto& c, auto& x) -> Status { return Drop(users::NewClient(c).ListTokens(x, 42)); }, "GET",
       "/v1/users/42/tokens", ""},
      // robots
      {"robot create",
       [](auto& c, auto& x) -> Status {
         // The resource type "robots" is not given here, yet the expected body has it, since
         // Create adds it.
         robots::RobotCreateParameters p{{"deployer", "ships it"}, {{{"organization", "7"}}}};
         return Drop(robots::NewClient(c).Create(x, p));
       },
       "POST", "/v2/robots",
       R"({"data":{"type":"robots","attributes":{"name":"deployer","description":"ships it"},"relationships":{"organization":{"data":{"type":"organization","id":"7"}}}}})"
       "\n"},
      {"robot get", [](auto& c, auto& x) -> Status { return Drop(robots::NewClient(c).Get(x, kRobot)); },
       "GET", "/v2/robots/"s + kRobot, ""},
      {"robot tokens",
       [](auto& c, auto& x) -> Status { return Drop(robots::NewClient(c).ListTokens(x, kRobot)); },
       "GET", "/v2/robots/"s + kRobot + "/tokens", ""},
      {"robot delete", [](auto& c, auto& x) { return robots::NewClient(c).Delete(x, kRobot); }, "DELETE",
       "/v2/robots/"s + kRobot, ""},
      {"robot join team",
       [](auto& c, auto& x) { return robots::NewClient(c).CreateTeamMembership(x, kRobot, {"teams", kTeam}); }, "POST",
       "/v2/robots/"s + kRobot + "/relationships/teams", R"({"data":[{"type":"teams","id":")"s + kTeam + "\"}]}\n"},
      {"robot leave team",
       [](auto& c, auto& x) { return robots::NewClient(c).DeleteTeamMembership(x, kRobot, {"teams", kTeam}); }, "DELETE",
       "/v2/robots/"s + kRobot + "/relationships/teams", R"({"data":[{"type":"teams","id":")"s + kTeam + "\"}]}\n"},
      // teams
      {"team create",
       [](auto& c, auto& x) -> Status { return Drop(teams::NewClient(c).Create(x, {"platform", 7})); },
       "POST", "/v1/teams", "{\"name\":\"platform\",\"organizationId\":7}\n"},
      {"team get", [](auto& c, auto& x) -> Status { return Drop(teams::NewClient(c).Get(x, kTeam)); },
       "GET", "/v1/teams/"s + kTeam, ""},
      {"team delete", [](auto& c, auto& x) { return teams::NewClient(c).Delete(x, kTeam); }, "DELETE",
       "/v1/teams/"s + kTeam, ""},
      // repositories
      {"repo create", [](auto& c, auto& x) { return repositories::NewClient(c).CreateOrUpdate(x, "acme", "configs"); },
       "PUT", "/v1/repositories/acme/configs", "{\"public\":true,\"publish\":false}\n"},
      {"repo private published",
       [](auto& c, auto& x) {
         // Both options change their flag, so the body is the reverse of the default one in the
         // row above.
         return repositories::NewClient(c).CreateOrUpdateWithOptions(
             x, "acme", "configs", {repositories::WithPrivate(), repositories::WithPublish()});
       },
       "PUT", "/v1/repositories/acme/configs", "{\"public\":false,\"publish\":true}\n"},
      {"repo no options",
       [](auto& c, auto& x) { return repositories::NewClient(c).CreateOrUpdateWithOptions(x, "acme", "configs", {}); },
       "PUT", "/v1/repositories/acme/configs", "{\"public\":false,\"publish\":false}\n"},
      {"repo get",
       [](auto& c, auto& x) -> Status {
         // A lookup has no body and thus no Content-Type either.
         return Drop(repositories::NewClient(c).Get(x, "acme", "configs"));
       },
       "GET", "/v1/repositories/acme/configs", ""},
      {"repo get slash in name",
       [](auto& c, auto& x) -> Status {
         // The slash separates two path segments and must arrive as a slash, not as %2F. An
         // account name is treated differently: there a slash is escaped, as the account row above
         // shows.
         return Drop(repositories::NewClient(c).Get(x, "acme", "team/configs"));
       },
       "GET", "/v1/repositories/acme/team/configs", ""},
      {"repo get nested name escapes each segment",
       [](auto& c, auto& x) -> Status {
         // The name is split at the slash and the parts are escaped singly: the space becomes %20,
         // ? becomes %3F and # becomes %23. Left as they are, ? would start a query and # a
         // fragment, cutting the name short.
         return Drop(repositories::NewClient(c).Get(x, "acme", "a b/c?d#e"));
       },
       "GET", "/v1/repositories/acme/a%20b/c%3Fd%23e", ""},
      {"repo list",
       [](auto& c, auto& x) -> Status {
         // Shows that a list option reaches the request: the number 100 ends up as the text
         // size=100. The next row leaves the options out and expects no question mark.
         return Drop(repositories::NewClient(c).List(x, "acme", {common::WithSize(100)}));
       },
       "GET", "/v1/repositories/acme?size=100", ""},
      {"repo list no options",
       [](auto& c, auto& x) -> Status { return Drop(repositories::NewClient(c).List(x, "acme")); },
       "GET", "/v1/repositories/acme", ""},
      {"repo delete", [](auto& c, auto& x) { return repositories::NewClient(c).Delete(x, "acme", "configs"); }, "DELETE",
       "/v1/repositories/acme/configs", ""},
      // repository permissions
      {"permission create",
       [](auto& c, auto& x) {
         // The first value is the permission and the second the repository; they part ways, one
         // into the body, the other into the path.
         return repositorypermission::NewClient(c).Create(x, "acme", kTeam, {"read", "configs"});
       },
       "PUT", "/v1/repoPermissions/acme/teams/"s + kTeam + "/configs", "{\"permission\":\"read\"}\n"},
      {"permission create slash in name",
       [](auto& c, auto& x) {
         // Slashes in a repository name are kept here as well, so both services address the same
         // repository alike.
         return repositorypermission::NewClient(c).Create(x, "acme", kTeam, {"write", "a/b"});
       },
       "PUT", "/v1/repoPermissions/acme/teams/"s + kTeam + "/a/b", "{\"permission\":\"write\"}\n"},
      {"permission delete",
       [](auto& c, auto& x) { return repositorypermission::NewClient(c).Delete(x, "acme", kTeam, {"configs"}); },
       "DELETE", "/v1/repoPermissions/acme/teams/"s + kTeam + "/configs", ""},
      {"permission list",
       [](auto& c, auto& x) -> Status {
         // The target ends at the team id, with no slash after it.
         return Drop(repositorypermission::NewClient(c).List(x, "acme", kTeam));
       },
       "GET", "/v1/repoPermissions/acme/teams/"s + kTeam, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests are recorded across calls; clearing them lets the row count its own request alone.
    cloud_.ClearRequests();
    // Set before the call, because the handler reads reply_ while the call is running.
    reply_ = Reply::JSON(200, c.reply);
    Status st = c.call(cfg_, ctx_);
    // An assertion leaves the whole test, so rows after a failed one are not run. The expectations
    // below merely record a failure and go on.
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto reqs = cloud_.Requests();
    // Exactly one request means no extra lookup or retry. It also guards the access to the first
    // element.
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    // An empty string in the table means that no body may be sent.
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header.Get("User-Agent"), "qo-sdk-go");
    // The type has to be absent when there is no body, and an absent header reads as an empty
    // string.
    EXPECT_EQ(r.header.Get("Content-Type"), c.body.empty() ? "" : "application/json");
    // Counts the values because the id itself is not known to the test; two would mean that the
    // header was added twice.
    EXPECT_EQ(r.header.Values("X-Request-Id").size(), 1u);
  }
}

// Values that cannot form a path segment have to be refused by the client itself. Sent as given, a
// DELETE on acme/.. could be resolved to the level above, and an empty name would leave just the
// account's path.
TEST_F(ServiceTest, RefusedNamesSendNothing) {
  // call takes no arguments here, because the lambdas capture the fixture and use its
  // configuration directly.
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string error;
  } cases[] = {
      {"repo delete dot-dot", [&] { return repositories::NewClient(cfg_).Delete(ctx_, "acme", ".."); },
       "invalid repository name \"..\": must not be \".\" or \"..\""},
      {"repo delete empty", [&] { return repositories::NewClient(cfg_).Delete(ctx_, "acme", ""); },
       "invalid repository name \"\": must not be empty"},
      {"repo list dot account",
       [&]() -> Status { return Drop(repositories::NewClient(cfg_).List(ctx_, ".")); },
       "invalid account name \".\": must not be \".\" or \"..\""},
      {"repo get nested dot-dot", [&]() -> Status { return Drop(repositories::NewClient(cfg_).Get(ctx_, "acme", "a/../b")); },
       "invalid repository name \"a/../b\": a segment between \"/\" must not be empty, \".\" or \"..\""},
      {"repo delete nested empty segment", [&] { return repositories::NewClient(cfg_).Delete(ctx_, "acme", "a//b"); },
       "invalid repository name \"a//b\": a segment between \"/\" must not be empty, \".\" or \"..\""},
      {"repo delete trailing slash", [&] { return repositories::NewClient(cfg_).Delete(ctx_, "acme", "a/"); },
       "invalid repository name \"a/\": a segment between \"/\" must not be empty, \".\" or \"..\""},
      {"permission delete nested dot", [&] { return repositorypermission::NewClient(cfg_).Delete(ctx_, "acme", kTeam, {"./x"}); },
       "invalid repository name \"./x\": a segment between \"/\" must not be empty, \".\" or \"..\""},
      {"permission delete dot-dot",
       [&] { return repositorypermission::NewClient(cfg_).Delete(ctx_, "acme", kTeam, {".."}); },
       "invalid repository name \"..\": must not be \".\" or \"..\""},
      {"team delete empty", [&] { return teams::NewClient(cfg_).Delete(ctx_, ""); },
       "invalid team id name \"\": must not be empty"},
      {"robot delete dot-dot", [&] { return robots::NewClient(cfg_).Delete(ctx_, ".."); },
       "invalid robot id name \"..\": must not be \".\" or \"..\""},
      {"token update without parameters",
       [&]() -> Status { return Drop(tokens::NewClient(cfg_).Update(ctx_, nullptr)); },
       "parameters must be supplied"},
  };
  // Rows cover single and nested names. In "a/../b", "a//b", "a/" and "./x" just one segment is
  // bad, and that is enough to refuse the whole name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.call();
    ASSERT_FALSE(st.has_value());
    // The whole text is compared. The kind of value is followed by the word "name", which is why a
    // team id reads as "team id name".
    EXPECT_EQ(st.error().Message(), c.error);
  }
  // Checked once after the loop and without clearing in between, so a request sent by any of the
  // rows fails the test.
  EXPECT_TRUE(cloud_.Requests().empty());
}

// Covers the token exchange, which sends a form and not JSON, and how different operations treat a
// base address that has a path.
TEST_F(ServiceTest, TokenExchangeForm) {
  // A base address with a path: the exchange's path replaces it.
  Config cfg = NewConfig({[&](Config& c) {
    // The added /api/ makes the two kinds of path distinguishable: with a bare host, a path from
    // the root and one below the base would look the same.
    c.client = NewClient({[&](HTTPClient& h) { h.base_url = cloud_.URL() + "/api/"; }});
  }});
  reply_ = Reply::JSON(200, R"({"access_token":"at","issued_token_type":"urn:x","token_type":"N_A","expires_in":3600})");
  // The space and the & are there to test the form encoding; an unescaped & would split the token
  // into two fields.
  auto got = auth::NewClient(cfg).GetOrgScopedToken(ctx_, "acme corp", "id.tok&en");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->access_token, "at");
  EXPECT_EQ(got->expires_in, 3600);
  auto r = cloud_.Last();
  EXPECT_EQ(r.method, "POST");
  // There is no /api in front, so the path starts at the root of the host.
  EXPECT_EQ(r.target, "/apis/tokenexchange.morvane.io/v1alpha1/orgscopedtokens");
  // Fields are sorted by key, and the repeated audience keeps both its values. Form encoding turns
  // a space into +, a colon into %3A and & into %26, so "acme corp" arrives as acme+corp.
  EXPECT_EQ(r.body,
            "audience=morvane%3Aspaces%3Aapi&audience=morvane%3Aspaces%3Acontrolplanes"
            "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange"
            "&scope=morvane%3Aorg%3Aacme+corp&subject_token=id.tok%26en"
            "&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aid_token");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/x-www-form-urlencoded");
  // The same token is also sent as a header, where it stays as it is: form encoding applies to the
  // body alone.
  EXPECT_EQ(r.header.Get("Authorization"), "Bearer id.tok&en");
  // The length counts the encoded bytes, not those of the original values.
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(r.body.size()));

  // Users' token listing also starts at the root; the rest stays below /api/.
  reply_ = Reply::JSON(200, R"({"data":[]})");
  // The assertion ensures that the call succeeded, so Last() below refers to this request and not
  // to the exchange.
  ASSERT_TRUE(users::NewClient(cfg).ListTokens(ctx_, 42));
  EXPECT_EQ(cloud_.Last().target, "/v1/users/42/tokens");
  ASSERT_TRUE(teams::NewClient(cfg).Delete(ctx_, kTeam));
  EXPECT_EQ(cloud_.Last().target, std::string("/api/v1/teams/") + kTeam);
}

// Checks how replies are decoded and how failures are reported. The parts run in sequence and
// share reply_, so each new reply stays in force until the next assignment.
TEST_F(ServiceTest, Replies) {
  // Three organizations whose names differ in case or are equal, to pin down the lookup by name.
  // The last two omit fields, which must not make decoding fail.
  reply_ = Reply::JSON(200, R"([{"id":7,"name":"Acme","displayName":"A","creatorId":1,"role":"owner","reservedEnvironments":2},
                              {"id":8,"name":"acme","role":"member"},{"id":9,"name":"acme"}])");
  auto orgs = organizations::NewClient(cfg_);
  // Id 7 is passed over because "Acme" differs in case, and 8 wins over 9 because it comes first.
  auto id = orgs.GetOrgID(ctx_, "acme");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, 8u);
  // Matches none of the three names, so this also shows that case is not ignored as a fallback.
  auto none = orgs.GetOrgID(ctx_, "ACME");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "could not find an organization with given name");
  // Reuses the same reply, since the handler returns it for each request.
  auto list = orgs.List(ctx_);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[0].reserved_environments, 2);
  EXPECT_EQ((*list)[0].role, "owner");

  // A failing listing is returned as it is.
  reply_ = Reply::Error(401, "Unauthorized", "session expired");
  // An HTTP failure must not be reported as an unknown name: the caller would take a lost session
  // for an organization that does not exist.
  auto unauth = orgs.GetOrgID(ctx_, "acme");
  ASSERT_FALSE(unauth.has_value());
  // The message joins the status text and the server's message with a colon.
  EXPECT_EQ(unauth.error().Message(), "Unauthorized: session expired");
  // Find gives a pointer, null when there is no cloud error inside, so it is asserted before the
  // next line reads the status.
  ASSERT_NE(errors::Find(unauth.error()), nullptr);
  EXPECT_EQ(errors::Find(unauth.error())->status, 401);

  // Create and CreateInvite take any 2xx reply.
  for (auto r : {Reply::Empty(201), Reply::Text(200, "created"), Reply::Empty(204)}) {
    // An empty 201, a plain text 200 and a 204 have in common that none has a JSON body. They pass
    // because these two operations do not decode the reply.
    reply_ = r;
    EXPECT_TRUE(orgs.Create(ctx_, {"n", "N"}));
    EXPECT_TRUE(orgs.CreateInvite(ctx_, 7, {"e@x.example", "owner"}));
  }

  // An account without an organization; an empty 2xx body does not decode.
  reply_ = Reply::JSON(200, R"({"account":{"name":"jo","type":"user"},"user":{"id":3,"username":"jo","createdAt":"2024-05-01T10:00:00Z"}})");
  // The reply has an account and a user but no organization, which tells an absent object from an
  // empty one.
  auto acct = accounts::NewClient(cfg_).Get(ctx_, "jo");
  ASSERT_TRUE(acct.has_value()) << acct.error().Message();
  EXPECT_FALSE(acct->organization.has_value());
  // Asserted first, as the lines below read through the optional.
  ASSERT_TRUE(acct->user.has_value());
  EXPECT_EQ(acct->user->username, "jo");
  ASSERT_TRUE(acct->user->created_at.has_value());
  // Formatting the parsed time gives back the text of the reply, so neither the zone nor the
  // seconds were lost.
  EXPECT_EQ(gofmt::FormatRFC3339(acct->user->created_at->time), "2024-05-01T10:00:00Z");
  reply_ = Reply::Empty(200);
  // Unlike Create above, Get has to decode, so a 200 without a body is an error even though the
  // HTTP exchange succeeded.
  auto empty = accounts::NewClient(cfg_).Get(ctx_, "jo");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "unexpected end of JSON input");

  // A new token's text is in the data's meta.
  reply_ = Reply::JSON(201, R"({"data":{"type":"tokens","id":"c0ffee00-1234-4abc-8def-001122334455","attributes":{"name":"ci"},"meta":{"jwt":"ey.J"}}})");
  // A token owned by a robot: the same nested braces as for a user, with type "robots" and the
  // robot's id.
  auto tok = tokens::NewClient(cfg_).Create(ctx_, {{"ci"}, {{{"robots", kRobot}}}});
  ASSERT_TRUE(tok.has_value());
  // The text is an entry of the meta map and not a member of its own. at() throws if the key is
  // absent, which fails the test instead of adding an empty entry.
  EXPECT_EQ(tok->data.meta.at("jwt"), "ey.J");
  EXPECT_EQ(tok->data.attribute_set.at("name"), "ci");

  // A repository with its versions at the top level; a missing one is not found.
  reply_ = Reply::JSON(200, R"({"repositoryId":5,"accountId":1,"name":"configs","public":true,"official":false,
      "createdAt":"2024-01-02T03:04:05Z","publishPolicy":null,
      "versions":[{"packageId":9,"repositoryId":5,"version":"v1.0.0","status":"received","digest":"sha256:ab","createdAt":"2024-01-02T03:04:05Z"}]})");
  // The repository's fields and "versions" share one level in the reply, which tests the inlined
  // member of the response.
  auto repo = repositories::NewClient(cfg_).Get(ctx_, "acme", "configs");
  ASSERT_TRUE(repo.has_value()) << repo.error().Message();
  EXPECT_EQ(repo->repository.repository_id, 5u);
  EXPECT_TRUE(repo->repository.public_);
  // A null in the reply leaves the optional empty; it does not become an empty string.
  EXPECT_FALSE(repo->repository.publish_policy.has_value());
  // Asserted because the next line reads the first element.
  ASSERT_EQ(repo->versions.size(), 1u);
  EXPECT_EQ(repo->versions[0].version, "v1.0.0");
  reply_ = Reply::Error(404, "Not Found", "repository not found");
  auto missing = repositories::NewClient(cfg_).Get(ctx_, "acme", "nope");
  ASSERT_FALSE(missing.has_value());
  // Callers can thus test for absence without comparing status numbers or message texts.
  EXPECT_TRUE(errors::IsNotFound(missing.error()));

  // Team creation wraps a failed exchange.
  reply_ = Reply::Error(409, "Conflict", "team exists");
  // The server refuses the request with a conflict, and the client puts its own words in front of
  // that error.
  auto team = teams::NewClient(cfg_).Create(ctx_, {"platform", 7});
  ASSERT_FALSE(team.has_value());
  // The prefix is put before the server's text, which remains complete.
  EXPECT_EQ(team.error().Message(), "cannot build request: Conflict: team exists");
  // Wrapping changes the message alone: the cloud error can still be found inside, with its
  // status.
  EXPECT_EQ(errors::Find(team.error())->status, 409);
}

}  // namespace
}  // namespace qo::sdk
