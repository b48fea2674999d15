// The Spaces development control plane against fakekube's Space mode.
#include "internal/ctp/spaces.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/kube/kubeconfig/codec.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/space.h"

namespace qo::ctp {
namespace {

using spaces::v1beta1::CrossplaneAutoUpgradeSpec;
using spaces::v1beta1::CrossplaneSpec;

const fakekube::GVR kControlPlanes{"spaces.morvane.io", "v1beta1", "controlplanes"};

// Each test gets its own fake hub with the group team-a, a published version list and short retry
// timings. The tests read and change stored objects straight through the hub, while the code under
// test goes through the kubeconfigs that Access builds.
class SpacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Start());
    ASSERT_TRUE(space_.AddGroup("team-a"));
    ASSERT_TRUE(space_.Hub().Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: morvane-system}\n"));
    // The list is chosen for VersionChoice: 1.20.0 appears twice, with and without the "v", and
    // the last entry does not parse as a version. A change here alters the versions that several
    // tests expect.
    ASSERT_TRUE(space_.Hub().Seed(
        "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: crossplane-versions-public, namespace: morvane-system}\n"
        "data:\n  versions: |\n    - 1.20.0\n    - v1.20.0\n    - 1.19.3\n    - not-a-version\n"));
    // The whole struct is assigned, so a ready_limit shortened by one test goes back to its
    // default in the next SetUp.
    SpacesTimings() = {.first_retry = std::chrono::milliseconds(20), .attempts = 6,
                       .ready_poll = std::chrono::milliseconds(10)};
    // A created control plane becomes ready soon after.
    space_.Hub().AfterRequest([this](const fakekube::RequestInfo& info, int code) {
      // A rejected create leaves nothing to mark, hence the check of the code. A test that clears
      // mark_ready_ gets a control plane that stays unready.
      if (info.verb == "create" && info.gvr.resource == "controlplanes" && code < 300 && mark_ready_) {
        std::string ns = info.namespace_, name = kube::NestedString(json::Value::parse(info.body, nullptr, false),
                                                                     {"metadata", "name"});
        // The change runs on its own thread, so the callback returns without waiting for it.
        // Namespace and name are captured by value because the thread can outlive the callback and
        // its request info.
        std::thread([this, ns, name] {
          (void)space_.Hub().Mutate(kControlPlanes, ns, name, [](json::Value& o) {
            o["status"]["conditions"] = json::Value::array({{{"type", "Ready"}, {"status", "True"}}});
          });
        }).detach();
      }
    });
  }

  // Builds the access to the fake Space as seen from a context whose namespace is ns. Passing ""
  // leaves the context without a namespace, which is how the fallback to the group "default" is
  // tested.
  SpaceAccess Access(const std::string& ns) {
    auto config = kubeconfig::Load(space_.Kubeconfig("space"));
    EXPECT_TRUE(config);
    config->contexts["space"].namespace_ = ns;
    SpaceAccess access{.space_kubeconfig = *config, .breadcrumbs = {"disconnected", "space"}};
    kubeconfig::Config base = *config;
    std::string url = space_.Hub().URL();
    // The lambda holds copies of the config and the URL, so it stays usable after Access has
    // returned. It points each cluster at the path of one control plane and keeps users and
    // contexts as they are.
    access.control_plane_kubeconfig = [base, url](const std::string& group, const std::string& name) {
      kubeconfig::Config c = base;
      for (auto& [n, cluster] : c.clusters) cluster.server = url + fakekube::FakeSpace::ControlPlanePath(group, name);
      return Result<kubeconfig::Config>(c);
    };
    return access;
  }
  // The options run after the defaults and the name, in the order given, so a later one can
  // override what an earlier one set.
  EnsureDevControlPlaneConfig Config(const std::string& name, std::vector<EnsureDevControlPlaneOption> opts = {}) {
    auto cfg = DefaultEnsureConfig();
    WithControlPlaneName(name)(cfg);
    for (const auto& o : opts) o(cfg);
    return cfg;
  }
  // Stores a control plane without going through the create that Creates counts. The crossplane
  // argument is a YAML flow mapping put in as is, and dev = false leaves out the annotation that
  // marks a development control plane.
  void Seed(const std::string& group, const std::string& name, const std::string& crossplane, bool dev = true) {
    ASSERT_TRUE(space_.Hub().Seed(fmt::format(
        "apiVersion: spaces.morvane.io/v1beta1\nkind: ControlPlane\nmetadata: {{name: {}, namespace: {}{}}}\n"
        "spec: {{crossplane: {}}}\n",
        name, group, dev ? ", annotations: {morvane.io/development-control-plane: \"true\"}" : "", crossplane)));
  }
  // Counts the create requests the hub received since its log was last cleared. Refused ones count
  // too, which is what lets a test tell a retry from a single attempt.
  int Creates() {
    int n = 0;
    for (const auto& r : space_.Hub().Requests()) n += r.verb == "create" && r.gvr.resource == "controlplanes";
    return n;
  }

  fakekube::FakeSpace space_;
  bool mark_ready_ = true;
};

