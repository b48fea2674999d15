// `qo profile` through the built program.
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "lib/kube/kubeconfig/codec.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakekube/space.h"
#include "testing/peer/peer.h"

namespace qo::cmd {
namespace {

using cmdtest::RunResult;

// Relative to the sandbox, whose `home` folder holds the program's configuration. Store and Stored
// share this path, so the tests read and write the very file the program uses.
constexpr const char* kConfig = "home/.qo/config.json";

// gtest builds a new fixture for each test, so each starts with a sandbox of its own and no
// configuration carries over. Within one test the file persists from run to run, and later steps
// rely on what earlier ones left.
class ProfileTest : public ::testing::Test {
 protected:
  // Replaces the whole configuration file, encoded by the config library itself. An ASSERT in here
  // returns only from Store, not from the test that called it, so a failure is recorded and the
  // test goes on without the file.
  void Store(const std::string& default_name, const std::map<std::string, profile::Profile>& profiles) {
    config::Config cfg;
    for (const auto& [name, p] : profiles) ASSERT_TRUE(cfg.AddOrUpdateMorvaneProfile(name, p));
    // The default is set directly and not checked against the profiles, so a test can pass "" to
    // get a configuration that has profiles but no default.
    cfg.Morvane.Default = default_name;
    auto text = config::Encode(cfg);
    ASSERT_TRUE(text) << text.error().Message();
    sb_.WriteFile(kConfig, *text);
  }
  // Reads the file anew on each call, so an expectation sees the state after the latest run. It
  // uses EXPECT because ASSERT cannot be used in a function that returns a value; on failure it
  // hands back an empty Config, and a caller's `Profiles.at` would then throw.
  config::Config Stored() {
    auto text = sb_.ReadFile(kConfig);
    EXPECT_TRUE(text);
    auto cfg = config::Parse(text.value_or(""));
    EXPECT_TRUE(cfg);
    return cfg.value_or(config::Config{});
  }
  // The organization is a parameter because the program refuses a cloud profile without one.
  static profile::Profile Cloud(const std::string& org) {
    profile::Profile p;
    p.Type = "cloud";
    p.Organization = org;
    return p;
  }
  // Puts `profile` in front, so {"set", "domain", "x"} runs `qo profile set domain x`. Runs that
  // need a terminal or scripted answers call the sandbox directly.
  RunResult Profile(std::vector<std::string> args) {
    args.insert(args.begin(), "profile");
    return sb_.Run(args);
  }

