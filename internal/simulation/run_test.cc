// The client side of a simulation against a fake Space whose simulation
// controller the tests drive.
#include "internal/simulation/run.h"

#include <gtest/gtest.h>

#include "internal/ctx/nav.h"
#include "lib/kube/kubeconfig/codec.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/simulation.h"
#include "testing/peer/peer.h"

namespace qo::simulation {
namespace {

// Matches the fake's recorded requests and looks up its stored objects. Checking the store
// directly shows what the Space holds, independent of the copy inside a Run.
const fakekube::GVR kSims{"spaces.morvane.io", "v1alpha1", "simulations"};

class RunTest : public ::testing::Test {
 protected:
  // The group comes before the control plane that lives in it. The client is taken again at the
  // end because the one built with the fixture predates the listening Space.
  void SetUp() override {
    ASSERT_TRUE(space_.Start());
    ASSERT_TRUE(space_.AddGroup("team"));
    ASSERT_TRUE(space_.AddControlPlane("team", "prod"));
    client_ = fakekube::ClientFor(space_.Hub());
  }

  // Counts the simulation requests with this verb since the last ClearRequests, or since the
  // fixture started if there was none. Requests for other resources are left out.
  int Requests(const std::string& verb) const {
    int n = 0;
    for (const auto& r : space_.Hub().Requests()) n += (r.gvr == kSims && r.verb == verb) ? 1 : 0;
    return n;
  }

  // Declared before the controller and the client, which are both built from it: members are
  // constructed in order of declaration and destroyed in reverse.
  fakekube::FakeSpace space_;
  // Both automatic steps are off, so a simulation stays in its created state until a test calls
  // StartAccepting or Finish. The wait tests rely on that to decide at which read a condition
  // becomes true.
  fakekube::SimulationController sims_{space_, {.start_on_create = false, .finish_after_changes = false}};
  kube::Client client_ = fakekube::ClientFor(space_.Hub());  // replaced once the Space listens
};

// Compares the stored object with the options for an exact name, a generated name and a refused
// create.
TEST_F(RunTest, StartWritesTheSimulationTheOptionsDescribe) {
  // Options run in the order given. The second WithCompleteAfter replaces the criterion of the
  // first, so one entry of "2m0s" is stored, not two entries and not "1m0s".
  auto named = Start(ctx::Background(), client_, "team", "prod",
                     {WithCompleteAfter(std::chrono::minutes(1)), WithCompleteAfter(std::chrono::minutes(2)),
                      WithName("exact")});
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->simulation().metadata.name, "exact");
  auto stored = space_.Hub().Get(kSims, "team", "exact");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["spec"], json::Value::parse(R"({"controlPlaneName":"prod","desiredState":"AcceptingChanges",
      "completionCriteria":[{"type":"Duration","duration":"2m0s"}]})"));
  // An exact name and a generated one exclude each other, so the prefix field must be gone and not
  // merely unused.
  EXPECT_FALSE((*stored)["metadata"].contains("generateName"));

  auto generated = Start(ctx::Background(), client_, "team", "prod", {});
  ASSERT_TRUE(generated) << generated.error().Message();
  const std::string& name = generated->simulation().metadata.name;
  // "prod-" is five characters long, so a size above 5 proves that a suffix was added. The suffix
  // itself differs from run to run and isn't compared.
  EXPECT_TRUE(name.starts_with("prod-") && name.size() > 5) << name;
  stored = space_.Hub().Get(kSims, "team", name);
  ASSERT_TRUE(stored);
  EXPECT_FALSE((*stored)["spec"].contains("completionCriteria"));

  // SetUp adds only the group "team", so this create is refused. Only the prefix is checked, since
  // the rest is the server's wording.
  auto refused = Start(ctx::Background(), client_, "nowhere", "prod", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("error creating simulation: ")) << refused.error().Message();
}

TEST_F(RunTest, GetExistingChangesOnlyItsCopy) {
  ASSERT_TRUE(Start(ctx::Background(), client_, "team", "prod", {WithName("s1")}));
  // Drops the create that Start just sent, which would otherwise count in the sum of writes below.
  space_.Hub().ClearRequests();
  auto run = GetExisting(ctx::Background(), client_, "team", "s1", {WithCompleteAfter(std::chrono::hours(1))});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->simulation().spec.completion_criteria.size(), 1u);
  // Summing the three writing verbs lets one check cover each way the option could have reached
  // the Space. The store is then checked as well.
  EXPECT_EQ(Requests("update") + Requests("create") + Requests("patch"), 0);
  auto stored = space_.Hub().Get(kSims, "team", "s1");
  ASSERT_TRUE(stored);
  EXPECT_FALSE((*stored)["spec"].contains("completionCriteria"));

  auto missing = GetExisting(ctx::Background(), client_, "team", "nope", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "error getting existing simulation: simulations.spaces.morvane.io \"nope\" not found");
}

