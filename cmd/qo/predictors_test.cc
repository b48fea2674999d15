/*
 * Checks the name functions and the predictors built on them against a fake cloud, fake clusters
 * and private configuration files. The name functions are called directly with a hand-made
 * Context, where errors and the requests sent can be seen. The predictors build their own Context
 * from the environment, so those tests point HOME, KUBECONFIG and the proxy variables at temporary
 * places through ScopedEnv, which puts the old values back. There an error must show as an empty
 * list with nothing printed.
 */
#include "cmd/qo/predictors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "testing/fakecloud/fakecloud.h"
#include "testing/fakekube/fakekube.h"
#include "testing/httptest/proxy.h"
#include "testing/matchers/matchers.h"

namespace qo::cmd {
namespace {

namespace stdfs = std::filesystem;
using Names = std::vector<std::string>;

// A cloud with the organization "acme" (id 7, two robots and a team), the
// personal account "solo", and 150 repositories of which one page is
// served per request.
class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.AddOrganization({{"id", 7}, {"name", "acme"}});
    cloud_.AddOrganization({{"id", 8}, {"name", "beta"}});
    // The type "user" is what makes this a personal account: the lookup succeeds, but there is no
    // organization to ask for robots or teams.
    cloud_.Seed("/v1/accounts/solo", R"({"account":{"name":"solo","type":"user"},"user":{"id":3}})");
    cloud_.Seed("/v1/organizations/7/robots",
                R"([{"id":"r1","name":"builder","createdAt":"2024-01-01T00:00:00Z"},)"
                R"({"id":"r2","name":"deployer","createdAt":"2024-01-01T00:00:00Z"}])");
    cloud_.Seed("/v1/organizations/7/teams", R"([{"id":"t1","name":"platform","createdAt":"2024-01-01T00:00:00Z"}])");
    // Imitates paging as far as the test needs it: the size asked for is honored, and `count`
    // reports 150 so that a client can tell that more remain.
    cloud_.Route("GET", "/v1/repositories/{account}", [](const fakecloud::Call& call) {
      if (call.Var("account") != "acme") return fakecloud::Reply::Error(404, "Not Found");
      // Used when the request names no size. A client that left the size out would get 10 names
      // and fail the case that expects 100.
      int size = 10;
      if (auto it = call.query.find("size"); it != call.query.end()) size = std::stoi(it->second);
      json::Value repos = json::Value::array();
      // For size=100 this makes repo-000 to repo-099; the second bound keeps a larger size from
      // inventing repositories beyond the 150.
      for (int i = 0; i < std::min(size, 150); ++i) {
        repos.push_back({{"repositoryId", i}, {"accountId", 7}, {"name", fmt::format("repo-{:03}", i)},
                         {"public", false}, {"official", false}, {"createdAt", "2024-01-01T00:00:00Z"},
                         {"publishPolicy", nullptr}});
      }
      return fakecloud::Reply::JSONValue(200, {{"repositories", repos}, {"size", size}, {"page", 1}, {"count", 150}});
    });
    ASSERT_TRUE(cloud_.Start());
  }

  // Fills in just what the name functions need, with no configuration file or environment
  // involved. The fake cloud must already be running, since its URL is copied here.
  morvane::Context ContextFor(const std::string& org) {
    morvane::Context c;
    c.Organization = org;
    c.Profile.Session = "s";
    c.APIEndpoint = boost::urls::url(cloud_.URL());
    return c;
  }

  fakecloud::FakeCloud cloud_;
};

