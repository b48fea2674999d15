// qo project simulate and qo project simulation complete|delete through the
// built program, against a group of a fake Space whose simulation
// controller copies the source control plane and whose simulated copies
// play Crossplane's package manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <set>

#include "internal/project/projecttest/fixtures.h"
#include "lib/json/json.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakekube/crd.h"
#include "testing/fakekube/packages.h"
#include "testing/fakekube/sandbox.h"
#include "testing/fakekube/simulation.h"
#include "testing/fakekube/space.h"
#include "testing/registry/registry.h"

namespace qo::cmd::project::simulation {
namespace {

namespace stdfs = std::filesystem;

// Simulations are looked up in the Space's hub with the group "team" as namespace, configurations
// inside a control plane with an empty namespace because they are cluster scoped.
const fakekube::GVR kSims{"spaces.morvane.io", "v1alpha1", "simulations"};
const fakekube::GVR kConfigurations{"pkg.crossplane.io", "v1", "configurations"};
constexpr std::string_view kRepository = "xpkg.example.io/acme/demo";

// Gives the stdout text of one finished step: the title with three dots, then a check mark line.
// Spinner("Simulating changes") is "Simulating changes...", a newline, "✓ Simulating changes" and
// another newline.
std::string Spinner(const std::string& title) { return title + "...\n\u2713 " + title + "\n"; }

// What the package brings into the cluster once it is installed.
json::Value Composition() {
  return json::Value::parse(R"({"apiVersion":"apiextensions.crossplane.io/v1","kind":"Composition",
      "metadata":{"name":"xthings.example.org"},"spec":{"compositeTypeRef":{"apiVersion":"example.org/v1",
      "kind":"XThing"},"mode":"Pipeline"}})");
}

// The one added resource is the Composition() that the SetUp hook establishes in a simulated copy
// and that the source control plane never gets. On stdout the command puts a blank line before and
// after this text, while a file given with --output holds exactly this text.
constexpr std::string_view kReport =
    "Simulation: 1 resources added, 0 resources changed, 0 resources deleted\n"
    "\n"
    "[+] Composition.apiextensions.crossplane.io/v1 xthings.example.org\n";

// Every test gets its own Space with the group "team", the control plane "src" and a project
// folder without functions. space_ has to be declared before sims_, because members are
// constructed in declaration order and the constructor hands space_ to sims_.
class ProjectSimulationTest : public ::testing::Test {
 public:
  ProjectSimulationTest() : sims_(space_, {}) {}

  void SetUp() override {
    ASSERT_TRUE(space_.Start());
    ASSERT_TRUE(space_.AddGroup("team"));
    auto src = space_.AddControlPlane("team", "src");
    ASSERT_TRUE(src) << src.error().Message();
    // The simulated copies are made from src, so the CRDs for packages and for Composition are
    // seeded here; a copy then knows both the Configuration that the command installs and the
    // Composition that the hook adds.
    ASSERT_TRUE((*src)->Seed(fakekube::PackageCRDs()));
    ASSERT_TRUE((*src)->Seed(fakekube::CRD({.group = "apiextensions.crossplane.io", .kind = "Composition"})));
    // Each simulated copy installs packages as Crossplane would.
    space_.Hub().AfterRequest([this](const fakekube::RequestInfo& info, int) {
      // Requests for other resources are skipped, so the list below is walked only after a request
      // that concerns simulations.
      if (info.gvr.resource != "simulations") return;
      // hooked_ outlives a single call of this hook, so the check and the insert below happen
      // under one lock.
      std::lock_guard lock(mu_);
      for (const auto& sim : space_.Hub().List(kSims, "team")) {
        std::string name = sim["metadata"]["name"];
        fakekube::FakeKube* copy = sims_.Simulated("team", name);
        // The order of the two tests matters. While a simulation has no copy yet, its name must
        // stay out of hooked_ so that a later request tries again; once the copy exists, the
        // insert succeeds a single time and the package reconciler is attached once per copy.
        if (copy == nullptr || !hooked_.insert(name).second) continue;
        fakekube::ReconcilePackages(*copy, {.establish = {Composition()}});
      }
    });
    fakekube::UseSpaceProfile(sb_, space_, {});
    fakekube::EnterSpace(sb_, "team");
    ASSERT_TRUE(qo::project::projecttest::WriteProject(sb_.WorkDir().string(),
                                                       {.repository = std::string(kRepository), .functions = 0}));
  }

