/*
 * Runs LoadDefaultConfig over a table of environments against one pair of INI files in a temporary
 * directory, checking which source wins for region and credentials. The environment is a map
 * passed in as the lookup function, so variables of the process running the test have no effect.
 */
#include "lib/aws/config.h"

#include <gtest/gtest.h>

#include "testing/peer/peer.h"

namespace qo::aws {
namespace {

TEST(LoadDefaultConfigTest, ReadsEnvironmentThenSharedFiles) {
  peer::TempDir dir;
  dir.Put("home/.aws/credentials", "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = FILESECRET\n"
                                   "[dev]\naws_access_key_id=DEVKEY\naws_secret_access_key=DEVSECRET\naws_session_token=T\n");
  // Profile "cfgonly" has its keys only here and no region, so it reaches the last credentials
  // source and leaves Region empty.
  dir.Put("home/.aws/config", "[default]\nregion = eu-west-1\n[profile dev]\nregion=us-west-2\n"
                              "[profile cfgonly]\naws_access_key_id=CK\naws_secret_access_key=CS\n");
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    std::string region, key, token, source, error;
  } cases[] = {
      {"files", {}, "eu-west-1", "FILEKEY", "", "shared credentials file"},
      {"environment wins",
       {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "ENVSECRET"}, {"AWS_REGION", "ap-south-1"}},
       "ap-south-1", "ENVKEY", "", "environment"},
      {"profile", {{"AWS_PROFILE", "dev"}}, "us-west-2", "DEVKEY", "T", "shared credentials file"},
      {"profile in config only", {{"AWS_PROFILE", "cfgonly"}}, "", "CK", "", "shared config file"},
      {"default region variable", {{"AWS_DEFAULT_REGION", "sa-east-1"}}, "sa-east-1", "FILEKEY", "", "shared credentials file"},
      {"missing profile", {{"AWS_PROFILE", "nope"}}, "", "", "", "", "failed to get shared config profile, nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto env = c.env;
    // Both default paths hang off HOME, so this sends them to the temporary files.
    env["HOME"] = dir.Path("home");
    auto cfg = LoadDefaultConfig([&](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    // A case with an error text expects the load to fail and has no values to compare.
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->Region, c.region);
    EXPECT_EQ(cfg->Credentials.AccessKeyID, c.key);
    EXPECT_EQ(cfg->Credentials.SessionToken, c.token);
    EXPECT_EQ(cfg->Credentials.Source, c.source);
  }
}

}  // namespace
}  // namespace qo::aws
