// The kubeconfig development control plane, the options, and the pull secret
// and image configuration written into a fakekube cluster.
#include "internal/ctp/ctp.h"

#include <gtest/gtest.h>

#include "lib/json/base64.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/fakekube.h"
#include "testing/peer/peer.h"

namespace qo::ctp {
namespace {

const fakekube::GVR kSecrets{"", "v1", "secrets"};
const fakekube::GVR kImageConfigs{"pkg.crossplane.io", "v1beta1", "imageconfigs"};

std::string Decode(const json::Value& v) {
  auto d = json::DecodeBase64(v.get<std::string>());
  return std::string(d.bytes.begin(), d.bytes.end());
}

// Each test gets its own in-memory cluster and its own kubeconfig file. The crossplane-system
// namespace and the ImageConfig definition are seeded first because the code under test writes one
// object into that namespace and one of that kind, and neither is created by it.
class KubeconfigDevControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kube_.Start());
    ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: crossplane-system}\n"));
    ASSERT_TRUE(kube_.Seed(fakekube::CRD({.group = "pkg.crossplane.io", .kind = "ImageConfig", .versions = {"v1beta1"}})));
    ASSERT_TRUE(kube_.WriteKubeconfig(dir_.Path("kubeconfig")));
    qctx_.Kubecfg = std::make_shared<morvane::KubeconfigLoader>(fs::NewOsFs(), dir_.Path("kubeconfig"), "");
    qctx_.RegistryEndpoint = boost::urls::url("https://xpkg.example.com:8443");
    qctx_.Organization = "acme";
    qctx_.Profile.Session = "s3cret";
  }
  // Empty when the Secret is absent, so the same call serves the tests that expect it and those
  // that expect nothing.
  std::optional<json::Value> PullSecret() { return kube_.Get(kSecrets, "crossplane-system", "morvane-pull-secret"); }

  peer::TempDir dir_{"qo-ctp"};
  fakekube::FakeKube kube_;
  morvane::Context qctx_;
};

// Walks the token types through one fixture. A user session gets the fixed name "_token", a robot
// gets its ID, "token" writes no Secret at all, and an empty type still writes one but leaves the
// username field out.
TEST_F(KubeconfigDevControlPlaneTest, PullSecretByTokenType) {
  struct Case {
    std::string token_type, id;
    std::optional<std::string> config;  // nothing: no Secret written
  };
  std::vector<Case> cases = {
      {"user", "", R"({"auths":{"xpkg.example.com:8443":{"username":"_token","password":"s3cret","auth":"X3Rva2VuOnMzY3JldA=="}}})"},
      {"robot", "robot-1234", R"({"auths":{"xpkg.example.com:8443":{"username":"robot-1234","password":"s3cret","auth":"cm9ib3QtMTIzNDpzM2NyZXQ="}}})"},
      {"token", "", std::nullopt},
      {"", "", R"({"auths":{"xpkg.example.com:8443":{"password":"s3cret","auth":"OnMzY3JldA=="}}})"},
  };
  for (const auto& c : cases) {
    // The rows share one cluster, so both objects are removed first. Without this the Secret of
    // the robot row would still be there when the token row expects none.
    SCOPED_TRACE(c.token_type);
    (void)kube_.Remove(kSecrets, "crossplane-system", "morvane-pull-secret");
    (void)kube_.Remove(kImageConfigs, "", "morvane");
    qctx_.Profile.TokenType = c.token_type;
    qctx_.Profile.ID = c.id;
    auto cp = NewKubeconfigDevControlPlane(ctx::Background(), qctx_);
    ASSERT_TRUE(cp) << cp.error().Message();
    auto secret = PullSecret();
    if (!c.config) {
      EXPECT_FALSE(secret);
    } else {
      ASSERT_TRUE(secret);
      EXPECT_EQ((*secret)["type"], "kubernetes.io/dockerconfigjson");
      EXPECT_EQ(Decode((*secret)["data"][".dockerconfigjson"]), *c.config);
      // Reading the Secret back cannot show how it was written, so the request log is searched for
      // a server-side apply that carries the field manager and the force flag.
      bool applied = false;
      for (const auto& r : kube_.Requests()) {
        if (r.verb == "patch" && r.name == "morvane-pull-secret" && r.content_type == "application/apply-patch+yaml") {
          applied = true;
          EXPECT_EQ(r.query.find("fieldManager")->second, "qo-cli");
          EXPECT_EQ(r.query.find("force")->second, "true");
        }
      }
      EXPECT_TRUE(applied);
      // The log is emptied so that the patch of this row cannot satisfy the check of a later one.
      kube_.ClearRequests();
    }
    // The image configuration is written whatever the token type.
    auto ic = kube_.Get(kImageConfigs, "", "morvane");
    ASSERT_TRUE(ic);
    EXPECT_EQ((*ic)["spec"], json::Value::parse(R"({"matchImages":[{"type":"Prefix","prefix":"xpkg.example.com:8443"}],
        "registry":{"authentication":{"pullSecretRef":{"name":"morvane-pull-secret"}}}})"));
  }
}