TEST_F(CloudFixture, NamesFromTheCloud) {
  struct Case {
    std::string name;
    std::function<Result<Names>(const morvane::Context&)> list;
    std::string org;
    std::optional<Names> want;  // none: an error
    // The requests expected, in order and with their query, so that a needless lookup fails the
    // case as well.
    std::vector<std::string> want_targets;
  };
  Names first_page;
  for (int i = 0; i < 100; ++i) first_page.push_back(fmt::format("repo-{:03}", i));
  // The personal account stops after the account lookup with an empty list, which differs from the
  // error for "nobody" after the same single request. With no organization chosen the call has to
  // fail before anything is sent.
  const std::vector<Case> cases = {
      {"organizations in the order listed", OrgNames, "acme", Names{"acme", "beta"}, {"/v1/organizations"}},
      {"robots of an organization", RobotNames, "acme", Names{"builder", "deployer"},
       {"/v1/accounts/acme", "/v1/organizations/7/robots"}},
      {"teams of an organization", TeamNames, "acme", Names{"platform"},
       {"/v1/accounts/acme", "/v1/organizations/7/teams"}},
      {"no robots for a personal account", RobotNames, "solo", Names{}, {"/v1/accounts/solo"}},
      {"no teams for a personal account", TeamNames, "solo", Names{}, {"/v1/accounts/solo"}},
      {"only the first page of repositories", RepoNames, "acme", first_page, {"/v1/repositories/acme?size=100"}},
      {"unknown account", RobotNames, "nobody", std::nullopt, {"/v1/accounts/nobody"}},
      {"no organization chosen", TeamNames, "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one cloud, so without this the requests of earlier cases would be counted
    // again.
    cloud_.ClearRequests();
    auto got = c.list(ContextFor(c.org));
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
    std::vector<std::string> targets;
    for (const auto& r : cloud_.Requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, c.want_targets);
  }
}

// Sets environment variables for the lifetime of the object.
class ScopedEnv {
 public:
  void Set(const char* name, const std::string& value) {
    // getenv returns a pointer into the environment, which setenv may invalidate, so the old value
    // is copied into a string before the change.
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Goes backwards because a name can be set twice. KUBECONFIG below is saved first with its
    // outside value and then with the space.yaml path; undoing the newest first ends on the
    // outside value, while going forwards would leave the space.yaml path behind.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      // A variable that did not exist is removed again, which is not the same as being set to an
      // empty text.
      if (it->second) {
        setenv(it->first, it->second->c_str(), 1);
      } else {
        unsetenv(it->first);
      }
    }
  }

 private:
  // The names are kept as pointers, not copied, so they must outlive the object; the tests pass
  // string literals.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A Space serving ControlPlanes in two groups, and a cluster that is not a
// Space.
class KubeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer and not a literal.
    std::string tmpl = (stdfs::temp_directory_path() / "ctps-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    // Only space_ gets this resource. plain_ is started without it, and that is what makes it a
    // cluster that is not a Space.
    space_.Register({.gvr = {"spaces.morvane.io", "v1beta1", "controlplanes"}, .kind = "ControlPlane",
                     .builtin = false});
    ASSERT_TRUE(space_.Start());
    // The two control planes lie in different namespaces, so a listing limited to one of them
    // would miss a name.
    ASSERT_TRUE(space_.Seed(R"(
apiVersion: v1
kind: Namespace
metadata: {name: team}
---
apiVersion: spaces.morvane.io/v1beta1
kind: ControlPlane
metadata: {name: ctp-b, namespace: team}
---
apiVersion: spaces.morvane.io/v1beta1
kind: ControlPlane
metadata: {name: ctp-a, namespace: default}
)"));
    ASSERT_TRUE(space_.WriteKubeconfig(dir_ / "space.yaml"));
    ASSERT_TRUE(plain_.Start());
    ASSERT_TRUE(plain_.WriteKubeconfig(dir_ / "plain.yaml"));
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  stdfs::path dir_;
  fakekube::FakeKube space_;
  fakekube::FakeKube plain_;
};

TEST_F(KubeFixture, ControlPlaneNamesOfTheCurrentContext) {
  struct Case {
    std::string name;
    std::string kubeconfig;
    std::optional<Names> want;  // none: an error
  };
  const std::vector<Case> cases = {
      {"a Space lists every group", "space.yaml", Names{"ctp-a", "ctp-b"}},
      {"a cluster that is not a Space", "plain.yaml", std::nullopt},
      {"no kubeconfig", "missing.yaml", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    morvane::Context ctx;
    // The path is given explicitly, so this part does not depend on KUBECONFIG. The file
    // missing.yaml is never written, which makes the last case fail on loading.
    ctx.Kubecfg = std::make_shared<morvane::KubeconfigLoader>(fs::NewOsFs(), (dir_ / c.kubeconfig).string(), "");
    auto got = ControlPlaneNames(ctx);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto sorted = *got;
    // ControlPlaneNames promises only the order of the listing, so a copy is sorted before
    // comparing.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, *c.want);
  }
  // The predictor reads the kubeconfig of the environment.
  std::string tmpl = (stdfs::temp_directory_path() / "ctps-home-XXXXXX").string();
  // An empty home keeps the developer's own configuration out of the test.
  stdfs::path home = mkdtemp(tmpl.data());
  {
    // The inner block ends the object's life before the home directory is deleted, so HOME does
    // not point to a removed directory afterwards.
    ScopedEnv env;
    env.Set("HOME", home.string());
    env.Set("KUBECONFIG", (dir_ / "space.yaml").string());
    auto names = PredictControlPlanes({});
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Names{"ctp-a", "ctp-b"}));
    env.Set("KUBECONFIG", (dir_ / "plain.yaml").string());
    // The same cluster gave an error when ControlPlaneNames was called directly; through the
    // predictor it must become an empty list.
    EXPECT_EQ(PredictControlPlanes({}), Names{});
  }
  stdfs::remove_all(home);
}

TEST(ProfileNames, StoredProfilesOrNone) {
  morvane::Context c;
  // A Context without profiles is an error here, not an empty list.
  EXPECT_FALSE(ProfileNames(c).has_value());
  c.Cfg.Morvane.Profiles["dev"] = {};
  c.Cfg.Morvane.Profiles["prod"] = {};
  EXPECT_THAT(ProfileNames(c), IsOkAndHolds((Names{"dev", "prod"})));
}

// The predictors themselves, with a configuration file in a private HOME:
// the default profile's domain names a host the proxy of the environment
// takes to the fake cloud.
TEST_F(CloudFixture, PredictorsUseTheDefaultProfileAndFailSilently) {
  httptest::ForwardProxy proxy;
  ASSERT_TRUE(proxy.Start());
  std::string tmpl = (stdfs::temp_directory_path() / "predict-XXXXXX").string();
  stdfs::path home = mkdtemp(tmpl.data());
  ScopedEnv env;
  env.Set("HOME", home.string());
  // The host cloud.test lies in a domain reserved for testing and does not resolve, so the
  // requests can arrive only through this proxy.
  env.Set("HTTP_PROXY", proxy.URL());
  // Overrides an inherited exemption list, which could send the request round the proxy.
  env.Set("NO_PROXY", "");
  // Only the port comes from the fake cloud; the host name is made up, as the proxy does the
  // routing.
  const std::string domain = "http://cloud.test:" + std::string(boost::urls::url(cloud_.URL()).port());
  // Creates the directory anew because each case starts by deleting it. The unnamed stream closes
  // at the end of its statement, so the text is on disk before the predictor reads it.
  auto write_config = [&](const std::string& text) {
    stdfs::create_directories(home / ".qo");
    std::ofstream(home / ".qo" / "config.json") << text;
  };
  auto profile = [&](const std::string& org) {
    // Doubled braces are how fmt writes a literal brace; the single pairs take the organization
    // and the domain.
    return fmt::format(R"({{"id":"me","profileType":"cloud","type":"user","session":"s","organization":"{}",)"
                       R"("domain":"{}"}})",
                       org, domain);
  };

  struct Case {
    std::string name;
    std::optional<std::string> config;  // none: no configuration file
    std::function<Names(const cli::CompletionArgs&)> predict;
    Names want;
  };
  // The failing cases break at different points: the account type, the cloud's 404 for "nobody", a
  // missing file, and a file that is not valid JSON. All must look alike to the shell.
  const std::vector<Case> cases = {
      {"organizations", R"({"morvane":{"default":"a","profiles":{"a":)" + profile("acme") + "}}}", PredictOrgs,
       {"acme", "beta"}},
      {"robots of the profile's organization",
       R"({"morvane":{"default":"a","profiles":{"a":)" + profile("acme") + "}}}", PredictRobots,
       {"builder", "deployer"}},
      {"teams of a personal account", R"({"morvane":{"default":"a","profiles":{"a":)" + profile("solo") + "}}}",
       PredictTeams, {}},
      {"repositories of an unknown organization",
       R"({"morvane":{"default":"a","profiles":{"a":)" + profile("nobody") + "}}}", PredictRepos, {}},
      {"profiles", R"({"morvane":{"default":"a","profiles":{"a":)" + profile("acme") + R"(,"b":)" +
                       profile("beta") + "}}}",
       PredictProfiles, {"a", "b"}},
      {"no configuration: no profiles", std::nullopt, PredictProfiles, {}},
      {"no configuration: no login", std::nullopt, PredictOrgs, {}},
      {"unreadable configuration", "{", PredictOrgs, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote, so a case without a configuration really finds none.
    stdfs::remove_all(home / ".qo");
    if (c.config) write_config(*c.config);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Names got = c.predict(cli::CompletionArgs{});
    // Both streams are released before the first expectation, so that a failure message reaches
    // the real output instead of the captured text.
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
  }
  stdfs::remove_all(home);
}

// Checks only that the keys exist; what the predictors return is covered by the tests above.
TEST(RegisterPredictors, RegistersEachName) {
  cli::Completion completion;
  RegisterPredictors(completion);
  for (const char* name : {"orgs", "ctps", "repos", "robots", "teams", "profiles"}) EXPECT_TRUE(completion.Has(name)) << name;
}

}  // namespace
}  // namespace qo::cmd