TEST_F(RunTest, Waits) {
  auto run = Start(ctx::Background(), client_, "team", "prod", {WithName("s1")});
  ASSERT_TRUE(run) << run.error().Message();

  // Not yet accepting: the controller starts the simulation on the third
  // read, so the wait reads three times.
  int reads = 0;
  // The hook runs before the fake answers, so the third read already returns the started
  // simulation. Reads 1 and 2 give false and read 3 gives true. Returning nullopt leaves the
  // answer to the fake.
  space_.Hub().OnRequest([&](const fakekube::RequestInfo& info) -> std::optional<fakekube::Reply> {
    if (info.gvr == kSims && info.verb == "get" && ++reads == 3) {
      EXPECT_TRUE(sims_.StartAccepting("team", "s1"));
    }
    return std::nullopt;
  });
  // The caller's options are applied after the 2 s default, so this 1 ms interval wins and the
  // three reads take little time.
  ASSERT_TRUE(run->WaitForCondition(ctx::Background(), client_, AcceptingChanges(),
                                    {WithInterval(std::chrono::milliseconds(1))}));
  EXPECT_EQ(reads, 3);
  // The name appears only in the object of the last read, which shows that the wait replaces the
  // Run's held copy.
  EXPECT_EQ(run->simulation().status.simulated_control_plane_name, "s1-sim");

  // Already met: one read, no interval waited (the default interval is 2 s).
  auto started = ctx::Clock::now();
  // The hook is still installed and counting, so one more read brings the total from 3 to 4.
  // StartAccepting isn't called again because it runs only when the count is exactly 3.
  ASSERT_TRUE(run->WaitForCondition(ctx::Background(), client_, AcceptingChanges(), {}));
  EXPECT_EQ(reads, 4);
  EXPECT_LT(ctx::Clock::now() - started, std::chrono::seconds(2));

  // Changes the stored object only. The Run learns of it from the first read of the next wait.
  ASSERT_TRUE(sims_.Finish("team", "s1"));
  ASSERT_TRUE(run->WaitForCondition(ctx::Background(), client_, Complete(), {}));
  EXPECT_EQ(run->simulation().spec.desired_state, "Complete");
}