TEST_F(KubeconfigDevControlPlaneTest, ContextTextsTeardownAndExistingImageConfig) {
  qctx_.Profile.TokenType = "user";
  // The seeded object matches a different prefix than the code would write. Finding
  // mirror.example.com afterwards shows that an existing ImageConfig is kept and not overwritten.
  ASSERT_TRUE(kube_.Seed("apiVersion: pkg.crossplane.io/v1beta1\nkind: ImageConfig\nmetadata: {name: morvane}\n"
                         "spec: {matchImages: [{type: Prefix, prefix: mirror.example.com}]}\n"));
  auto cp = NewKubeconfigDevControlPlane(ctx::Background(), qctx_);
  ASSERT_TRUE(cp) << cp.error().Message();
  std::string name = (*cp)->Kubeconfig().current_context;
  EXPECT_FALSE(name.empty());
  EXPECT_EQ((*cp)->Info(), "Using existing kubeconfig context \"" + name + "\".");
  EXPECT_EQ((*cp)->ShortDescription(), "existing kubeconfig context " + name);
  EXPECT_EQ((*kube_.Get(kImageConfigs, "", "morvane"))["spec"]["matchImages"][0]["prefix"], "mirror.example.com");
  // Teardown leaves the cluster alone, forced or not.
  ASSERT_TRUE((*cp)->Teardown(ctx::Background(), true));
  EXPECT_TRUE(PullSecret());
  EXPECT_TRUE(kube_.Get(kImageConfigs, "", "morvane"));
  // A control plane taken from a kubeconfig does not offer sideloading, and callers find that out
  // by this cast.
  EXPECT_FALSE(dynamic_cast<SideloadingControlPlane*>(cp->get()));

  // No organization: neither secret nor image configuration.
  (void)kube_.Remove(kSecrets, "crossplane-system", "morvane-pull-secret");
  (void)kube_.Remove(kImageConfigs, "", "morvane");
  // Both objects were removed just above, so their absence after the next call is due to the empty
  // organization and not to an earlier run.
  qctx_.Organization.clear();
  ASSERT_TRUE(NewKubeconfigDevControlPlane(ctx::Background(), qctx_));
  EXPECT_FALSE(PullSecret());
  EXPECT_FALSE(kube_.Get(kImageConfigs, "", "morvane"));
}

TEST_F(KubeconfigDevControlPlaneTest, Failures) {
  qctx_.Profile.TokenType = "user";
  // The Secret is written by a patch, so a failing patch stops the first of the two writes.
  kube_.FailNext(403, "Forbidden", "no secrets for you", "patch");
  auto cp = NewKubeconfigDevControlPlane(ctx::Background(), qctx_);
  ASSERT_FALSE(cp);
  EXPECT_TRUE(cp.error().Message().starts_with("failed to create xpkg pull secret: ")) << cp.error().Message();

  // The Secret goes through this time. The image configuration is the write that uses create,
  // which is why the verb alone selects the second step.
  kube_.FailNext(403, "Forbidden", "no", "create");
  cp = NewKubeconfigDevControlPlane(ctx::Background(), qctx_);
  ASSERT_FALSE(cp);
  EXPECT_TRUE(cp.error().Message().starts_with("failed to create image config: ")) << cp.error().Message();

  // With no kubeconfig file there is no current context, and the error comes from that lookup.
  qctx_.Kubecfg = std::make_shared<morvane::KubeconfigLoader>(fs::NewOsFs(), dir_.Path("missing"), "");
  cp = NewKubeconfigDevControlPlane(ctx::Background(), qctx_);
  ASSERT_FALSE(cp);
  EXPECT_TRUE(cp.error().Message().starts_with("cannot get current kubeconfig context name: ")) << cp.error().Message();
}

// Options are applied in order to one configuration. The name ends as "b" because the second
// setter overwrites the first, while the development annotation given as "false" still comes out
// as "true" next to the caller's own "owner" entry. The class "small" is not set by an option
// here, so it comes from the defaults.
TEST(OptionsTest, LaterOptionsWinAndTheDevelopmentAnnotationStays) {
  auto c = DefaultEnsureConfig();
  for (const auto& o : std::vector<EnsureDevControlPlaneOption>{
           WithControlPlaneName("a"), WithControlPlaneName("b"),
           WithSpacesObjectMeta({{"team", "x"}}, {{"morvane.io/development-control-plane", "false"}, {"owner", "me"}}),
           WithIngress(true, "8080:80"), WithLocalCrossplaneVersion("2.0.0-qo.1")}) {
    o(c);
  }
  EXPECT_EQ(c.name, "b");
  EXPECT_EQ(c.spaces_config.class_, "small");
  EXPECT_EQ(c.spaces_config.annotations,
            (std::map<std::string, std::string>{{"morvane.io/development-control-plane", "true"}, {"owner", "me"}}));
  EXPECT_EQ(c.spaces_config.labels, (std::map<std::string, std::string>{{"team", "x"}}));
  EXPECT_TRUE(c.local_config.ingress);
  EXPECT_EQ(c.local_config.port_mapping, "8080:80");
  EXPECT_EQ(c.local_config.crossplane_version, "2.0.0-qo.1");
}

}  // namespace
}  // namespace qo::ctp
