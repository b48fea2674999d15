/*
 * Tests kubeconfig loading, the REST client getter and the ingress host lookup against a fake
 * Kubernetes server. The fixture gives each of its tests a temporary directory with a kubeconfig
 * for its own server, and a scoped helper swaps KUBECONFIG so that a test can tell which source
 * was read. The expected host is mostly the fake server's URL, so a match shows that the file's
 * contents were used. The ingress test needs no kubeconfig: it builds its client straight from the
 * URL of a server it starts itself.
 */
#include "internal/kube/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testing/fakekube/client.h"

namespace qo::kube_helpers {
namespace {

// Points KUBECONFIG at `value` (unset when empty) for the life of the
// object.
class ScopedKubeconfigEnv {
 public:
  explicit ScopedKubeconfigEnv(const std::string& value) {
    // The old value is copied before the variable changes, because setenv and unsetenv may
    // invalidate the pointer getenv returned.
    if (const char* old = std::getenv("KUBECONFIG")) old_ = old;
    if (value.empty()) {
      unsetenv("KUBECONFIG");
    } else {
      setenv("KUBECONFIG", value.c_str(), 1);
    }
  }
  ~ScopedKubeconfigEnv() {
    if (old_) {
      setenv("KUBECONFIG", old_->c_str(), 1);
    } else {
      unsetenv("KUBECONFIG");
    }
  }

 private:
  // Empty when the variable was not set at all, which the destructor restores by unsetting it; a
  // variable set to "" comes back as "".
  std::optional<std::string> old_;
};

class KubeconfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test runs going on at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("qo-kubehelpers-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // A failed assertion in SetUp makes GoogleTest skip the test body, so no test runs without its
    // server or its file.
    ASSERT_TRUE(kube_.Start());
    ASSERT_TRUE(kube_.WriteKubeconfig(dir_ / "config"));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  fakekube::FakeKube kube_;
};

TEST_F(KubeconfigTest, LoadsTheFileOrTheEnvironment) {
  std::string path = (dir_ / "config").string();
  {
    // KUBECONFIG names a file that does not exist, so success proves that an explicit path wins
    // over the environment.
    ScopedKubeconfigEnv env((dir_ / "missing").string());
    auto rc = GetKubeConfig(path);
    ASSERT_TRUE(rc) << rc.error().Message();
    EXPECT_EQ(rc->host, kube_.URL());
    EXPECT_EQ(rc->context_name, "fakekube");
  }
  {
    ScopedKubeconfigEnv env(path);
    // An empty path falls back to KUBECONFIG.
    auto rc = GetKubeConfig("");
    ASSERT_TRUE(rc) << rc.error().Message();
    EXPECT_EQ(rc->host, kube_.URL());
  }
  // An explicit path to a missing file is an error.
  auto missing = GetKubeConfig((dir_ / "missing").string());
  EXPECT_FALSE(missing);
}

TEST_F(KubeconfigTest, ContextOverride) {
  std::string path = (dir_ / "config").string();
  auto rc = GetKubeConfigWithContext(path, "fakekube");
  ASSERT_TRUE(rc) << rc.error().Message();
  EXPECT_EQ(rc->host, kube_.URL());
  // The file has no context of this name, and the error must say which one was asked for.
  auto other = GetKubeConfigWithContext(path, "elsewhere");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Message().find("elsewhere") != std::string::npos) << other.error().Message();
}

TEST_F(KubeconfigTest, RESTClientGetter) {
  ScopedKubeconfigEnv env((dir_ / "config").string());
  kubeconfig::RestConfig rc;
  // Differs from the fake server's URL, so the checks below can tell the settings passed in from
  // those in the kubeconfig.
  rc.host = "https://cluster.example.com";
  RESTClientGetter getter = NewRESTClientGetter(rc, "team-a");
  EXPECT_EQ(getter.ToRESTConfig()->host, "https://cluster.example.com");
  EXPECT_EQ(getter.ToRESTConfig(), getter.ToRESTConfig()) << "one shared configuration";
  auto loader = getter.ToRawKubeConfigLoader();
  auto ns = loader->Namespace();
  ASSERT_TRUE(ns) << ns.error().Message();
  EXPECT_EQ(*ns, "team-a");
  // The loader mixes two sources: its namespace is the "team-a" given to the getter, while its
  // host comes from the file KUBECONFIG names and not from `rc`.
  auto loaded = loader->ClientConfig();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->host, kube_.URL());
}

