// Command tests inside a Space: a cmdtest sandbox whose default profile is a
// disconnected profile of a FakeSpace, and whose kubeconfig `qo ctx` has
// moved to a place of that Space.
//
//   fakekube::FakeSpace space({.token = "t"});
//   ASSERT_TRUE(space.Start());
//   ASSERT_TRUE(space.AddGroup("team"));
//   cmdtest::Sandbox sb;
//   fakekube::UseSpaceProfile(sb, space, {});
//   fakekube::EnterSpace(sb, "team");        // qo ctx disconnected/space/team
//
// Header-only: link testing_cmdtest, testing_fakekube, internal_config and
// lib_kube_kubeconfig.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "lib/kube/kubeconfig/codec.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakekube/space.h"

namespace qo::fakekube {

// The name of the Space's kubeconfig context in the profile.
inline constexpr const char* kSandboxSpace = "space";

struct SpaceProfile {
  std::string organization = "acme";
  // The login token of the profile; empty for none.
  std::string session;
};

// Writes the configuration file with one default disconnected profile
// "disc" of `space`.
inline void UseSpaceProfile(cmdtest::Sandbox& sb, const FakeSpace& space, const SpaceProfile& sp) {
  profile::Profile p;
  p.Type = "disconnected";
  p.Organization = sp.organization;
  p.Session = sp.session;
  auto kc = kubeconfig::Load(space.Kubeconfig(kSandboxSpace));
  ASSERT_TRUE(kc) << kc.error().Message();
  p.SpaceKubeconfig = *kc;
  config::Config cfg;
  ASSERT_TRUE(cfg.AddOrUpdateMorvaneProfile("disc", p));
  cfg.Morvane.Default = "disc";
  auto text = config::Encode(cfg);
  ASSERT_TRUE(text) << text.error().Message();
  sb.WriteFile("home/.qo/config.json", *text);
  // Probes of the Space get time enough on a busy machine.
  sb.SetEnv("QO_CTX_INGRESS_TIMEOUT", "1m");
}

// Moves the sandbox's kubeconfig to `place` of the Space ("" for the Space
// itself, "GROUP" or "GROUP/CONTROLPLANE").
inline void EnterSpace(cmdtest::Sandbox& sb, const std::string& place) {
  std::string path = std::string("disconnected/") + kSandboxSpace;
  if (!place.empty()) path += "/" + place;
  if (place.empty()) {
    // Without a kubeconfig the profile's Space is where `qo ctx` already
    // stands, so it writes nothing: take the kubeconfig it would write.
    auto r = sb.Run({"ctx", path, "-f", "-"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    sb.WriteFile("home/.kube/config", r.stdout_text);
    return;
  }
  auto r = sb.Run({"ctx", path});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
}

}  // namespace qo::fakekube