TEST_F(SpacesTest, VersionChoice) {
  auto client = fakekube::ClientFor(space_.Hub());
  struct Case {
    std::string name;
    SpacesConfig cfg;
    std::string want;  // the spec's JSON, or the error
  };
  SpacesConfig explicit_spec;
  explicit_spec.crossplane = CrossplaneSpec{.version = "1.18.1", .state = "Paused"};
  explicit_spec.crossplane_version_constraint = ">=1.19";
  // For ">=1.19" the entries 1.20.0, v1.20.0 and 1.19.3 fit; the first two are equal and the later
  // one in the list wins, so v1.20.0 is expected with its "v". For "<1.20" 1.19.3 is left. A
  // chosen version also turns automatic upgrades off, while no constraint at all leaves the
  // version to the Rapid channel.
  std::vector<Case> cases = {
      {"no constraint", {}, R"({"autoUpgrade":{"channel":"Rapid"}})"},
      {"later of equal versions", {.crossplane_version_constraint = ">=1.19"},
       R"({"version":"v1.20.0","autoUpgrade":{"channel":"None"}})"},
      {"older only", {.crossplane_version_constraint = "<1.20"}, R"({"version":"1.19.3","autoUpgrade":{"channel":"None"}})"},
      {"explicit wins", explicit_spec, R"({"version":"1.18.1","state":"Paused"})"},
      {"nothing fits", {.crossplane_version_constraint = ">=2.0"},
       "no crossplane version found that satisfies constraint \">=2.0\""},
      {"bad constraint", {.crossplane_version_constraint = ">= one"}, "invalid crossplane version constraint: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DetermineCrossplaneVersion(ctx::Background(), client, c.cfg);
    if (c.want.starts_with("{")) {
      ASSERT_TRUE(got) << got.error().Message();
      // The texts are compared exactly, so a field that should be absent, such as an empty state,
      // would fail the case, as would another key order.
      EXPECT_EQ(json::ToJSON(*got).dump(), c.want);
    } else {
      ASSERT_FALSE(got);
      // A prefix is enough, because the constraint parser's own words follow the colon in the last
      // case.
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    }
  }
}

TEST_F(SpacesTest, CreatesInTheGroupAndWaitsForReady) {
  // The events are read after the call has returned, so the channel needs room for both of them.
  async::EventChannel events(8);
  auto cfg = Config("dev", {WithEventChannel(&events), WithSpacesObjectMeta({{"team", "a"}}, {{"owner", "me"}}),
                            WithSpacesCrossplaneVersionConstraint(">=1.19")});
  auto cp = EnsureSpacesDevControlPlane(ctx::Background(), Access("team-a"), cfg);
  ASSERT_TRUE(cp) << cp.error().Message();
  auto stored = space_.Hub().Get(kControlPlanes, "team-a", "dev");
  ASSERT_TRUE(stored);
  // The caller's annotation is merged with the development marker and does not replace it. Later
  // calls depend on that marker to accept the control plane as their own.
  EXPECT_EQ((*stored)["metadata"]["annotations"],
            json::Value::parse(R"({"morvane.io/development-control-plane":"true","owner":"me"})"));
  EXPECT_EQ((*stored)["metadata"]["labels"], json::Value::parse(R"({"team":"a"})"));
  // No option sets a class, so this is the default from DefaultEnsureConfig.
  EXPECT_EQ((*stored)["spec"]["class"], "small");
  EXPECT_EQ((*stored)["spec"]["crossplane"], json::Value::parse(R"({"version":"v1.20.0","autoUpgrade":{"channel":"None"}})"));
  EXPECT_EQ((*cp)->Info(), "🚀 Development control plane running in Morvane Spaces.\n"
                           "Connect to the development control plane with 'qo ctx disconnected/space/team-a/dev'.");
  EXPECT_EQ((*cp)->ShortDescription(), "Spaces control plane disconnected/space/team-a/dev");
  // Closing comes before reading: the loop below ends when the closed channel is empty.
  events.Close();
  std::vector<std::string> seen;
  while (auto e = events.Receive()) seen.push_back(e->Text + " " + e->Status);
  EXPECT_EQ(seen, (std::vector<std::string>{"Creating development control plane in Spaces started",
                                            "Creating development control plane in Spaces success"}));

  // Ensured again: reused unchanged, no event, no create.
  int creates = Creates();
  async::EventChannel again_events(8);
  // The stored v1.20.0 satisfies the same constraint, so the control plane is taken over as it
  // stands.
  auto again = EnsureSpacesDevControlPlane(ctx::Background(), Access("team-a"),
                                           Config("dev", {WithEventChannel(&again_events),
                                                          WithSpacesCrossplaneVersionConstraint(">=1.19")}));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Creates(), creates);
  again_events.Close();
  // Receiving from a closed channel gives nothing once it is drained, so an empty first result
  // proves that no event was sent.
  EXPECT_FALSE(again_events.Receive());

  // Without a group and without a namespace: "default".
  ASSERT_TRUE(space_.AddGroup("default"));
  auto def = EnsureSpacesDevControlPlane(ctx::Background(), Access(""), Config("other"));
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ((*def)->group(), "default");
  EXPECT_EQ((*space_.Hub().Get(kControlPlanes, "default", "other"))["spec"]["crossplane"],
            json::Value::parse(R"({"autoUpgrade":{"channel":"Rapid"}})"));
}