  // Reads the simulation from the hub afresh at each call and is empty when there is none, which
  // is how the tests below check creation and deletion.
  std::optional<json::Value> Simulation(const std::string& name) const { return space_.Hub().Get(kSims, "team", name); }

  fakekube::FakeSpace space_{{.token = "space-token"}};
  fakekube::SimulationController sims_;
  cmdtest::Sandbox sb_;
  std::mutex mu_;
  std::set<std::string> hooked_;
};

// With --tag the command installs a package that is taken as already pushed. The comparison covers
// the whole of stdout, so an extra step such as a build would fail it.
TEST_F(ProjectSimulationTest, SimulateReportsTheProjectsChanges) {
  auto r = sb_.Run({"project", "simulate", "src", "--tag", "v1.2.3", "-n", "s1", "--complete-after", "1s"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, Spinner("Initializing simulation") +
                               Spinner("Installing package on development control plane") +
                               Spinner("Waiting for package to be ready") + Spinner("Simulating changes") +
                               Spinner("Waiting for Simulation to complete") + "\n" + std::string(kReport) + "\n");
  // The configuration went into the simulated copy only, as the tag says.
  fakekube::FakeKube* copy = sims_.Simulated("team", "s1");
  ASSERT_NE(copy, nullptr);
  auto cfg = copy->Get(kConfigurations, "", "demo");
  ASSERT_TRUE(cfg);
  // The package is the project's repository, a colon and the tag:
  // xpkg.example.io/acme/demo:v1.2.3.
  EXPECT_EQ((*cfg)["spec"]["package"], std::string(kRepository) + ":v1.2.3");
  EXPECT_FALSE(space_.ControlPlane("team", "src")->Get(kConfigurations, "", "demo"));
  auto sim = Simulation("s1");
  ASSERT_TRUE(sim);
  // A simulate run that waits leaves the simulation Terminated. The 1s of --complete-after does
  // not show up in the spec as completionCriteria.
  EXPECT_EQ((*sim)["spec"]["desiredState"], "Terminated");
  EXPECT_FALSE((*sim)["spec"].contains("completionCriteria"));
}

TEST_F(ProjectSimulationTest, BuildsAndPushesWithoutATag) {
  QO_REQUIRE_REGISTRY(reg, {});
  std::string repo = reg->Host() + "/acme/demo";
  // Kept from before the run, because --repository overrides the repository for this run only and
  // must not be written back.
  auto project_file = sb_.ReadFile("work/morvane.yaml");
  // A --max-concurrency of 0 must be accepted and still build. Building and pushing takes longer
  // than the other runs, hence the timeout of three minutes.
  auto r = sb_.Run({.args = {"project", "simulate", "src", "--repository", repo, "--max-concurrency", "0", "-n", "s-built",
                             "--complete-after", "0s"},
                    .timeout = std::chrono::minutes(3)});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Only the end of the output is pinned, since the steps for building and pushing come before it.
  EXPECT_TRUE(r.stdout_text.ends_with(Spinner("Waiting for Simulation to complete") + "\n" + std::string(kReport) + "\n"))
      << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("\u2713 Initializing simulation\n"), std::string::npos) << r.stdout_text;

  // The simulated copy installs the tag that was pushed; the user's project
  // file keeps its own repository.
  fakekube::FakeKube* copy = sims_.Simulated("team", "s-built");
  ASSERT_NE(copy, nullptr);
  auto cfg = copy->Get(kConfigurations, "", "demo");
  ASSERT_TRUE(cfg);
  // The match results below point into this string, so it has to be a named variable that lives as
  // long as they are used.
  std::string package = (*cfg)["spec"]["package"];
  std::smatch tag;
  // A generated tag is v0.0.0- followed by exactly ten digits, for example v0.0.0-1700000000. The
  // whole reference has to match, and group 1 holds the tag alone for the lookup in the registry's
  // storage.
  ASSERT_TRUE(std::regex_match(package, tag, std::regex(repo + R"(:(v0\.0\.0-\d{10}))"))) << package;
  // The registry keeps a link file for each tag it holds, so finding it on disk proves that the
  // tag named in the cluster was really pushed.
  EXPECT_TRUE(stdfs::exists(stdfs::path(reg->StorageDir()) / "docker/registry/v2/repositories/acme/demo/_manifests/tags" /
                            tag[1].str() / "current/link"))
      << package;
  EXPECT_EQ(sb_.ReadFile("work/morvane.yaml"), project_file);
  EXPECT_EQ((*Simulation("s-built"))["spec"]["desiredState"], "Terminated");
}

TEST_F(ProjectSimulationTest, OutputFileNoWaitCompleteAndDelete) {
  auto r = sb_.Run({"project", "simulation", "create", "src", "--tag", "v1", "-n", "s-out", "--complete-after", "0s",
                    "--output", "diff.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // With --output the report goes to the file instead of stdout. The relative path is taken from
  // the folder the command runs in.
  EXPECT_EQ(r.stdout_text.find("Simulation:"), std::string::npos) << r.stdout_text;
  auto file = sb_.ReadFile("work/diff.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, kReport);
  // The file type bits are masked off, leaving the permission bits to compare with 0644.
  EXPECT_EQ(stdfs::status(sb_.WorkDir() / "diff.txt").permissions() & stdfs::perms::all, stdfs::perms(0644));

  // Without waiting the simulation keeps accepting changes; complete prints
  // the diff later, and keeps the simulation when asked to.
  r = sb_.Run({"project", "simulate", "src", "--tag", "v1", "-n", "s-later", "--wait=false"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Without waiting the last step names the simulation as group/name, and no report follows.
  EXPECT_TRUE(r.stdout_text.ends_with(Spinner("Simulation running as team/s-later"))) << r.stdout_text;
  EXPECT_EQ((*Simulation("s-later"))["spec"]["desiredState"], "AcceptingChanges");
  r = sb_.Run({"project", "simulation", "complete", "s-later", "--terminate-on-finish=false"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, Spinner("Waiting for Simulation to complete") + "\n" + std::string(kReport) + "\n");
  EXPECT_EQ((*Simulation("s-later"))["spec"]["desiredState"], "Complete");

  // A simulation the Space never gave a simulated control plane: complete
  // cannot read its changes, delete still removes it.
  ASSERT_TRUE(space_.Hub().Put(json::Value::parse(R"({"apiVersion":"spaces.morvane.io/v1alpha1",
      "kind":"Simulation","metadata":{"name":"pending","namespace":"team"},
      "spec":{"controlPlaneName":"src","desiredState":"AcceptingChanges"}})")));
  r = sb_.Run({"project", "simulation", "complete", "pending"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stderr_text,
            "qo: error: failed to get simulated control plane kubeconfig: simulation has not been populated with a "
            "simulated control plane name\n");
  // The two are in different states, one never populated and one Complete, and delete has to work
  // silently on both.
  for (const std::string name : {"pending", "s-later"}) {
    r = sb_.Run({"project", "simulation", "delete", name});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_FALSE(Simulation(name)) << name;
  }
}

// The cases share one Space and run in order: the second leaves the simulation s-tag behind, and
// the third needs it to meet a name that is taken.
TEST_F(ProjectSimulationTest, Refusals) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    // Empty for the runs that use the project folder.
    std::string dir;
    // Empty when the full text is not compared; the run after the loop checks the start of that
    // message instead.
    std::string stderr_text;
    // Whether a simulation of that name exists after the run. It is true for the bad tag, which is
    // refused once the simulation has been created, and for the third case, where the earlier one
    // remains.
    bool starts_simulation;
  };
  sb_.WriteFile("elsewhere/readme.md", "no project here");
  std::vector<Case> cases = {
      {"not a project folder",
       {"project", "simulate", "src", "--tag", "v1", "-n", "s-none"},
       (sb_.Root() / "elsewhere").string(),
       "qo: error: this is not a project directory\n",
       false},
      {"a tag that is no tag reference",
       {"project", "simulate", "src", "--tag", "no good", "-n", "s-tag"},
       "",
       "qo: error: tag must be 1 to 128 of the characters "
       "`abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-`, not starting with '.' or '-': no good\n",
       true},
      {"a simulation of that name exists",
       {"project", "simulate", "src", "--tag", "v1", "-n", "s-tag"},
       "",
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = sb_.Run({.args = c.args, .dir = c.dir});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    if (!c.stderr_text.empty()) {
      EXPECT_EQ(r.stderr_text, c.stderr_text);
    }
    // The name is taken from the last argument, so each case must end its arguments with -n and
    // the name.
    EXPECT_EQ(Simulation(c.args.back()).has_value(), c.starts_simulation);
  }
  // Only the command's own prefix is compared, as the rest of the message comes from the creation
  // error it wraps.
  auto r = sb_.Run({"project", "simulate", "src", "--tag", "v1", "-n", "s-tag"});
  EXPECT_TRUE(r.stderr_text.starts_with("qo: error: failed to start simulation: error creating simulation: "))
      << r.stderr_text;
}

}  // namespace
}  // namespace qo::cmd::project::simulation
