/*
 * Runs the S3 client against a local s3rver emulator: stores four objects, lists them by prefix,
 * reads one back and checks two failures. The steps build on each other, since the later listings
 * and reads expect the keys stored at the start. At the end the AWS command line lists the same
 * bucket, as a check that does not rely on this client's own parsing.
 */
#include "lib/aws/s3.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/json/parse.h"
#include "testing/objectstore/objectstore.h"

namespace qo::aws {
namespace {

Config EmulatorConfig() {
  Config cfg;
  cfg.Region = objectstore::S3rver::kRegion;
  cfg.Credentials = {objectstore::S3rver::kAccessKey, objectstore::S3rver::kSecretKey, "", "test"};
  return cfg;
}

TEST(S3ClientTest, PutListGetAgainstS3rver) {
  QO_REQUIRE_S3RVER(s3, std::vector<std::string>{"usage"});
  ctx::Ctx c = ctx::Background();
  S3Client client(EmulatorConfig(), {.endpoint = s3->URL()});
  // The keys are in sorted order, so listings can be compared directly. The second has a blank and
  // a plus to exercise escaping, the third lies one level deeper, and the fourth is outside the
  // listed prefix.
  std::vector<std::string> keys{"account=a/date=2024-01-01/hour=00/one.json", "account=a/date=2024-01-01/hour=00/two words+.json",
                                "account=a/date=2024-01-01/hour=00/x/three.json", "account=a/date=2024-01-01/hour=01/four.json"};
  for (const auto& k : keys) {
    // Each body holds the last nine characters of its key, so mixed-up objects would show: "two
    // words+.json" gives "[rds+.json]".
    std::string body = "[" + k.substr(k.size() - 9) + "]";
    auto put = client.PutObject(c, "usage", k, body);
    ASSERT_TRUE(put) << put.error().Message();
  }

  std::vector<std::string> listed;
  std::string token;
  int pages = 0;
  // The empty token asks for the first page, and an empty token in the reply ends the loop.
  do {
    auto page = client.ListObjectsV2(c, "usage", "account=a/date=2024-01-01/hour=00/", token);
    ASSERT_TRUE(page) << page.error().Message();
    listed.insert(listed.end(), page->keys.begin(), page->keys.end());
    token = page->next_continuation_token;
    ++pages;
  } while (!token.empty());
  // Only the three keys under hour=00 match the prefix, including the nested one.
  EXPECT_EQ(listed, std::vector<std::string>(keys.begin(), keys.begin() + 3));
  // s3rver cannot make continuation tokens on current Node.js, so one page.
  EXPECT_EQ(pages, 1);

  auto obj = client.GetObject(c, "usage", keys[1]);
  ASSERT_TRUE(obj) << obj.error().Message();
  auto body = obj->body->ReadAll();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "[rds+.json]");

  auto missing = client.GetObject(c, "usage", "nope");
  ASSERT_FALSE(missing);
  // Checks the kind and not the text, which covers the special case in S3ReplyError.
  EXPECT_TRUE(Is(missing.error(), kNoSuchKey)) << missing.error().Message();

  // A key the emulator does not know is refused (it checks the key only;
  // the signatures themselves are checked against botocore in sigv4_test).
  Config bad = EmulatorConfig();
  bad.Credentials.AccessKeyID = "OTHER";
  auto refused = S3Client(bad, {.endpoint = s3->URL()}).ListObjectsV2(c, "usage", "", "");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("api error InvalidAccessKeyId"), std::string::npos) << refused.error().Message();

  // The AWS command line sees what we stored.
  std::string aws = "/usr/bin/aws";
  if (!std::filesystem::exists(aws)) {
    QO_PEER_UNAVAILABLE("awscli is not installed (scripts/setup installs it)");
  }
  peer::TempDir home;
  proc::Command cmd{.args = {aws, "--endpoint-url", s3->URL(), "s3api", "list-objects-v2", "--bucket", "usage",
                             "--output", "json"}};
  cmd.extra_env = s3->ClientEnv();
  // An empty home directory keeps the user's own AWS configuration out of the run.
  cmd.extra_env.push_back("HOME=" + home.str());
  auto out = proc::Run(c, cmd);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_TRUE(out->state.Success()) << out->stderr_data;
  auto parsed = json::Parse(out->stdout_data);
  ASSERT_TRUE(parsed) << out->stdout_data;
  std::vector<std::string> all;
  for (const auto& o : (*parsed)["Contents"]) all.push_back(o["Key"].get<std::string>());
  // No prefix is given here, so the key under hour=01 is listed as well.
  EXPECT_EQ(all, keys);
}

}  // namespace
}  // namespace qo::aws