TEST_F(SpacesTest, ExistingControlPlanes) {
  // The four differ in what the checks look at: a pinned version, the Rapid channel with a
  // version, the same channel without one, and a control plane lacking the development annotation.
  Seed("team-a", "pinned", "{version: 1.19.3, autoUpgrade: {channel: None}}");
  Seed("team-a", "rapid", "{version: 1.17.0, autoUpgrade: {channel: Rapid}}");
  Seed("team-a", "rapid-unpinned", "{autoUpgrade: {channel: Rapid}}");
  Seed("team-a", "prod", "{autoUpgrade: {channel: Rapid}}", false);
  struct Case {
    std::string name;
    std::vector<EnsureDevControlPlaneOption> opts;
    std::string error;  // empty: reused
  };
  // With no constraint the channel decides: "rapid" is reused although it also carries a version.
  // With ">=1.19" the running version decides: 1.19.3 passes although a new control plane would
  // get v1.20.0, an absent version passes, and 1.17.0 is refused. An explicit spec is compared as
  // a whole, so 1.17.0 meeting ">=1.0" does not help when Paused is wanted.
  std::vector<Case> cases = {
      {"rapid", {}, ""},
      {"pinned", {}, "existing control plane has a different Crossplane spec than expected (-want, +got):\n"},
      {"rapid-unpinned", {WithSpacesCrossplaneVersionConstraint(">=1.19")}, ""},
      {"pinned", {WithSpacesCrossplaneVersionConstraint(">=1.19")}, ""},
      {"rapid", {WithSpacesCrossplaneVersionConstraint(">=1.19")},
       "existing control plane runs Crossplane version \"1.17.0\", which does not satisfy the required constraint "
       "\">=1.19\" (from --control-plane-version or the project's spec.crossplane.version); upgrade the control plane, "
       "adjust the constraint, or pass --skip-control-plane-check"},
      {"rapid", {WithSpacesCrossplaneVersionConstraint(">=1.0"), WithSpacesCrossplaneSpec({.state = "Paused"})},
       "existing control plane has a different Crossplane spec than expected (-want, +got):\n"},
      {"prod", {}, "control plane exists but is not a development control plane"},
      {"prod", {SkipExistingControlPlaneChecks(true)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.error);
    auto got = EnsureSpacesDevControlPlane(ctx::Background(), Access("team-a"), Config(c.name, c.opts));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    }
  }
  auto pinned = EnsureSpacesDevControlPlane(ctx::Background(), Access("team-a"), Config("pinned"));
  ASSERT_FALSE(pinned);
  // In the diff "-" marks the wanted spec and "+" the existing one, so the wanted Rapid stands on
  // the minus side.
  EXPECT_NE(pinned.error().Message().find("-     \"channel\": \"Rapid\"\n"), std::string::npos) << pinned.error().Message();
  EXPECT_NE(pinned.error().Message().find("+     \"channel\": \"None\"\n"), std::string::npos) << pinned.error().Message();
  EXPECT_EQ(Creates(), 0);

  // Overrides with an unknown field fail before anything is created.
  auto bad = EnsureSpacesDevControlPlane(ctx::Background(), Access("team-a"),
                                         Config("new", {WithSpacesControlPlaneSpecOverrides({{"bogus", 1}})}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid control plane spec overrides: ")) << bad.error().Message();
  EXPECT_EQ(Creates(), 0);
}

TEST_F(SpacesTest, NamesakeBeingDeleted) {
  Seed("team-a", "dev", "{autoUpgrade: {channel: Rapid}}");
  // The finalizer keeps the object in the hub after the delete, so it is still readable but marked
  // as being deleted.
  ASSERT_TRUE(space_.Hub().Mutate(kControlPlanes, "team-a", "dev",
                                  [](json::Value& o) { o["metadata"]["finalizers"] = json::Value::array({"x"}); }));
  ASSERT_TRUE(fakekube::ClientFor(space_.Hub()).Delete(ctx::Background(), {"spaces.morvane.io", "v1beta1", "controlplanes"},
                                                       "team-a", "dev"));
  auto refused = EnsureSpacesDevControlPlane(ctx::Background(), Access("team-a"), Config("dev"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), kBeingDeleted);

  // A create racing the deletion: the first read misses the old object,
  // the create meets it, and a later attempt succeeds once it is gone.
  bool first_get = true, racing = true;
  int failed_creates = 0;
  // Returning nullopt lets the hub answer as usual; a reply takes the place of its answer. The
  // hook captures the locals by reference, so they have to live as long as requests can reach it.
  space_.Hub().OnRequest([&](const fakekube::RequestInfo& info) -> std::optional<fakekube::Reply> {
    if (!racing || info.gvr.resource != "controlplanes") return std::nullopt;
    if (info.verb == "get" && first_get) {
      first_get = false;
      return fakekube::Reply::Status(404, "NotFound", "controlplanes.spaces.morvane.io \"dev\" not found");
    }
    // The counter goes up on each create that arrives. On the second one a thread drops the
    // finalizer, which lets the hub finish the deletion, and one of the remaining attempts can
    // then succeed.
    if (info.verb == "create" && ++failed_creates == 2) {
      std::thread([this] {
        (void)space_.Hub().Mutate(kControlPlanes, "team-a", "dev", [](json::Value& o) { o["metadata"].erase("finalizers"); });
      }).detach();
    }
    return std::nullopt;
  });
  auto made = EnsureSpacesDevControlPlane(ctx::Background(), Access("team-a"), Config("dev"));
  ASSERT_TRUE(made) << made.error().Message();
  // The exact number depends on when the thread removes the finalizer, so just the lower bound is
  // fixed: one create that met the old object and at least one more.
  EXPECT_GE(Creates(), 2);
  // From here on the hook lets everything through, so the next case meets the injected failure
  // alone.
  racing = false;

  // Any other create failure is not retried.
  space_.Hub().ClearRequests();
  space_.Hub().FailNext(403, "Forbidden", "no control planes for you", "create");
  auto forbidden = EnsureSpacesDevControlPlane(ctx::Background(), Access("team-a"), Config("dev2"));
  ASSERT_FALSE(forbidden);
  EXPECT_TRUE(forbidden.error().Message().starts_with("failed to create control plane: ")) << forbidden.error().Message();
  EXPECT_EQ(Creates(), 1);
}

TEST_F(SpacesTest, ReadinessWaitEndsAtItsBound) {
  // With the callback switched off nothing reports Ready, and the wait has to end by its own
  // limit.
  mark_ready_ = false;
  SpacesTimings().ready_limit = std::chrono::milliseconds(200);
  async::EventChannel events(8);
  auto cp = EnsureSpacesDevControlPlane(ctx::Background(), Access("team-a"), Config("slow", {WithEventChannel(&events)}));
  ASSERT_FALSE(cp);
  // The limit is printed in whole seconds, so the 200 ms set above appear as 0s.
  EXPECT_EQ(cp.error().Message(), "waiting for control plane to be ready: control plane team-a/slow did not report Ready within 0s");
  events.Close();
  std::vector<std::string> seen;
  while (auto e = events.Receive()) seen.push_back(e->Status);
  EXPECT_EQ(seen, (std::vector<std::string>{"started", "failure"}));
  // The control plane stays in the Space.
  EXPECT_TRUE(space_.Hub().Get(kControlPlanes, "team-a", "slow"));
}

TEST_F(SpacesTest, FindAndTeardown) {
  FindDevControlPlaneConfig find{.name = "nowhere"};
  auto none = FindSpacesDevControlPlane(ctx::Background(), Access("team-a"), find);
  ASSERT_TRUE(none) << none.error().Message();
  // A missing control plane is a success that holds a null pointer, so callers have to check both
  // the result and the pointer.
  EXPECT_FALSE(*none);

  Seed("team-a", "prod", "{}", false);
  find.name = "prod";
  auto refused = FindSpacesDevControlPlane(ctx::Background(), Access("team-a"), find);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), kNotDevelopment);
  // allow_prod opens the search alone. Teardown makes its own check and still refuses until its
  // second argument is true.
  find.spaces_config.allow_prod = true;
  auto found = FindSpacesDevControlPlane(ctx::Background(), Access("team-a"), find);
  ASSERT_TRUE(found && *found);
  auto teardown = (*found)->Teardown(ctx::Background(), false);
  ASSERT_FALSE(teardown);
  EXPECT_EQ(teardown.error().Message(), kNotDevelopment);
  ASSERT_TRUE((*found)->Teardown(ctx::Background(), true));
  EXPECT_FALSE(space_.Hub().Get(kControlPlanes, "team-a", "prod"));
  // The handle outlives the object it names, so a second teardown reports that nothing is there
  // instead of succeeding silently.
  auto again = (*found)->Teardown(ctx::Background(), true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "control plane does not exist, nothing to delete");
}

}  // namespace
}  // namespace qo::ctp
