// qo controlplane simulation create, list and delete (and qo controlplane
// simulate) through the built program, in a group of a fake Space whose
// simulation controller copies the source control plane.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <regex>

#include "lib/json/json.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakekube/sandbox.h"
#include "testing/fakekube/simulation.h"
#include "testing/fakekube/space.h"

namespace qo::cmd::simulation {
namespace {

// Simulations are read at v1alpha1, while the command looks up control planes at v1beta1.
const fakekube::GVR kSims{"spaces.morvane.io", "v1alpha1", "simulations"};
// The empty group is Kubernetes' core API group, where ConfigMaps live.
const fakekube::GVR kCMs{"", "v1", "configmaps"};

// SetUp seeds the source with `settings` at size "1" and no `fresh`, so this change set alters one
// object and adds another.
constexpr std::string_view kChanges =
    "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: settings, namespace: default}\ndata: {size: \"2\"}\n---\n"
    "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: fresh, namespace: default}\ndata: {a: b}\n";

// What kChanges must produce against the seeded source: `fresh` is added and data.size of
// `settings` goes from "1" to "2". The text has no colour codes, so it fits both the report file
// and output without a terminal.
constexpr std::string_view kReport =
    "Simulation: 1 resources added, 1 resources changed, 0 resources deleted\n"
    "\n"
    "[+] ConfigMap.v1 default/fresh\n"
    "[~] ConfigMap.v1 default/settings\n"
    " └─[~] data.size\n"
    "    ├─[-] \"1\"\n"
    "    └─[+] \"2\"\n";

// The lines of the steps' spinners, in a run without a terminal.
std::string Steps(std::vector<std::string> titles) {
  std::string out;
  for (size_t i = 0; i < titles.size(); ++i) {
    // The total is the length of the list, so the caller must pass exactly the steps that the run
    // is expected to make. Two titles give "[1/2]" and "[2/2]", each as a line ending in "..."
    // followed by its "✓" line.
    std::string t = fmt::format("[{}/{}]: {}", i + 1, titles.size(), titles[i]);
    out += t + "...\n" + "✓ " + t + "\n";
  }
  return out;
}
// In the order in which create runs them. Tests pick the first two by index for --wait=false and
// append a fifth for --terminate-on-finish.
const std::vector<std::string> kWaitSteps = {
    "Waiting for simulated control plane to start", "Applying the changeset to the simulation control plane",
    "Waiting for simulation to complete", "Computing simulated differences"};

// Sets up a Space with a group "team", a seeded control plane "src" and a sandbox whose profile
// points into that group. Derived fixtures pass controller options to hold a simulation at a
// chosen stage.
class SimulationCmdTest : public ::testing::Test {
 public:
  explicit SimulationCmdTest(fakekube::SimulationController::Options options = {}) : sims_(space_, options) {}

  // The order matters: the Space must be running before a group is added, the group must exist
  // before its control plane, and the profile is written once the Space is up.
  void SetUp() override {
    ASSERT_TRUE(space_.Start());
    ASSERT_TRUE(space_.AddGroup("team"));
    auto src = space_.AddControlPlane("team", "src");
    ASSERT_TRUE(src) << src.error().Message();
    ASSERT_TRUE((*src)->Seed("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: settings, namespace: default}\n"
                             "data: {size: \"1\"}\n"));
    fakekube::UseSpaceProfile(sb_, space_, {});
    fakekube::EnterSpace(sb_, "team");
    sb_.WriteFile("work/changeset/changes.yaml", kChanges);
  }

  // Reads the fake Space's store directly, so that create can be checked without relying on the
  // list command.
  std::vector<json::Value> Simulations() const { return space_.Hub().List(kSims, "team"); }

