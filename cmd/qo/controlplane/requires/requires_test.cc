/*
 * Checks which kubeconfig contexts each requirement accepts, and that the clients it returns reach
 * the right server. A fake Space and a separate local cluster supply the contexts. ContextAt
 * writes a profile and a kubeconfig to disk and loads them as the program would, and the tests
 * pass the result to the checkers.
 */
#include "cmd/qo/controlplane/requires/requires.h"

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/ctx/nav.h"
#include "lib/kube/kubeconfig/codec.h"
#include "lib/kube/kubeconfig/loader.h"
#include "testing/fakekube/space.h"
#include "testing/peer/peer.h"

namespace qo::cmd::controlplane {
namespace {

// The local cluster has its own token and is no part of the Space, so it serves as the ordinary
// cluster in the table.
class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Start());
    ASSERT_TRUE(space_.AddGroup("team"));
    ASSERT_TRUE(space_.AddControlPlane("team", "ctp1"));
    ASSERT_TRUE(local_.Start());
  }

  // A Context of `type` whose kubeconfig file holds the local cluster
  // ("local") and, when `place` is not empty, the kubeconfig of that place
  // of the Space as current context "morvane".
  std::shared_ptr<morvane::Context> ContextAt(const std::string& type, const std::string& place) {
    profile::Profile p;
    p.Type = type;
    p.Organization = "acme";
    auto space_kc = kubeconfig::Load(space_.Kubeconfig("spacectx"));
    EXPECT_TRUE(space_kc);
    // Only a disconnected profile carries the Space's kubeconfig; the other types are left without
    // a way to find the Space.
    if (type == "disconnected") p.SpaceKubeconfig = *space_kc;
    config::Config cfg;
    cfg.Morvane.Profiles["p"] = p;
    cfg.Morvane.HasProfilesMap = true;
    cfg.Morvane.Default = "p";
    auto text = config::Encode(cfg);
    EXPECT_TRUE(text);
    // Must be in place before NewFromFlags runs. HOME points at this directory, so the
    // configuration is found there and not in the real home.
    dir_.Put("home/.qo/config.json", text.value_or(""));

    auto local = kubeconfig::Load(local_.Kubeconfig());
    EXPECT_TRUE(local);
    kubeconfig::Config file = *local;
    // With no place given, the local cluster stays the current context.
    if (!place.empty()) {
      auto state = navctx::DisconnectedSpaceFromKubeconfig(ctx::Background(), *space_kc, kube_helpers::GetIngressHost);
      EXPECT_TRUE(state) << state.error().Message();
      // The writer discards what navigation would save. The kubeconfig it reaches is merged by
      // hand below, so the file is written once, complete.
      navctx::NavContext nav{.ingress_reader = nullptr,
                             .context_writer = std::make_shared<kubewriter::NopWriter>()};
      auto qo = std::make_shared<morvane::Context>();
      auto reached = navctx::GetKubeconfigNonInteractive(ctx::Background(), qo, nav, *state, place);
      EXPECT_TRUE(reached) << reached.error().Message();
      // Merging keeps the local cluster's entries in the file and adds the reached place under
      // "morvane".
      auto merged = kubewriter::MergeConfigs(file, reached->kubeconfig, "morvane");
      EXPECT_TRUE(merged);
      file = merged->config;
    }
    auto fsys = fs::NewOsFs();
    EXPECT_TRUE(kubeconfig::WriteToFile(*fsys, file, dir_.Path("kubeconfig")));
    morvane::Flags flags;
    flags.Kube.Kubeconfig = dir_.Path("kubeconfig");
    auto c = morvane::NewFromFlags(flags);
    EXPECT_TRUE(c) << c.error().Message();
    // A failed load was recorded above and gives null, so callers assert on the pointer before
    // using it.
    return c.value_or(nullptr);
  }

  fakekube::FakeSpace space_{{.token = "space-token"}};
  fakekube::FakeKube local_{{.tls = true, .token = "local-token"}};
  // Declared before `home_`, whose initializer calls dir_.Path(); members are initialized in
  // declaration order.
  peer::TempDir dir_;
  peer::ScopedEnv home_{"HOME", dir_.Path("home")};
};