TEST_F(KubeconfigTest, RESTClientGetterDiscovers) {
  ASSERT_TRUE(kube_.Seed(fakekube::CRD({.group = "example.io", .kind = "Widget", .short_names = {"wd"}})));
  auto rc = GetKubeConfig((dir_ / "config").string());
  ASSERT_TRUE(rc) << rc.error().Message();
  RESTClientGetter getter(*rc, "default");

  // Must run before the burst and qps checks below, since this call is what changes those
  // settings.
  auto mapper = getter.ToRESTMapper();
  ASSERT_TRUE(mapper) << mapper.error().Message();
  // Discovery raised the shared settings' request limits.
  EXPECT_EQ(getter.ToRESTConfig()->burst, 300);
  EXPECT_EQ(getter.ToRESTConfig()->qps, 50);
  // Three ways to name a resource: a built-in short name, the short name of the resource seeded
  // above, and "resource.group". The core group is the empty string.
  struct Case {
    std::string arg;
    kube::GroupVersionResource want;
  } cases[] = {
      {"cm", {"", "v1", "configmaps"}},
      {"wd", {"example.io", "v1", "widgets"}},
      {"deployments.apps", {"apps", "v1", "deployments"}},
  };
  for (const auto& c : cases) {
    auto got = (*mapper)->ResourceForArg({}, c.arg);
    ASSERT_TRUE(got) << c.arg << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.arg;
  }
  auto widget = (*mapper)->MappingFor({}, {"example.io", "Widget"});
  ASSERT_TRUE(widget) << widget.error().Message();
  EXPECT_FALSE(widget->namespaced);

  auto d1 = getter.ToDiscoveryClient();
  auto d2 = getter.ToDiscoveryClient();
  ASSERT_TRUE(d1 && d2);
  EXPECT_NE(*d1, *d2) << "each call makes its own cache";
  // The second call is answered from the client's cache, so the request count stays at 1.
  ASSERT_TRUE((*d1)->ServerGroups({}));
  ASSERT_TRUE((*d1)->ServerGroups({}));
  EXPECT_EQ((*d1)->requests(), 1);
}

TEST(IngressHostTest, ReadsThePublicIngressConfigMap) {
  fakekube::FakeKube kube;
  ASSERT_TRUE(kube.Start());
  // Only the namespace exists at first, so the first lookup fails on the config map itself.
  ASSERT_TRUE(kube.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: morvane-system}\n"));
  kubeconfig::RestConfig rc;
  rc.host = kube.URL();
  kube::Client client = kube::Client::New(rc).value();

  auto none = GetIngressHost({}, client);
  ASSERT_FALSE(none);
  EXPECT_TRUE(kube::IsNotFound(none.error()));
  EXPECT_EQ(none.error().Message(), R"(configmaps "ingress-public" not found)");

  struct Case {
    json::Value data;
    std::string host, ca;
  } cases[] = {
      {{{"ingress-host", "https://space.example.com"}, {"ingress-ca", "PEM"}}, "space.example.com", "PEM"},
      {{{"ingress-host", "http://space.example.com"}}, "http://space.example.com", ""},
      {{{"ingress-host", "https://https://space.example.com"}}, "https://space.example.com", ""},
      {{{"ingress-host", "HTTPS://space.example.com"}}, "HTTPS://space.example.com", ""},
      {{{"ingress-ca", "PEM"}}, "", "PEM"},
      {json::Value::object(), "", ""},
  };
  for (const auto& c : cases) {
    json::Value cm = {{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", "ingress-public"}, {"namespace", "morvane-system"}}},
                      {"data", c.data}};
    // Each case overwrites the same config map, so nothing of the previous case's data is left.
    ASSERT_TRUE(kube.Put(cm));
    auto got = GetIngressHost({}, client);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->host, c.host) << c.data.dump();
    EXPECT_EQ(got->ca, c.ca) << c.data.dump();
  }
}

}  // namespace
}  // namespace qo::kube_helpers