  // Declared before sims_, because members are constructed in this order and the controller takes
  // the Space in its constructor.
  fakekube::FakeSpace space_{{.token = "space-token"}};
  fakekube::SimulationController sims_;
  cmdtest::Sandbox sb_;
};

// The default path from end to end. A duration of 3s replaces the default 60s and also shows that
// the flag reaches the stored simulation.
TEST_F(SimulationCmdTest, CreateWaitsAndReports) {
  auto r = sb_.Run({"ctp", "simulation", "create", "src", "-f", "changeset/", "--complete-after", "3s"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto sims = Simulations();
  ASSERT_EQ(sims.size(), 1u);
  // No --simulation-name is given, so the name is generated and only its "src-" prefix can be
  // predicted; the full name is needed for the comparisons below.
  std::string name = sims[0]["metadata"]["name"];
  EXPECT_TRUE(name.starts_with("src-")) << name;
  EXPECT_EQ(sims[0]["spec"]["completionCriteria"], json::Value::parse(R"([{"type":"Duration","duration":"3s"}])"));
  // The whole output is compared. The "\n\n" is the pair of blank lines printed before the report,
  // and the last "\n" is added when the report is printed, beyond the one that kReport ends with.
  EXPECT_EQ(r.stdout_text, fmt::format("Simulation \"{}\" created\n", name) + Steps(kWaitSteps) + "\n\n" +
                               std::string(kReport) + "\n");
  // The change set went to the simulated copy only.
  auto copy = sims_.Simulated("team", name);
  // Checked fatally, since the next line dereferences the pointer.
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->Get(kCMs, "default", "fresh"));
  EXPECT_FALSE(space_.ControlPlane("team", "src")->Get(kCMs, "default", "fresh"));
  // Without --terminate-on-finish the simulation stays as the Space left it.
  EXPECT_EQ(sims[0]["spec"]["desiredState"], "Complete");
}

// The cases run in order against one Space, and their simulations stay in it. Those that create
// one pass their own -n name, so they don't collide and can be looked up afterwards.
TEST_F(SimulationCmdTest, CreateVariants) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    // Only the case that passes "-f -" sets this, as it feeds the change set through standard
    // input.
    std::optional<std::string> stdin_data;
    int exit_code;
    std::function<void(const cmdtest::RunResult&)> check;
  };
  std::vector<Case> cases = {
      {"--output writes the report without colours and prints none",
       {"ctp", "simulation", "create", "src", "-f", "changeset", "--output", "r.txt", "--simulation-name", "s-out"},
       std::nullopt,
       0,
       [&](const cmdtest::RunResult& r) {
         // An exact match: with --output the command prints nothing after the last step, not even
         // the blank lines that precede a printed report.
         EXPECT_EQ(r.stdout_text, "Simulation \"s-out\" created\n" + Steps(kWaitSteps));
         auto file = sb_.ReadFile("work/r.txt");
         ASSERT_TRUE(file);
         EXPECT_EQ(*file, kReport);
         // The escape byte starts a terminal colour sequence, so its absence shows that the file
         // was rendered without colours.
         EXPECT_EQ(file->find('\x1b'), std::string::npos);
         // The mask keeps just the permission bits, which must be exactly 0644: the owner may
         // write and others may only read.
         EXPECT_EQ(std::filesystem::status(sb_.WorkDir() / "r.txt").permissions() & std::filesystem::perms::all,
                   std::filesystem::perms(0644));
       }},
      {"--fail-on difference fails after the report",
       {"ctp", "sim", "create", "src", "-f", "changeset/changes.yaml", "--fail-on", "difference", "-n", "s-fail"},
       std::nullopt,
       1,
       [&](const cmdtest::RunResult& r) {
         // The report must be complete on standard output even though the command exits with 1,
         // since the --fail-on check runs after printing.
         EXPECT_TRUE(r.stdout_text.ends_with(std::string(kReport) + "\n")) << r.stdout_text;
         EXPECT_EQ(r.stderr_text, "qo: error: failing since differences were detected\n");
       }},
      {"--wait=false stops after applying",
       {"ctp", "simulation", "create", "src", "-f", "changeset", "--wait=false", "-n", "s-nowait"},
       std::nullopt,
       0,
       [&](const cmdtest::RunResult& r) {
         // Without waiting the total drops to 2, so the lines read "[1/2]" and "[2/2]" and a
         // closing sentence takes the place of the report.
         EXPECT_EQ(r.stdout_text, "Simulation \"s-nowait\" created\n" +
                                      Steps({kWaitSteps[0], kWaitSteps[1]}) +
                                      "The simulation was started and the changeset was applied\n");
       }},
      {"--terminate-on-finish terminates after reporting",
       {"ctp", "simulate", "src", "-f", "-", "--terminate-on-finish", "-n", "s-term", "--complete-after", "2m"},
       std::string(kChanges),
       0,
       [&](const cmdtest::RunResult& r) {
         // The fifth title raises the total, so the same first four steps are now expected as
         // "[1/5]" to "[4/5]". Terminating is a step of its own and its lines come before the
         // report.
         std::vector<std::string> titles = kWaitSteps;
         titles.push_back("Terminating simulation");
         EXPECT_EQ(r.stdout_text,
                   "Simulation \"s-term\" created\n" + Steps(titles) + "\n\n" + std::string(kReport) + "\n");
         auto stored = space_.Hub().Get(kSims, "team", "s-term");
         ASSERT_TRUE(stored);
         EXPECT_EQ((*stored)["spec"]["desiredState"], "Terminated");
         // The flag was given as "2m" but is stored in Go's duration format, which spells out the
         // zero seconds.
         EXPECT_EQ((*stored)["spec"]["completionCriteria"][0]["duration"], "2m0s");
       }},
      {"no differences with --fail-on difference succeeds",
       {"ctp", "simulation", "create", "src", "-f", "same.yaml", "--fail-on", "difference", "-n", "s-same"},
       std::nullopt,
       0,
       [&](const cmdtest::RunResult& r) {
         // same.yaml equals the seeded object, so the diff set is empty. The summary line and the
         // blank line after it are still written, and printing adds the third newline.
         EXPECT_TRUE(r.stdout_text.ends_with(
             "Simulation: 0 resources added, 0 resources changed, 0 resources deleted\n\n\n"))
             << r.stdout_text;
       }},
      {"a change set object the simulated control plane refuses",
       {"ctp", "simulation", "create", "src", "-f", "bad.yaml", "-n", "s-bad"},
       std::nullopt,
       1,
       [&](const cmdtest::RunResult& r) {
         // The failing step is number 2 of 4, because the total is fixed in advance from the flags
         // and not from how far the run gets.
         EXPECT_TRUE(r.stdout_text.find("✗ [2/4]: Applying the changeset to the simulation control plane\n") !=
                     std::string::npos)
             << r.stdout_text;
         // bad.yaml names a namespace that the simulated control plane does not have. The object
         // parses and maps to a resource, so the failure comes from applying it and lacks the
         // "unable to load changeset resources" prefix.
         EXPECT_EQ(r.stderr_text,
                   "qo: error: unable to apply object [Resource: \"/v1, Resource=configmaps\", GroupVersionKind: "
                   "\"/v1, Kind=ConfigMap\", Name: \"x\", Namespace: \"nowhere\"]: namespaces \"nowhere\" not "
                   "found\n");
         // A failure that is no interrupt leaves the simulation to inspect.
         EXPECT_TRUE(space_.Hub().Get(kSims, "team", "s-bad"));
       }},
      {"a source control plane that does not exist",
       {"ctp", "simulation", "create", "ghost", "-f", "changeset"},
       std::nullopt,
       1,
       [&](const cmdtest::RunResult& r) {
         // The message comes from the lookup made before anything is started, which is why this
         // case adds no simulation to the count at the end.
         EXPECT_EQ(r.stderr_text, "qo: error: control plane \"ghost\" not found\n");
       }},
  };
  // The table above only names these files; they have to exist before the loop runs the commands
  // that read them.
  sb_.WriteFile("work/same.yaml",
                "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: settings, namespace: default}\ndata: {size: \"1\"}\n");
  sb_.WriteFile("work/bad.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: x, namespace: nowhere}\n");
  // Seven cases run and the one with the missing source creates nothing, which leaves the 6
  // simulations counted after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = sb_.Run({.args = c.args, .stdin_data = c.stdin_data});
    // A wrong exit code stops the whole test, as the later checks would only repeat the same
    // failure. An ASSERT inside a check function ends just that function.
    ASSERT_EQ(r.exit_code, c.exit_code) << r.Describe();
    c.check(r);
  }
  // The missing source made no simulation.
  EXPECT_EQ(Simulations().size(), 6u);
}

