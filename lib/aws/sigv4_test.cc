/*
 * Compares SignRequest with botocore, the AWS signer for Python, on the same requests. Each case
 * is signed here and also passed as JSON to a small Python script, and the two Authorization
 * values must be equal. Both sides use the same fixed time, without which the signatures would
 * differ. One test covers S3, one the services called with form bodies, and the last the refusal
 * of empty credentials.
 */
#include "lib/aws/sigv4.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/aws/query.h"
#include "lib/crypto/sha256.h"
#include "lib/json/write.h"
#include "lib/proc/proc.h"
#include "testing/peer/peer.h"

namespace qo::aws {
namespace {

// botocore's signer at a fixed time (S3's, or the plain SigV4 signer of the
// service the input names), run by Debian's python3.
constexpr const char* kBotocoreSign = R"(
import sys, json, datetime
import botocore.auth, botocore.awsrequest, botocore.credentials
class Fixed(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return datetime.datetime(2024, 1, 2, 3, 4, 5)
botocore.auth.datetime.datetime = Fixed
c = json.load(sys.stdin)
req = botocore.awsrequest.AWSRequest(method=c['method'], url=c['url'], headers=c['headers'], data=c['body'].encode())
creds = botocore.credentials.Credentials(c['key'], c['secret'], c['token'] or None)
service = c.get('service', 's3')
signer = botocore.auth.S3SigV4Auth if service == 's3' else botocore.auth.SigV4Auth
signer(creds, service, c['region']).add_auth(req)
print(req.headers['Authorization'])
)";

// The interpreter may be there without the module, so a trial import is run as well; the file
// check comes first and saves starting a program that does not exist.
bool HaveBotocore(const std::string& python) {
  return std::filesystem::exists(python) &&
         proc::Run(ctx::Background(), {.args = {python, "-c", "import botocore"}}).value_or(proc::Completed{}).state.Success();
}

TEST(SignRequestTest, AgreesWithBotocore) {
  std::string python = "/usr/bin/python3";
  if (!HaveBotocore(python)) {
    QO_PEER_UNAVAILABLE("python3-botocore is not installed (scripts/setup installs it)");
  }
  // The cases cover an escaped query, escapes in the path ("%20", "%2B"), a signed content type
  // together with a session token, and an https URL without a port. Cases that give no header are
  // signed with an empty one.
  struct Case {
    std::string label, method, url, body, token;
    http::Header header;
  } cases[] = {
      {"list", "GET", "http://127.0.0.1:4568/usage/?list-type=2&prefix=account%3Da%2Fdate%3D2024-01-01%2Fhour%3D00%2F", "", ""},
      {"get escaped key", "GET", "http://127.0.0.1:4568/usage/a%20b/c%2Bd%3D.json", "", ""},
      {"put with type and token", "PUT", "http://localhost/bucket/report.tgz", "hello", "SESSION",
       {{"Content-Type", "application/octet-stream"}}},
      {"https default port", "GET", "https://s3.eu-west-1.amazonaws.com/b/k?continuation-token=a%2Bb&max-keys=2", "", ""},
  };
  Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", "test"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The credentials are copied for each case, so the session token of one case does not carry
    // over to the next.
    Credentials cr = creds;
    cr.SessionToken = c.token;
    http::Request req;
    req.method = c.method;
    req.url = c.url;
    req.header = c.header;
    std::string hash = crypto::Sha256Hex(c.body);
    // The time must be the one that the script's Fixed clock returns, 2024-01-02 03:04:05 UTC.
    ASSERT_TRUE(SignRequest(req, cr, {.region = "eu-west-1", .service = "s3",
                                      .time = *gofmt::ParseRFC3339("2024-01-02T03:04:05Z"), .payload_hash = hash}));
    // No service is given, so the script falls back to "s3" and picks botocore's S3 signer.
    json::Value in = {{"method", c.method}, {"url", c.url}, {"body", c.body}, {"key", cr.AccessKeyID},
                      {"secret", cr.SecretAccessKey}, {"token", cr.SessionToken}, {"region", "eu-west-1"},
                      {"headers", json::Value::object()}};
    // Only the case's own headers are passed on, not those SignRequest has added to req; botocore
    // has to add its own.
    for (const auto& [k, v] : c.header) in["headers"][k] = v;
    auto text = json::Marshal(in);
    ASSERT_TRUE(text);
    auto out = proc::Run(ctx::Background(),
                         {.args = {python, "-c", kBotocoreSign}, .stdin_source = proc::Source::Bytes(*text)});
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(out->state.Success()) << out->stderr_data;
    // Python's print ends the line with a newline, which is cut off before comparing.
    std::string want = out->stdout_data.substr(0, out->stdout_data.find('\n'));
    EXPECT_EQ(req.header.Get("Authorization"), want);
    EXPECT_EQ(req.header.Get("X-Amz-Date"), "20240102T030405Z");
    // For cases without a token both sides are empty, which also shows that no token value was
    // sent.
    EXPECT_EQ(req.header.Get("X-Amz-Security-Token"), c.token);
  }
}

// Covers what differs from S3: the region and service vary, the request is a POST whose form body
// is hashed, and the hash is not sent as a header. The parameters hold JSON, URLs, blanks and
// "+/", so the body that is hashed contains characters that need care in a form.
TEST(SignRequestTest, QueryServicesAgreeWithBotocore) {
  std::string python = "/usr/bin/python3";
  if (!HaveBotocore(python)) {
    QO_PEER_UNAVAILABLE("python3-botocore is not installed (scripts/setup installs it)");
  }
  struct Case {
    std::string label, service, region, url, token;
    QueryParams params;
    std::string action;
  } cases[] = {
      {"sts", "sts", "eu-central-1", "https://sts.eu-central-1.amazonaws.com/", "", {}, "GetCallerIdentity"},
      {"iam with a policy document", "iam", "us-east-1", "http://127.0.0.1:4599/", "SESSION",
       {{"RoleName", "r"}, {"AssumeRolePolicyDocument", R"({"Statement":[{"Effect":"Allow"}],"Version":"2012-10-17"})"}},
       "CreateRole"},
      {"iam lists", "iam", "us-east-1", "https://iam.amazonaws.com/", "",
       {{"Url", "https://oidc.example.com"}, {"ClientIDList.member.1", "sts.amazonaws.com"}, {"ThumbprintList.member.1", "ab cd+/"}},
       "CreateOpenIDConnectProvider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token, "test"};
    // The API version belongs to the service: the first is for sts, the other for iam, and these
    // are the only two in the table.
    std::string body = EncodeQueryForm(c.action, c.service == "sts" ? "2011-06-15" : "2010-05-08", c.params);
    http::Request req;
    req.method = "POST";
    req.url = c.url;
    // The content type is signed, so the same text must appear in the headers given to botocore
    // below.
    req.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    // The plain SigV4 signer adds no X-Amz-Content-Sha256 header, so it is turned off here; as an
    // x-amz- header it would be signed and change the result. The second path escape is on, as
    // these services expect, but the paths here are all "/", which it leaves unchanged.
    ASSERT_TRUE(SignRequest(req, creds,
                            {.region = c.region, .service = c.service,
                             .time = *gofmt::ParseRFC3339("2024-01-02T03:04:05Z"),
                             .payload_hash = crypto::Sha256Hex(body), .content_sha256_header = false,
                             .double_escape_path = true}));
    // Naming the service makes the script use the plain signer instead of the S3 one. The body
    // goes along as text, because botocore computes the payload hash itself.
    json::Value in = {{"method", "POST"}, {"url", c.url}, {"body", body}, {"key", creds.AccessKeyID}, {"secret", creds.SecretAccessKey},
                      {"token", c.token}, {"region", c.region}, {"service", c.service},
                      {"headers", {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}}};
    auto text = json::Marshal(in);
    ASSERT_TRUE(text);
    auto out = proc::Run(ctx::Background(),
                         {.args = {python, "-c", kBotocoreSign}, .stdin_source = proc::Source::Bytes(*text)});
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(out->state.Success()) << out->stderr_data;
    EXPECT_EQ(req.header.Get("Authorization"), out->stdout_data.substr(0, out->stdout_data.find('\n')));
  }
}

TEST(SignRequestTest, RefusesMissingCredentials) {
  http::Request req;
  req.url = "http://127.0.0.1/b/k";
  // The time can stay unset, because empty credentials are refused before any date is formatted.
  auto s = SignRequest(req, {}, {.region = "r", .service = "s3"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kNoCredentials));
  // A refused request must not end up looking signed.
  EXPECT_FALSE(req.header.Has("Authorization"));
}

}  // namespace
}  // namespace qo::aws
