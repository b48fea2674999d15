// The Query protocol client against the fake IAM and STS, and the
// signature verifier the fake uses.
#include "lib/aws/query.h"

#include <gtest/gtest.h>

#include "lib/aws/sigv4.h"
#include "lib/crypto/sha256.h"
#include "testing/fakeaws/fakeaws.h"
#include "testing/peer/peer.h"

namespace qo::aws {
namespace {

// Signs one request, alters at most one thing per case and checks the verifier's verdict, so each
// error text is tied to a single cause.
TEST(VerifySignatureTest, AcceptsOnlyTheSignedRequest) {
  Credentials creds{"AKID", "secret", "", "test"};
  gofmt::Time at = *gofmt::ParseRFC3339("2024-01-02T03:04:05Z");
  auto sign = [&](const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:8080/";
    req.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    // The signer is given the hash of the body, not the body itself, which is why `req` never gets
    // one.
    EXPECT_TRUE(SignRequest(req, creds, {.region = "us-east-1", .service = "iam", .time = at,
                                         .payload_hash = crypto::Sha256Hex(body), .content_sha256_header = false}));
    ReceivedRequest r{"POST", "/", req.header, body};
    // The host and port of the URL signed above. The signature covers them, as the case with port
    // 8081 shows.
    r.header.Set("Host", "127.0.0.1:8080");
    return r;
  };
  // Plays the server's key store: one known access key, and nothing for any other.
  auto secrets = [](std::string_view key) -> std::optional<std::string> {
    if (key == "AKID") return std::string("secret");
    return std::nullopt;
  };
  struct Case {
    std::string label;
    std::function<void(ReceivedRequest&)> change;
    gofmt::Time now;
    std::string error;  // empty: accepted
  } cases[] = {
      {"as signed", [](ReceivedRequest&) {}, at, ""},
      {"another body", [](ReceivedRequest& r) { r.body += "&RoleName=x"; }, at,
       "SignatureDoesNotMatch: the signature does not match"},
      {"another host", [](ReceivedRequest& r) { r.header.Set("Host", "127.0.0.1:8081"); }, at,
       "SignatureDoesNotMatch: the signature does not match"},
      {"an unknown key",
       [](ReceivedRequest& r) {
         std::string a = r.header.Get("Authorization");
         // Swaps the key identifier for another of the same length, leaving the rest of the header
         // as it was.
         r.header.Set("Authorization", a.replace(a.find("AKID"), 4, "AKIX"));
       },
       at, "InvalidClientTokenId: the access key is not known"},
      {"unsigned", [](ReceivedRequest& r) { r.header.Del("Authorization"); }, at,
       "MissingAuthenticationToken: no SigV4 signature"},
      {"an hour later", [](ReceivedRequest&) {}, at.Add(std::chrono::hours(1)),
       "SignatureDoesNotMatch: the signature has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Signed afresh for each case, so a change made by one does not carry into the next.
    ReceivedRequest r = sign("Action=GetRole&Version=2010-05-08");
    c.change(r);
    auto got = VerifySignature(r, secrets, c.now, false);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->service, "iam");
      EXPECT_EQ(got->region, "us-east-1");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Starts a fake AWS for each test and points both services at it. The credentials come from the
// fake, so the signatures made here use the key it knows.
class QueryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    cfg_.Region = "eu-central-1";
    cfg_.Credentials = {fake_.AccessKeyID(), fake_.SecretAccessKey(), "", "test"};
    // Per-service overrides come before the default hosts, which keeps the calls off the real AWS.
    cfg_.ServiceEndpoints = {{"IAM", fake_.URL()}, {"STS", fake_.URL()}};
  }
  fakeaws::FakeAWS fake_;
  Config cfg_;
};

// The steps build on each other: the provider made first is the one listed and read back, and the
// role made first makes the second CreateRole fail.
TEST_F(QueryClientTest, CallsAndErrors) {
  STSClient sts(cfg_);
  auto who = sts.GetCallerIdentity(ctx::Background());
  ASSERT_TRUE(who) << who.error().Message();
  EXPECT_EQ(who->account, "123456789012");
  EXPECT_EQ(who->arn, fake_.CallerARN());

  IAMClient iam(cfg_);
  auto arn = iam.CreateOpenIDConnectProvider(ctx::Background(), "https://oidc.example.com", {"sts.amazonaws.com"},
                                             {"0123456789abcdef0123456789abcdef01234567"});
  ASSERT_TRUE(arn) << arn.error().Message();
  // The ARN ends in the URL without its scheme, and reading the provider back gives the same short
  // form.
  EXPECT_EQ(*arn, "arn:aws:iam::123456789012:oidc-provider/oidc.example.com");
  auto list = iam.ListOpenIDConnectProviders(ctx::Background());
  ASSERT_TRUE(list) << list.error().Message();
  // Exactly one entry is expected, so the fake must start with no providers.
  EXPECT_EQ(*list, std::vector<std::string>{*arn});
  auto got = iam.GetOpenIDConnectProvider(ctx::Background(), *arn);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->url, "oidc.example.com");
  EXPECT_EQ(got->client_ids, std::vector<std::string>{"sts.amazonaws.com"});