// Mistakes in the flags end with exit code 80, not the 1 used for failures while running, and must
// not cost a single request to the Space.
TEST_F(SimulationCmdTest, RefusedBeforeContactingTheSpace) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    int exit_code;
    std::string stderr_text;
  };
  // In the second case "changeset" exists and "nope" does not, which shows that the paths after
  // the first are checked too. The last case leaves the error text empty, so only its exit code
  // and the absence of requests are compared.
  std::vector<Case> cases = {
      {"--terminate-on-finish needs --wait",
       {"ctp", "simulation", "create", "src", "-f", "changeset", "--terminate-on-finish", "--wait=false"},
       80,
       "qo: error: --wait=true is required when using --terminate-on-finish=true\n"},
      {"a change set path that does not exist",
       {"ctp", "simulation", "create", "src", "-f", "changeset", "-f", "nope"},
       80,
       "qo: error: changeset path \"nope\" does not exist\n"},
      {"--fail-on takes two values", {"ctp", "simulation", "create", "src", "-f", "changeset", "--fail-on", "x"}, 80,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what was recorded earlier, so that the check at the end of the loop covers this run
    // alone.
    space_.Hub().ClearRequests();
    auto r = sb_.Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe();
    if (!c.stderr_text.empty()) {
      EXPECT_EQ(r.stderr_text, c.stderr_text);
    }
    EXPECT_TRUE(space_.Hub().Requests().empty());
  }
}

