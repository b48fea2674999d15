// The package install commands through the built program: tags resolved
// against a real registry, objects created in a control plane of a Space
// served by fakekube, and the health wait.
#include "cmd/qo/controlplane/pkg/pkg.h"

#include <gtest/gtest.h>

#include <chrono>

#include "lib/oci/random/random.h"
#include "lib/oci/remote/remote.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakekube/sandbox.h"
#include "testing/fakekube/space.h"
#include "testing/matchers/matchers.h"
#include "testing/registry/registry.h"

namespace qo::cmd::pkg {
namespace {

// Registered below with `namespaced = false`, so lookups of these types pass an empty namespace.
const fakekube::GVR kProviders{"pkg.crossplane.io", "v1", "providers"};
const fakekube::GVR kConfigurations{"pkg.crossplane.io", "v1", "configurations"};

TEST(NewDependencyTest, SplitsTheVersion) {
  struct Case {
    std::string text, package, constraints;
  } cases[] = {
      {"xpkg.example.io/org/provider-x", "xpkg.example.io/org/provider-x", ">=v0.0.0"},
      {"xpkg.example.io/org/provider-x:v1.2.0", "xpkg.example.io/org/provider-x", "v1.2.0"},
      {"xpkg.example.io/org/provider-x@>=v1.0.0", "xpkg.example.io/org/provider-x", ">=v1.0.0"},
      {"127.0.0.1:5000/org/p", "127.0.0.1:5000/org/p", ">=v0.0.0"},
      {"org/p@sha256:abc", "org/p", "sha256:abc"},
  };
  // The input text is streamed into each check because it is what identifies the failing row.
  for (const auto& c : cases) {
    auto d = NewDependency(c.text);
    EXPECT_EQ(d.package, c.package) << c.text;
    EXPECT_EQ(d.constraints, c.constraints) << c.text;
  }
  EXPECT_THAT(KindOf("Widget"), HasErrorMessage("provided package type is unknown"));
}

// Conditions of an installed package as the package manager writes them.
void SetConditions(json::Value& obj, const std::string& installed, const std::string& healthy) {
  // Assigns the list as a whole, so conditions from an earlier call are replaced rather than added
  // to.
  obj["status"]["conditions"] = {{{"type", "Installed"}, {"status", installed}},
                                 {{"type", "Healthy"}, {"status", healthy}}};
}

// Builds the world an install needs: a registry with tagged images, a Space holding control plane
// "team/ctp1", and a hook that plays the package manager. The commands run as a separate program,
// so the tests observe them through exit code, output and the objects left in `ctp_`.
class InstallCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_REGISTRY(reg, {});
    // Moved into the fixture so that the registry outlives SetUp and is still serving when the
    // test body runs.
    reg_ = std::move(reg);
    // Each image gets its own seed: 1 to 4 for the provider tags in order, 5 for the
    // configuration.
    uint64_t seed = 1;
    for (const auto& [repo, tags] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"org/provider-x", {"v0.1.0", "v1.0.0", "v1.2.0", "latest"}}, {"org/config-y", {"v0.3.0"}}}) {
      for (const auto& t : tags) {
        auto img = oci::random::Image(128, 1, seed++);
        auto ref = name::ParseReference(reg_->Host() + "/" + repo + ":" + t);
        ASSERT_TRUE(ref) << ref.error().Message();
        auto st = remote::Write(ctx::Background(), *ref, *img);
        ASSERT_TRUE(st) << st.error().Message();
      }
    }
    ASSERT_TRUE(space_.Start());
    ASSERT_TRUE(space_.AddGroup("team"));
    auto ctp = space_.AddControlPlane("team", "ctp1");
    ASSERT_TRUE(ctp) << ctp.error().Message();
    ctp_ = *ctp;
    // The package types are not built in, so they must be registered before an install can create
    // objects of them.
    for (const auto& [gvr, kind] : {std::pair{kProviders, "Provider"}, std::pair{kConfigurations, "Configuration"}}) {
      ctp_->Register({.gvr = gvr, .kind = kind, .namespaced = false, .builtin = false});
    }
    // The package manager of this control plane: providers become installed
    // and healthy, configurations install but never become healthy.
    ctp_->AfterRequest([this](const fakekube::RequestInfo& info, int code) {
      // Reacts to successful creates alone. A create refused because the name is taken must not
      // touch the object that is already there.
      if (info.verb != "create" || code != 201) return;
      // Captured by value below; this one flag decides whether Healthy is reported "True" or
      // "False", and so whether a wait can succeed.
      bool provider = info.gvr == kProviders;
      (void)ctp_->Mutate(info.gvr, "", info.name.empty() ? created_name(info) : info.name, [provider](json::Value& o) {
        SetConditions(o, "True", provider ? "True" : "False");
      });
    });
    fakekube::UseSpaceProfile(sb_, space_, {});
    // Makes the control plane the current context, which the commands require before they do
    // anything. A test can call it again to move elsewhere.
    fakekube::EnterSpace(sb_, "team/ctp1");
  }

  // Takes the name from the request body, for creates whose request info carries none. Parsing
  // runs with exceptions off, so an unreadable body gives a non-object and then an empty name.
  static std::string created_name(const fakekube::RequestInfo& info) {
    auto body = json::Value::parse(info.body, nullptr, false);
    return body.is_object() ? body["metadata"].value("name", "") : "";
  }

  std::unique_ptr<registry::Registry> reg_;
  fakekube::FakeSpace space_{{.token = "space-token"}};
  fakekube::FakeKube* ctp_ = nullptr;
  cmdtest::Sandbox sb_;
};

