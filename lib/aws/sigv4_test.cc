#include "lib/aws/sigv4.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/crypto/sha256.h"
#include "lib/json/write.h"
#include "lib/proc/proc.h"
#include "testing/peer/peer.h"

namespace qo::aws {
namespace {

// botocore's S3 signer at a fixed time, run by Debian's python3.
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
botocore.auth.S3SigV4Auth(creds, 's3', c['region']).add_auth(req)
print(req.headers['Authorization'])
)";

TEST(SignRequestTest, AgreesWithBotocore) {
  std::string python = "/usr/bin/python3";
  if (!std::filesystem::exists(python) ||
      !proc::Run(ctx::Background(), {.args = {python, "-c", "import botocore"}}).value_or(proc::Completed{}).state.Success()) {
    QO_PEER_UNAVAILABLE("python3-botocore is not installed (scripts/setup installs it)");
  }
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
    Credentials cr = creds;
    cr.SessionToken = c.token;
    http::Request req;
    req.method = c.method;
    req.url = c.url;
    req.header = c.header;
    std::string hash = crypto::Sha256Hex(c.body);
    ASSERT_TRUE(SignRequest(req, cr, {.region = "eu-west-1", .service = "s3",
                                      .time = *gofmt::ParseRFC3339("2024-01-02T03:04:05Z"), .payload_hash = hash}));
    json::Value in = {{"method", c.method}, {"url", c.url}, {"body", c.body}, {"key", cr.AccessKeyID},
                      {"secret", cr.SecretAccessKey}, {"token", cr.SessionToken}, {"region", "eu-west-1"},
                      {"headers", json::Value::object()}};
    for (const auto& [k, v] : c.header) in["headers"][k] = v;
    auto text = json::Marshal(in);
    ASSERT_TRUE(text);
    auto out = proc::Run(ctx::Background(),
                         {.args = {python, "-c", kBotocoreSign}, .stdin_source = proc::Source::Bytes(*text)});
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(out->state.Success()) << out->stderr_data;
    std::string want = out->stdout_data.substr(0, out->stdout_data.find('\n'));
    EXPECT_EQ(req.header.Get("Authorization"), want);
    EXPECT_EQ(req.header.Get("X-Amz-Date"), "20240102T030405Z");
    EXPECT_EQ(req.header.Get("X-Amz-Security-Token"), c.token);
  }
}

TEST(SignRequestTest, RefusesMissingCredentials) {
  http::Request req;
  req.url = "http://127.0.0.1/b/k";
  auto s = SignRequest(req, {}, {.region = "r", .service = "s3"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kNoCredentials));
  EXPECT_FALSE(req.header.Has("Authorization"));
}

}  // namespace
}  // namespace qo::aws