// Runs the three requirements over the same contexts, so each row shows how their answers differ.
TEST_F(CheckerTest, Table) {
  const std::string not_ctp =
      "current kubeconfig context is not a control plane. Use 'qo ctx' to set a control plane context";
  const std::string not_spaces_ctp =
      "current kubeconfig context is not a Spaces control plane. Use 'qo ctx' to set a control plane context";
  const std::string not_space =
      "current kubeconfig context is not in an Morvane Space. Use 'qo ctx' to set an Morvane context";
  struct Case {
    std::string label;
    std::string type;
    std::string place;  // relative to the Space; empty: the local cluster
    std::string control_plane, spaces_control_plane, space;  // "ok", "ok:GROUP" or the refusal
  };
  // The profile type matters as well as the context. On the same local cluster a cloud profile
  // counts as a plain control plane, while a disconnected one counts as being in its Space and is
  // refused. A control plane inside a group satisfies all three requirements and still reports the
  // group.
  std::vector<Case> cases = {
      {"cloud profile, local cluster", "cloud", "", "ok", not_spaces_ctp, not_space},
      {"disconnected profile, local cluster", "disconnected", "", not_ctp, not_spaces_ctp, "ok"},
      {"space", "disconnected", ".", not_ctp, not_spaces_ctp, "ok"},
      {"group", "disconnected", "./team", not_ctp, not_spaces_ctp, "ok:team"},
      {"control plane", "disconnected", "./team/ctp1", "ok", "ok", "ok:team"},
      {"unknown profile type", "other", "", "ok", not_spaces_ctp, not_space},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto qo = ContextAt(c.type, c.place);
    ASSERT_NE(qo, nullptr);
    // Takes an rvalue reference so that a temporary checker can be passed and called through the
    // base class.
    auto outcome = [&](Checker&& checker) -> std::string {
      auto r = checker.Check(ctx::Background(), *qo);
      return r ? "ok" : r.error().Message();
    };
    EXPECT_EQ(outcome(ControlPlane{}), c.control_plane);
    EXPECT_EQ(outcome(SpacesControlPlane{}), c.spaces_control_plane);
    auto space = Space::Client(ctx::Background(), *qo);
    EXPECT_EQ(space ? (space->group.empty() ? "ok" : "ok:" + space->group) : space.error().Message(), c.space);
    // Check returns no group, so the expectation is cut at the colon: "ok:team" becomes "ok". The
    // refusal text has no colon, and substr then keeps it whole.
    EXPECT_EQ(outcome(Space{}), c.space.substr(0, c.space.find(':')));
  }
}

// Shows that one context yields two different clients: one for the control plane itself and one
// for the Space that holds it.
TEST_F(CheckerTest, ClientsReachTheirPlace) {
  auto qo = ContextAt("disconnected", "./team/ctp1");
  ASSERT_NE(qo, nullptr);
  auto ctp = SpacesControlPlane{}.Check(ctx::Background(), *qo);
  ASSERT_TRUE(ctp) << ctp.error().Message();
  // The object is planted directly in the fake control plane, so finding it through the client
  // proves which server the client talks to.
  ASSERT_TRUE(space_.ControlPlane("team", "ctp1")->Seed("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: here, namespace: default}\n"));
  EXPECT_TRUE(ctp->Get(ctx::Background(), {"", "v1", "configmaps"}, "default", "here"));

  auto space = Space::Client(ctx::Background(), *qo);
  ASSERT_TRUE(space) << space.error().Message();
  // The context is confined to "team", so Namespace ignores "elsewhere" and the list covers the
  // group.
  auto list = space->client.List(ctx::Background(), {"spaces.morvane.io", "v1beta1", "controlplanes"},
                                 space->Namespace("elsewhere"));
  ASSERT_TRUE(list) << list.error().Message();
  // The single item is the control plane added in SetUp, which confirms that the request went to
  // the Space and to the right group.
  ASSERT_EQ((*list)["items"].size(), 1u);
  EXPECT_EQ((*list)["items"][0]["metadata"]["name"], "ctp1");
}

}  // namespace
}  // namespace qo::cmd::controlplane