TEST_F(RunTest, WaitsEndWithTimeOutCancellationOrReadError) {
  auto run = Start(ctx::Background(), client_, "team", "prod", {WithName("s1")});
  ASSERT_TRUE(run) << run.error().Message();

  auto started = ctx::Clock::now();
  // Nobody starts this simulation, so the condition stays false and only the 60 ms time-out can
  // end the wait. The 10 s bound below is wide to tolerate a slow machine.
  auto s = run->WaitForCondition(ctx::Background(), client_, AcceptingChanges(),
                                 {WithInterval(std::chrono::milliseconds(5)), WithTimeout(std::chrono::milliseconds(60))});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "error while waiting for simulation to complete: context deadline exceeded");
  // The cause must stay recognisable through the added message, so that callers can tell a
  // time-out from other failures without comparing text.
  EXPECT_TRUE(Is(s.error(), ctx::kDeadlineExceeded));
  EXPECT_LT(ctx::Clock::now() - started, std::chrono::seconds(10));

  // With the default 2 s interval, the wait is asleep between polls when the cancel comes after
  // about 20 ms. Ending in under 2 s shows that cancellation interrupts the sleep and isn't first
  // noticed at the next poll.
  auto [cctx, cancel] = ctx::WithCancel(ctx::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  started = ctx::Clock::now();
  s = run->WaitForCondition(cctx, client_, Complete(), {});
  // Joined before any ASSERT, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "error while waiting for simulation to complete: context canceled");
  EXPECT_TRUE(Is(s.error(), ctx::kCanceled));
  EXPECT_LT(ctx::Clock::now() - started, std::chrono::seconds(2));

  // With the object gone, the first read fails. That error ends the wait at once and isn't retried
  // until the time-out.
  ASSERT_TRUE(space_.Hub().Remove(kSims, "team", "s1"));
  s = run->WaitForCondition(ctx::Background(), client_, AcceptingChanges(), {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "error while waiting for simulation to complete: simulations.spaces.morvane.io \"s1\" not found");
}

TEST_F(RunTest, CompleteTerminateAndDelete) {
  auto run = Start(ctx::Background(), client_, "team", "prod", {WithName("s1")});
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(run->Complete(ctx::Background(), client_));
  EXPECT_EQ((*space_.Hub().Get(kSims, "team", "s1"))["spec"]["desiredState"], "Complete");

  // Someone else changed the object since it was read: the update is refused
  // and the held object keeps the new desired state.
  ASSERT_TRUE(space_.Hub().Mutate(kSims, "team", "s1", [](json::Value& o) { o["metadata"]["labels"]["x"] = "y"; }));
  // The Run still holds the resource version it had after Complete, which the label change has
  // made stale.
  auto s = run->Terminate(ctx::Background(), client_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("unable to terminate simulation: ")) << s.error().Message();
  EXPECT_EQ(run->simulation().spec.desired_state, "Terminated");
  EXPECT_EQ((*space_.Hub().Get(kSims, "team", "s1"))["spec"]["desiredState"], "Complete");

  ASSERT_TRUE(run->Delete(ctx::Background(), client_));
  EXPECT_FALSE(space_.Hub().Get(kSims, "team", "s1"));
  // A second delete reports the missing object as an error; it isn't treated as already done.
  s = run->Delete(ctx::Background(), client_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "unable to delete simulation: simulations.spaces.morvane.io \"s1\" not found");
  s = run->Complete(ctx::Background(), client_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("unable to complete simulation: ")) << s.error().Message();
}

// A kubeconfig whose current context carries a cloud Space extension, read
// through the loader of a command's Context.
class RESTConfigTest : public ::testing::Test {
 protected:
  // Writes a kubeconfig and returns a Context that loads it. An empty `extension` leaves the entry
  // out, which makes the current context an ordinary cluster. Each call overwrites the same file,
  // so a Context from an earlier call shouldn't be used afterwards.
  morvane::Context WithKubeconfig(const std::string& server, const std::string& extension) {
    kubeconfig::Config c;
    c.contexts["cur"] = kubeconfig::Context{.cluster = "c", .auth_info = "u"};
    c.contexts["cur"].namespace_ = "team";
    if (!extension.empty()) c.contexts["cur"].extensions["spaces.morvane.io/space"] = json::Value::parse(extension);
    c.clusters["c"].server = server;
    c.clusters["c"].certificate_authority_data = {'C', 'A'};
    c.auth_infos["u"].token = "t";
    c.current_context = "cur";
    auto text = kubeconfig::Write(c);
    // EXPECT is used because ASSERT can't be used in a function that returns a value. The next
    // line therefore has to cope with a failed write itself.
    EXPECT_TRUE(text);
    dir_.Put("kubeconfig", text ? *text : "");
    morvane::Context m;
    m.Profile.Type = "cloud";
    m.Profile.Organization = "acme";
    m.Organization = "acme";
    // The temporary directory is on disk, so the loader needs the real file system and not one in
    // memory.
    m.Kubecfg = std::make_shared<morvane::KubeconfigLoader>(fs::NewOsFs(), dir_.Path("kubeconfig"), "");
    return m;
  }
  // A member, so that the kubeconfig outlives the helper that wrote it and is there when the
  // loader reads it.
  peer::TempDir dir_;
};

TEST_F(RESTConfigTest, NeedsASpaceAndASimulatedControlPlane) {
  // A default Run has an empty status and so no simulated control plane name. Both preconditions
  // fail at first, and the first error shows that the Space is checked before the name.
  simulation::Run run;
  auto m = WithKubeconfig("https://kind.example", "");
  auto rc = run.RESTConfig(ctx::Background(), m);
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().Message(), "current kubeconfig is not pointed at a space cluster");

  // Now the context carries the Space extension, so the first check passes and the missing name is
  // reported.
  m = WithKubeconfig("https://eu-1.example.io",
                     R"({"apiVersion":"morvane.io/v1alpha1","kind":"SpaceExtension",)"
                     R"("spec":{"cloud":{"organization":"acme","space":"eu-1"}}})");
  rc = run.RESTConfig(ctx::Background(), m);
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().Message(), "simulation has not been populated with a simulated control plane name");

  // DiffSet needs the same connection, so the same cause comes back behind its own prefix.
  auto diffs = run.DiffSet(ctx::Background(), m, {});
  ASSERT_FALSE(diffs);
  EXPECT_EQ(diffs.error().Message(),
            "unable to connect to simulated control plane: simulation has not been populated with a simulated "
            "control plane name");
}

}  // namespace
}  // namespace qo::simulation