  // A policy document with characters the form encoding must carry.
  const std::string policy = R"({"Statement":[{"Condition":{"StringLike":{"a&b=c+d":"x y/*"}}}]})";
  // The policy holds "&", "=", "+", a space and quotes; comparing the fake's stored copy with it
  // below shows that the form decodes to the same text.
  auto role = iam.CreateRole(ctx::Background(), "r1", policy);
  ASSERT_TRUE(role) << role.error().Message();
  EXPECT_EQ(role->arn, "arn:aws:iam::123456789012:role/r1");
  ASSERT_TRUE(fake_.GetRole("r1"));
  EXPECT_EQ(fake_.GetRole("r1")->trust_policy, policy);
  EXPECT_TRUE(iam.AttachRolePolicy(ctx::Background(), "r1", "arn:aws:iam::aws:policy/X"));

  auto again = iam.CreateRole(ctx::Background(), "r1", policy);
  ASSERT_FALSE(again);
  // Checked by its start and its end, so the test does not depend on the rest of the request
  // identifier between them.
  EXPECT_TRUE(again.error().Message().starts_with(
      "operation error IAM: CreateRole, https response error StatusCode: 409, RequestID: req-"))
      << again.error().Message();
  EXPECT_TRUE(again.error().Message().ends_with(", api error EntityAlreadyExists: Role with name r1 already exists."));
  const APIErrorInfo* info = ReplyErrorInfo(again.error());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->code, "EntityAlreadyExists");
  EXPECT_TRUE(Is(again.error(), kOperationError));

  // An unknown role is refused with a parsed code, also for an operation whose successful reply is
  // never read.
  auto missing = iam.AttachRolePolicy(ctx::Background(), "nope", "arn:aws:iam::aws:policy/X");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ReplyErrorInfo(missing.error())->code, "NoSuchEntity");

  // Empty credentials must surface as kNoCredentials through the wrapping that Call adds, so
  // callers can still tell the case apart.
  Config no_creds = cfg_;
  no_creds.Credentials = {};
  auto refused = STSClient(no_creds).GetCallerIdentity(ctx::Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kNoCredentials));
}

// Checks endpoint and signing region together, joined by a space. IAM expects us-east-1 even when
// AWS_REGION is eu-west-1, while STS follows the region.
TEST(QueryEndpointTest, OverridesAndDefaults) {
  auto with = [](std::map<std::string, std::string> env) {
    // Captures the map by copy, since the parameter is gone by the time the lookup runs.
    return [env](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  };
  peer::TempDir dir;
  dir.Put("config", "[default]\nendpoint_url = http://from-config:1\n");
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    std::string iam, sts;
  } cases[] = {
      {"AWS's own", {{"AWS_REGION", "eu-west-1"}}, "https://iam.amazonaws.com/ us-east-1",
       "https://sts.eu-west-1.amazonaws.com/ eu-west-1"},
      {"no region", {}, "https://iam.amazonaws.com/ us-east-1", "https://sts.amazonaws.com/ us-east-1"},
      {"one for all", {{"AWS_ENDPOINT_URL", "http://127.0.0.1:1/"}, {"AWS_REGION", "eu-west-1"}},
       "http://127.0.0.1:1/ us-east-1", "http://127.0.0.1:1/ eu-west-1"},
      {"per service first", {{"AWS_ENDPOINT_URL", "http://all"}, {"AWS_ENDPOINT_URL_STS", "http://sts"}},
       "http://all/ us-east-1", "http://sts/ us-east-1"},
      {"the config file", {{"AWS_CONFIG_FILE", dir.Path("config")}}, "http://from-config:1/ us-east-1",
       "http://from-config:1/ us-east-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto env = c.env;
    // Nothing was put under this directory, so only the case that sets AWS_CONFIG_FILE takes
    // settings from a file.
    env["HOME"] = dir.Path("home");
    auto cfg = LoadDefaultConfig(with(env));
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto show = [](std::pair<std::string, std::string> e) { return e.first + " " + e.second; };
    EXPECT_EQ(show(QueryClient(*cfg, {"IAM", "iam", "2010-05-08"}).Endpoint()), c.iam);
    EXPECT_EQ(show(QueryClient(*cfg, {"STS", "sts", "2011-06-15"}).Endpoint()), c.sts);
  }
}

}  // namespace
}  // namespace qo::aws