// Follows the group from no simulations to two and then through deleting one. The "pending" object
// is stored by hand to get a simulation without a simulated control plane or conditions.
TEST_F(SimulationCmdTest, ListAndDelete) {
  auto r = sb_.Run({"ctp", "simulation", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "No simulations found\n");

  // A simulation whose simulated control plane does not exist yet.
  ASSERT_TRUE(space_.Hub().Put(json::Value::parse(R"({"apiVersion":"spaces.morvane.io/v1alpha1",
      "kind":"Simulation","metadata":{"name":"pending","namespace":"team"},
      "spec":{"controlPlaneName":"src","desiredState":"AcceptingChanges"}})")));
  r = sb_.Run({"ctp", "simulation", "create", "src", "-f", "changeset", "-n", "done"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();

  r = sb_.Run({"ctp", "simulation", "list", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto listed = json::Value::parse(r.stdout_text);
  // Both the stored "pending" and the created "done" must be in the JSON output.
  ASSERT_EQ(listed.size(), 2u);
  r = sb_.Run({"ctp", "simulation", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("ACCEPTING-CHANGES"), std::string::npos) << r.stdout_text;
  // "done-sim" is the simulated control plane's name, which only the finished simulation has.
  EXPECT_NE(r.stdout_text.find("done-sim"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("SimulationComplete"), std::string::npos) << r.stdout_text;
  // "pending" has no AcceptingChanges condition, so its status column reads "Unknown".
  EXPECT_NE(r.stdout_text.find("Unknown"), std::string::npos) << r.stdout_text;

  r = sb_.Run({"ctp", "simulation", "delete", "done"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "done deleted\n");
  // Asks the store directly, so the "deleted" message is not the only evidence.
  EXPECT_FALSE(space_.Hub().Get(kSims, "team", "done"));
  // The second delete finds nothing and must give the "not found" message with exit code 1.
  r = sb_.Run({"ctp", "simulation", "delete", "done"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stderr_text, "qo: error: simulation \"done\" not found\n");
}

// The list table of the current group, of another group and of all groups.
// AGE is the one column that depends on the clock: its seconds are compared as "Ns".
TEST_F(SimulationCmdTest, ListTables) {
  // A second group with its own simulation is needed to tell the current group, a named group and
  // all groups apart.
  ASSERT_TRUE(space_.AddGroup("other"));
  ASSERT_TRUE(space_.Hub().Put(json::Value::parse(R"({"apiVersion":"spaces.morvane.io/v1alpha1",
      "kind":"Simulation","metadata":{"name":"pending","namespace":"team"},
      "spec":{"controlPlaneName":"src","desiredState":"AcceptingChanges"}})")));
  ASSERT_TRUE(space_.Hub().Put(json::Value::parse(R"({"apiVersion":"spaces.morvane.io/v1alpha1",
      "kind":"Simulation","metadata":{"name":"far-away","namespace":"other"},
      "spec":{"controlPlaneName":"elsewhere","desiredState":"AcceptingChanges"}})")));
  auto r = sb_.Run({"ctp", "simulation", "create", "src", "-f", "changeset", "-n", "done"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();

  // The arguments follow "ctp simulation"; `want` is the full standard output once the ages have
  // been replaced.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Shared by both --all-groups cases. Rows are expected by group and then by name, and the
  // columns are as wide as their longest value, so NAME is wider here than in the table of "team"
  // alone.
  const std::string kAll =
      "+-------+----------+-----------+-----------+-------------------+--------------------+-----+\n"
      "| GROUP | NAME     | SOURCE    | SIMULATED | ACCEPTING-CHANGES | STATE              | AGE |\n"
      "+-------+----------+-----------+-----------+-------------------+--------------------+-----+\n"
      "| other | far-away | elsewhere |           | Unknown           |                    | Ns  |\n"
      "| team  | done     | src       | done-sim  | False             | SimulationComplete | Ns  |\n"
      "| team  | pending  | src       |           | Unknown           |                    | Ns  |\n"
      "+-------+----------+-----------+-----------+-------------------+--------------------+-----+\n";
  const std::vector<Case> cases = {
      // The current context's group: a finished simulation and one whose
      // simulated control plane is not there yet.
      {{"list"},
       "+-------+---------+--------+-----------+-------------------+--------------------+-----+\n"
       "| GROUP | NAME    | SOURCE | SIMULATED | ACCEPTING-CHANGES | STATE              | AGE |\n"
       "+-------+---------+--------+-----------+-------------------+--------------------+-----+\n"
       "| team  | done    | src    | done-sim  | False             | SimulationComplete | Ns  |\n"
       "| team  | pending | src    |           | Unknown           |                    | Ns  |\n"
       "+-------+---------+--------+-----------+-------------------+--------------------+-----+\n"},
      {{"list", "-g", "other"},
       "+-------+----------+-----------+-----------+-------------------+-------+-----+\n"
       "| GROUP | NAME     | SOURCE    | SIMULATED | ACCEPTING-CHANGES | STATE | AGE |\n"
       "+-------+----------+-----------+-----------+-------------------+-------+-----+\n"
       "| other | far-away | elsewhere |           | Unknown           |       | Ns  |\n"
       "+-------+----------+-----------+-----------+-------------------+-------+-----+\n"},
      {{"list", "--group", "nobody"}, "No simulations found\n"},
      {{"list", "-A"}, kAll},
      {{"list", "--all-groups", "-g", "other"}, kAll},  // every group, whatever --group says
  };
  // Matches the last cell of a row, with its padding and line end, when the age is one or two
  // digits of seconds. Both "| 3s  |" and "| 12s |" become "| Ns  |", which has the same width, so
  // the borders still line up.
  const std::regex age("\\| [0-9]{1,2}s +\\|\n");
  for (const auto& c : cases) {
    std::vector<std::string> args = {"ctp", "simulation"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    r = sb_.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(std::regex_replace(r.stdout_text, age, "| Ns  |\n"), c.want);
    EXPECT_EQ(r.stderr_text, "");
  }
}

// The context is moved from the group into the control plane itself, which Cmd::AfterApply must
// refuse for the subcommands tried here.
TEST_F(SimulationCmdTest, NotFromInsideAControlPlane) {
  fakekube::EnterSpace(sb_, "team/src");
  for (std::string sub : {"list", "delete"}) {
    std::vector<std::string> args = {"ctp", "simulation", sub};
    // Delete is given a name so that the run gets past argument parsing; "x" need not exist, as
    // the context is refused before any lookup.
    if (sub == "delete") args.push_back("x");
    auto r = sb_.Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_NE(r.stderr_text.find("cannot access simulations from inside a control plane context. Use 'qo ctx ..' "
                                 "to go up to the group context"),
              std::string::npos)
        << r.stderr_text;
  }
}

// Ctrl+C while `create` waits at `prompt` ends step `step` with "context
// canceled"; the simulation is deleted unless --keep-on-interrupt.
void ExpectCtrlCDeletesTheSimulationUnlessAskedToKeepIt(SimulationCmdTest& t, const std::string& prompt,
                                                        const std::string& step) {
  // The two rounds use different names, so the second is not affected by what the first left in
  // the Space.
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "deleted");
    std::string name = keep ? "kept" : "interrupted";
    std::vector<std::string> args = {"ctp", "simulation", "create", "src", "-f", "changeset", "-n", name};
    if (keep) args.push_back("--keep-on-interrupt");
    // Once the prompt appears, the byte \x03 is typed, which a terminal turns into an interrupt;
    // that is why the run needs tty. The 60 seconds are shorter than create's own limits at either
    // wait, 300 seconds for the start and 60 + 60 = 120 for completion, so a missed interrupt
    // shows up as a timeout.
    auto r = t.sb_.Run({.args = args, .dialogue = {{prompt, "\x03"}}, .tty = true, .timeout = std::chrono::seconds(60)});
    EXPECT_FALSE(r.timed_out) << r.Describe();
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    // On a terminal the cross is coloured, so the sequence that resets the colour stands between
    // it and the step number.
    EXPECT_NE(r.stdout_text.find("\u2717\x1b[0m " + step + ": " + prompt), std::string::npos) << r.Describe();
    EXPECT_NE(r.stdout_text.find("qo: error: error while waiting for simulation to complete: context canceled"),
              std::string::npos)
        << r.Describe();
    // The simulation must still be there exactly when --keep-on-interrupt was given.
    EXPECT_EQ(t.space_.Hub().Get(kSims, "team", name).has_value(), keep);
  }
}

// A Space that never finishes a simulation by itself.
class InterruptTest : public SimulationCmdTest {
 public:
  // The simulation starts and accepts the change set but never completes, which holds create in
  // its third step until the interrupt arrives.
  InterruptTest() : SimulationCmdTest({.start_on_create = true, .finish_after_changes = false}) {}
};

TEST_F(InterruptTest, CtrlCDeletesTheSimulationUnlessAskedToKeepIt) {
  ExpectCtrlCDeletesTheSimulationUnlessAskedToKeepIt(*this, "Waiting for simulation to complete", "[3/4]");
}

// Ctrl+C while the change set is still being typed in on the terminal.
TEST_F(InterruptTest, CtrlCWhileTheChangesetIsReadFromTheTerminalDeletesTheSimulation) {
  // Nothing is typed besides Ctrl+C, so standard input never ends and create is blocked in
  // ReadStdin. Without its watch on the context this run would last until the 20 second limit.
  auto r = sb_.Run({.args = {"ctp", "simulation", "create", "src", "-f", "-", "-n", "typed"},
                    .dialogue = {{"Applying the changeset to the simulation control plane", "\x03"}},
                    .tty = true,
                    .timeout = std::chrono::seconds(20)});
  EXPECT_FALSE(r.timed_out) << r.Describe();
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.stdout_text.find("\u2717\x1b[0m [2/4]: Applying the changeset to the simulation control plane"),
            std::string::npos)
      << r.Describe();
  // The prefix shows that the cancellation came out of loading the change set and not out of one
  // of the waits.
  EXPECT_NE(r.stdout_text.find("qo: error: unable to load changeset resources: context canceled"), std::string::npos)
      << r.Describe();
  // The simulation existed before the input was read, so its absence shows that cleanup ran.
  EXPECT_FALSE(space_.Hub().Get(kSims, "team", "typed").has_value());
}

// A Space that never starts a simulation by itself.
class InterruptBeforeStartTest : public SimulationCmdTest {
 public:
  // The simulated control plane never accepts changes, so create stays in its first step.
  InterruptBeforeStartTest() : SimulationCmdTest({.start_on_create = false, .finish_after_changes = false}) {}
};

TEST_F(InterruptBeforeStartTest, CtrlCWhileWaitingForTheStartDeletesTheSimulationUnlessAskedToKeepIt) {
  // Interrupted here, no change set has been applied yet, but the simulation already exists and
  // the same rule for keeping or deleting it holds.
  ExpectCtrlCDeletesTheSimulationUnlessAskedToKeepIt(*this, "Waiting for simulated control plane to start", "[1/4]");
}

}  // namespace
}  // namespace qo::cmd::simulation