// Installs once with a wait, then runs further installs against the same control plane, so the
// later rows see the object the first one made.
TEST_F(InstallCmdTest, InstallsTheResolvedTagAndWaits) {
  std::string repo = reg_->Host() + "/org/provider-x";
  // One minute is only the upper limit: the hook marks the provider healthy on creation, so the
  // wait ends at an early check.
  auto r = sb_.Run({"ctp", "provider", "install", repo, "--wait", "1m"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // With no `--name`, the object name comes from the repository path: the host is dropped and
  // "org/provider-x" becomes "org-provider-x".
  EXPECT_EQ(r.stdout_text, "org-provider-x installed. Waiting to become healthy...\norg-provider-x installed and healthy\n");
  auto obj = ctp_->Get(kProviders, "", "org-provider-x");
  ASSERT_TRUE(obj);
  EXPECT_EQ((*obj)["apiVersion"], "pkg.crossplane.io/v1");
  EXPECT_EQ((*obj)["kind"], "Provider");
  // Compares the whole spec, so an extra field would fail too. The bare repository resolves to
  // v1.2.0, the highest version, and not to the "latest" tag. Without pull secrets the field is
  // still present, as an empty array.
  EXPECT_EQ((*obj)["spec"], json::Value({{"package", repo + ":v1.2.0"}, {"packagePullSecrets", json::Value::array()}}));

  // The last row depends on the install above: it repeats the default name "org-provider-x" and
  // must be refused. Errors are compared by their start; an empty `stderr_start` matches whatever
  // was written, so successful rows do not check stderr.
  struct Case {
    std::string label;
    std::vector<std::string> args;
    int exit_code;
    std::string stdout_text, stderr_start;
  } cases[] = {
      {"an exact version", {"ctp", "provider", "install", repo + ":v1.0.0", "--name", "exact"}, 0, "exact installed\n",
       ""},
      {"a constraint and pull secrets",
       {"alpha", "ctp", "provider", "install", repo + "@<v1.0.0", "--name", "old", "--package-pull-secrets", "a,b"}, 0,
       "old installed\n", ""},
      {"a version the registry lacks", {"ctp", "provider", "install", repo + ":v9.9.9", "--name", "missing"}, 1, "",
       "qo: error: failed to fetch digest " + repo + ": supplied tag does not exist in the registry"},
      {"a digest", {"ctp", "provider", "install", repo + "@sha256:" + std::string(64, 'a')}, 1, "",
       "qo: error: unsupported reference type: name.Digest\n"},
      {"an object of that name exists", {"ctp", "provider", "install", repo}, 1, "", "qo: error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    r = sb_.Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe();
    EXPECT_EQ(r.stdout_text, c.stdout_text);
    EXPECT_TRUE(r.stderr_text.starts_with(c.stderr_start)) << r.stderr_text;
  }
  auto exact = ctp_->Get(kProviders, "", "exact");
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)["spec"]["package"], repo + ":v1.0.0");
  auto old = ctp_->Get(kProviders, "", "old");
  ASSERT_TRUE(old);
  // Of the pushed tags, v0.1.0 is the one version below v1.0.0, so "<v1.0.0" leaves no other
  // choice.
  EXPECT_EQ((*old)["spec"]["package"], repo + ":v0.1.0");
  // The comma-separated flag value "a,b" becomes one object with a name per secret, in the order
  // given.
  EXPECT_EQ((*old)["spec"]["packagePullSecrets"], json::Value::parse(R"([{"name":"a"},{"name":"b"}])"));
  // Tag resolution fails before the create request, so a missing version leaves nothing behind.
  EXPECT_FALSE(ctp_->Get(kProviders, "", "missing"));
}

TEST_F(InstallCmdTest, ARepositoryWithoutRegistryUsesTheProfilesRegistry) {
  // The endpoint is given with its scheme, while the stored package reference starts with the bare
  // host.
  sb_.SetEnv("OVERRIDE_REGISTRY_ENDPOINT", "http://" + reg_->Host());
  auto r = sb_.Run({"ctp", "configuration", "install", "org/config-y"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto obj = ctp_->Get(kConfigurations, "", "org-config-y");
  ASSERT_TRUE(obj);
  // The host is written into the object, so the reference is complete without the profile that
  // supplied it.
  EXPECT_EQ((*obj)["spec"]["package"], reg_->Host() + "/org/config-y:v0.3.0");
}

TEST_F(InstallCmdTest, WaitEndsAtItsTimeOut) {
  // Installed but never healthy: the wait runs until --wait is over.
  auto start = std::chrono::steady_clock::now();
  auto r = sb_.Run({"ctp", "configuration", "install", reg_->Host() + "/org/config-y", "--wait", "2s"});
  auto took = std::chrono::steady_clock::now() - start;
  // The install itself succeeded and its line is already on stdout; the exit code reports the
  // failed wait.
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stdout_text, "org-config-y installed. Waiting to become healthy...\n");
  EXPECT_EQ(r.stderr_text,
            "qo: error: error while waiting for package to become healthy: timed out waiting for the condition\n");
  // Only a lower bound is checked, since process start and the sleep between health checks may add
  // time. The steady clock keeps adjustments of the system time out of the measurement.
  EXPECT_GE(took, std::chrono::seconds(2));
  // The object stays.
  EXPECT_TRUE(ctp_->Get(kConfigurations, "", "org-config-y"));
}

TEST_F(InstallCmdTest, NeedsAControlPlaneContext) {
  // Replaces the context from SetUp with the group alone, one level above a control plane. The
  // requirement refuses it, so the package named in the command plays no part in the result.
  fakekube::EnterSpace(sb_, "team");
  auto r = sb_.Run({"ctp", "function", "install", reg_->Host() + "/org/provider-x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text,
            "qo: error: current kubeconfig context is not a control plane. Use 'qo ctx' to set a control plane "
            "context\n");
}

}  // namespace
}  // namespace qo::cmd::pkg