  cmdtest::Sandbox sb_;
};

// Having no profiles is a normal result for `list` and `view`, which exit 0 with a message, but an
// error for `current`, which has nothing to show.
TEST_F(ProfileTest, EmptyConfiguration) {
  for (const char* cmd : {"list", "view"}) {
    RunResult r = Profile({cmd});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.stdout_text, "No profiles found\n");
  }
  RunResult r = Profile({"current"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "qo: error: no default profile specified\n");
}

// The steps build on one another: `prod` is created first and becomes the default, `staging`
// leaves it alone, and `dev` takes it over.
TEST_F(ProfileTest, CreateRules) {
  RunResult r = Profile({"create", "prod"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "qo: error: organization is required for cloud profiles\n");
  // The fallback to "" covers a file that was not created at all. Either way the refused name must
  // not have been saved.
  EXPECT_FALSE(sb_.ReadFile(kConfig).value_or("").find("prod") != std::string::npos);

  // The very first profile becomes the default even with --use=false.
  r = Profile({"create", "prod", "--organization", "acme", "--use=false"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(Stored().Morvane.Default, "prod");
  EXPECT_EQ(Stored().Morvane.Profiles.at("prod").Organization, "acme");
  // No domain was given on the command line, so this is the value the program fills in.
  EXPECT_EQ(Stored().Morvane.Profiles.at("prod").Domain, "https://morvane.io");

  r = Profile({"create", "prod", "--organization", "acme"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text,
            "qo: error: a profile named \"prod\" already exists; use `qo profile set` to update it if desired\n");

  // Now that a default exists, --use=false is honoured and `prod` stays. The next create leaves
  // the flag out, and `Use` starts as true, so `dev` becomes the default.
  r = Profile({"create", "staging", "--organization", "acme", "--use=false"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Stored().Morvane.Default, "prod");
  r = Profile({"create", "dev", "--organization", "acme"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Stored().Morvane.Default, "dev");

  // A disconnected profile takes its kubeconfig from the current context, and this sandbox has
  // been given no kubeconfig, so there is none to take.
  r = Profile({"create", "nokube", "--type", "disconnected"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text,
            "qo: error: failed to create kubeconfig for disconnected profile: current-context must exist in order to "
            "minify\n");
}

// One configuration goes through all the commands, so the order counts: the renames need `a` to be
// there still, and the delete at the end needs the name `c` that the rename gave.
TEST_F(ProfileTest, ListViewCurrentSetRenameDelete) {
  // The account and session are there for later steps: `set organization` must clear the first and
  // keep the second, and the session text must not show up in any output checked for it.
  profile::Profile with_account = Cloud("old");
  with_account.Account = "old";
  with_account.Session = "secret-session";
  Store("a", {{"B", Cloud("bee")}, {"a", with_account}});

  // Rows are sorted by byte value, so `B` (66) comes before `a` (97), and the star follows the
  // default rather than the first row.
  RunResult r = Profile({"list"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text,
            "+---------+------+-------+--------------+\n"
            "| CURRENT | NAME | TYPE  | ORGANIZATION |\n"
            "+---------+------+-------+--------------+\n"
            "|         | B    | cloud | bee          |\n"
            "| *       | a    | cloud | old          |\n"
            "+---------+------+-------+--------------+\n");
  // As data, each profile is an object with named fields.
  for (const auto& [format, want] : std::vector<std::pair<std::string, std::string>>{
           {"json",
            "[{\"current\":false,\"name\":\"B\",\"type\":\"cloud\",\"organization\":\"bee\"},"
            "{\"current\":true,\"name\":\"a\",\"type\":\"cloud\",\"organization\":\"old\"}]\n"},
           {"yaml",
            "- current: false\n  name: B\n  organization: bee\n  type: cloud\n"
            "- current: true\n  name: a\n  organization: old\n  type: cloud\n"},
       }) {
    // The field order differs by format: JSON gives type before organization, while YAML has its
    // keys in alphabetical order.
    r = sb_.Run({"profile", "list", "--format", format});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.stdout_text, want) << format;
  }

  // Naming `B` with --profile must not change the answer, since `current` reports the stored
  // default, `a`. The session is replaced by a marker rather than dropped.
  r = Profile({"current", "--profile", "B"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("    \"name\": \"a\""), std::string::npos) << r.stdout_text;
  EXPECT_EQ(r.stdout_text.find("secret-session"), std::string::npos);
  EXPECT_NE(r.stdout_text.find("REDACTED"), std::string::npos);
  r = Profile({"view"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(r.stdout_text.starts_with("{\n    \"B\": {")) << r.stdout_text;
  EXPECT_EQ(r.stdout_text.find("secret-session"), std::string::npos);

  // Without --profile the change goes to the default, `a`. The account belonged to the old
  // organization and is emptied, while the session stays.
  r = Profile({"set", "organization", "acme"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Stored().Morvane.Profiles.at("a").Organization, "acme");
  EXPECT_EQ(Stored().Morvane.Profiles.at("a").Account, "");
  EXPECT_EQ(Stored().Morvane.Profiles.at("a").Session, "secret-session");
  r = Profile({"set", "domain", "https://example.io", "--profile", "B"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Stored().Morvane.Profiles.at("B").Domain, "https://example.io");
  // A new profile named by --profile holding only a domain is a cloud
  // profile without an organization.
  r = Profile({"set", "domain", "https://example.io", "--profile", "new"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "qo: error: organization must be set for cloud profiles\n");
  // An unknown key ends with exit code 80, unlike the 1 given by the other refusals in this test.
  r = Profile({"set", "colour", "x"});
  EXPECT_EQ(r.exit_code, 80) << r.Describe();

  // The refused rename leaves `a` in place, which the next one depends on. Renaming the default
  // profile moves the default along with it, from `a` to `c`.
  r = Profile({"rename", "a", "B"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "qo: error: profile already exists with identifier: B\n");
  r = Profile({"rename", "a", "c"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Stored().Morvane.Default, "c");
  r = Profile({"delete", "gone"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "qo: error: profile not found with identifier: gone\n");
  // Deleting the default passes that role to the profile that is left, `B`, so the configuration
  // still has a default.
  r = Profile({"delete", "c"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Stored().Morvane.Default, "B");
  EXPECT_EQ(Stored().Morvane.Profiles.size(), 1u);
}

TEST_F(ProfileTest, ListWithoutDefaultAndSetWithoutProfile) {
  Store("", {{"a", Cloud("acme")}});
  RunResult r = Profile({"list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "qo: error: no default profile specified\n");
  // Kept as raw text, so the comparison at the end shows that a refused `set` does not even
  // rewrite the file in another layout.
  std::string before = sb_.ReadFile(kConfig).value_or("");
  r = Profile({"set", "organization", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "qo: error: no profile selected: name one with --profile or make one the default\n");
  EXPECT_EQ(sb_.ReadFile(kConfig).value_or(""), before);
}

TEST_F(ProfileTest, UseRestoresTheStoredContext) {
  QO_REQUIRE_PEER(kubectl, "kubectl");
  fakekube::FakeSpace space({.token = "space-token"});
  ASSERT_TRUE(space.Start());
  ASSERT_TRUE(space.AddGroup("team"));
  profile::Profile disc;
  disc.Type = "disconnected";
  auto kc = kubeconfig::Load(space.Kubeconfig("spacectx"));
  ASSERT_TRUE(kc) << kc.error().Message();
  disc.SpaceKubeconfig = *kc;
  // The path names the space's context and then the group. The group `team` must exist in the fake
  // space, and it comes back below as the namespace of the written context.
  disc.CurrentKubeContext = "disconnected/spacectx/team";
  Store("prod", {{"prod", Cloud("acme")}, {"disc", disc}});

  RunResult r = Profile({"use", "prod"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Using profile \"prod\"\n");
  // `prod` has no stored context, so only the default changes. This has to be checked before `use
  // disc`, which creates the kubeconfig.
  EXPECT_FALSE(sb_.ReadFile("home/.kube/config"));

  r = Profile({"use", "disc"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Using profile \"disc\"\nSelected Morvane kubeconfig context \"disconnected/spacectx/team\"\n");
  EXPECT_EQ(Stored().Morvane.Default, "disc");
  auto written = kubeconfig::Load(sb_.ReadFile("home/.kube/config").value_or(""));
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(written->current_context, "morvane");
  EXPECT_EQ(written->contexts.at("morvane").namespace_, "team");

  r = Profile({"use", "nobody"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "qo: error: profile not found with identifier: nobody\n");

  // A context written by qo ctx is not taken as a Space kubeconfig without
  // asking.
  r = sb_.Run({.args = {"profile", "create", "again", "--type", "disconnected"},
               .dialogue = {{.expect = "Space kubeconfig for your new profile?", .type = "n\r"}},
               .tty = true});
  // The current context is now the one `use disc` wrote, so `create` asks before taking it, and
  // the answer "n" cancels. The profile must not be saved.
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.stdout_text.find("operation canceled"), std::string::npos) << r.stdout_text;
  EXPECT_FALSE(Stored().Morvane.Profiles.contains("again"));
}

}  // namespace
}  // namespace qo::cmd
