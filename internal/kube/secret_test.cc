/*
 * Runs both secret applicators through a real client against an in-process fake cluster, then
 * reads the stored objects back. The cases cover create followed by replace, a create failure that
 * must not lead to an update, and the exact content of a pull secret.
 */
#include "internal/kube/secret.h"

#include <gtest/gtest.h>

#include "lib/json/base64.h"
#include "testing/fakekube/client.h"

namespace qo::kube_helpers {
namespace {

const fakekube::GVR kSecrets{"", "v1", "secrets"};

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kube_.Start());
    client_.emplace(fakekube::ClientFor(kube_));
  }
  fakekube::FakeKube kube_;
  std::optional<kube::Client> client_;
};

// The first secret has a label and a second data key that the next one lacks. Both must be gone
// afterwards, which a merging write would not achieve.
TEST_F(SecretTest, CreatesOrReplacesWholeSecret) {
  SecretApplicator apply(*client_);
  kube::Object first = kube::Object::parse(
      R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s","labels":{"keep":"me"}},"data":{"a":"MQ==","b":"Mg=="}})");
  ASSERT_TRUE(apply.Apply({}, "default", first));
  ASSERT_EQ(kube_.Get(kSecrets, "default", "s")->at("data"), first["data"]);

  kube::Object second =
      kube::Object::parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"},"data":{"a":"Mw=="}})");
  auto st = apply.Apply({}, "default", second);
  ASSERT_TRUE(st) << st.error().Message();
  auto stored = kube_.Get(kSecrets, "default", "s");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("data"), second["data"]);
  EXPECT_FALSE(stored->at("metadata").contains("labels")) << "the existing secret is replaced as a whole";
}

TEST_F(SecretTest, OtherCreateFailuresAreReturnedUnchanged) {
  SecretApplicator apply(*client_);
  kube::Object s = kube::Object::parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"}})");
  // Drops requests recorded so far, so the count below covers only this Apply.
  kube_.ClearRequests();
  auto st = apply.Apply({}, "no-such-namespace", s);
  ASSERT_FALSE(st);
  // The missing namespace gives NotFound rather than AlreadyExists, so the create's error comes
  // back with its message unwrapped.
  EXPECT_TRUE(kube::IsNotFound(st.error())) << st.error().Message();
  EXPECT_EQ(st.error().Message(), R"(namespaces "no-such-namespace" not found)");
  ASSERT_EQ(kube_.Requests().size(), 1u) << "no update after a failed create";
}

// The second write uses an empty password, so the final content must show that call's values and
// not "s3cret".
TEST_F(SecretTest, ImagePullSecret) {
  ImagePullApplicator apply(NewSecretApplicator(*client_));
  auto st = apply.Apply({}, "pull", "default", "robot", "s3cret", "xpkg.example.com");
  ASSERT_TRUE(st) << st.error().Message();
  // Written again with a new password: replaced, not refused.
  ASSERT_TRUE(apply.Apply({}, "pull", "default", "robot", "", "xpkg.example.com"));
  auto stored = kube_.Get(kSecrets, "default", "pull");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("type"), "kubernetes.io/dockerconfigjson");
  EXPECT_FALSE(stored->at("metadata").contains("labels"));
  EXPECT_FALSE(stored->at("metadata").contains("annotations"));
  ASSERT_EQ(stored->at("data").size(), 1u);
  // Undoes the outer base64 layer only; "auth" inside stays encoded, as "robot:" with nothing
  // after the colon, and the "password" key is absent.
  auto decoded = json::DecodeBase64(stored->at("data").at(".dockerconfigjson").get<std::string>());
  ASSERT_FALSE(decoded.bad_at);
  EXPECT_EQ(std::string(decoded.bytes.begin(), decoded.bytes.end()),
            R"({"auths":{"xpkg.example.com":{"username":"robot","auth":"cm9ib3Q6"}}})");
}

}  // namespace
}  // namespace qo::kube_helpers
