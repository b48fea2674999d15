#include "lib/git/git.h"

#include <gtest/gtest.h>

namespace qo::git {
namespace {

TEST(SSHURLTest, ClassifiesAddressesAndFindsTheUser) {
  struct Case {
    std::string url;
    bool ssh;
    std::string user;
  };
  const Case cases[] = {
      {"git@github.com:org/repo.git", true, "git"},
      {"SSH://deploy@host:2222/org/repo.git", true, "deploy"},
      {"ssh://host/org/repo.git", true, ""},
      {"https://user@github.com/org/repo.git", false, ""},
      {"https://github.com/org/repo.git", false, ""},
      {"host:org/repo.git", true, ""},
      {"/srv/git/repo.git", false, ""},
      {"file:///srv/git/repo.git", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSSHURL(c.url), c.ssh) << c.url;
    EXPECT_EQ(ExtractSSHUsername(c.url), c.user) << c.url;
  }
}

TEST(RedactURLTest, HidesPasswordsOnly) {
  EXPECT_EQ(RedactURL("https://me:s3cret@example.com/r.git"), "https://me:xxxxx@example.com/r.git");
  EXPECT_EQ(RedactURL("https://me@example.com/r.git"), "https://me@example.com/r.git");
  EXPECT_EQ(RedactURL("https://example.com/a@b"), "https://example.com/a@b");
  EXPECT_EQ(RedactURL("git@example.com:r.git"), "git@example.com:r.git");
}

TEST(AuthProviderTest, MethodsFromProviders) {
  auto none = HTTPSAuthProvider{}.GetAuthMethod();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->kind, AuthMethod::Kind::kNone);

  auto basic = HTTPSAuthProvider{"", "tok"}.GetAuthMethod();
  ASSERT_TRUE(basic) << basic.error().Message();
  EXPECT_EQ(basic->kind, AuthMethod::Kind::kBasic);
  EXPECT_EQ(basic->password, "tok");

  SSHAuthProvider key;
  key.PrivateKeyPath = "/nonexistent/id_ed25519";
  auto missing = key.GetAuthMethod();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("/nonexistent/id_ed25519"), std::string::npos);
}

TEST(CloneRepositoryTest, ProviderFailureIsReported) {
  SSHAuthProvider key;
  key.PrivateKeyPath = "/nonexistent/key";
  auto r = DefaultCloner{}.CloneRepository(ctx::Background(), "/nonexistent/clone", key,
                                           {.Repo = "git@example.com:r.git"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed to get authentication method: ", 0), 0u)
      << r.error().Message();
}

}  // namespace
}  // namespace qo::git
