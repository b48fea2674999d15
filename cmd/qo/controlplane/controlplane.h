// `qo controlplane` (alias `ctp`): commands on control planes. Its
// after-apply hook runs the nearest control-plane requirement on the
// command path (requires/requires.h) and binds the cluster client it gives.
#pragma once

#include "cmd/qo/controlplane/commands.h"
#include "cmd/qo/controlplane/connector/connector.h"
#include "cmd/qo/controlplane/oidcauth/oidcauth.h"
#include "cmd/qo/controlplane/pkg/pkg.h"
#include "cmd/qo/controlplane/pullsecret/pullsecret.h"
#include "cmd/qo/controlplane/simulation/simulation.h"
#include "cmd/qo/migration/migration.h"
#include "internal/feature/maturity.h"
#include "internal/morvane/context.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"

namespace qo::cmd::controlplane {

struct Cmd {
  morvane::RequiresContext requirer;

  // In the order of the help listing.
  CreateCmd Create;
  DeleteCmd Delete;
  ListCmd List;
  GetCmd Get;
  connector::Cmd Connector;
  pkg::Cmd Configuration{"Configuration"};
  pkg::Cmd Provider{"Provider"};
  pkg::Cmd Function{"Function"};
  pkg::Cmd AddOn{"AddOn"};
  pullsecret::Cmd PullSecret;
  migration::Cmd Migration;
  oidcauth::Cmd OIDCAuth;
  simulation::Cmd Simulation;
  simulation::CreateCmd Simulate;

  static void Describe(qo::cli::Schema<Cmd>& s);
  Status BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const;
  Status AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const;
};

}  // namespace qo::cmd::controlplane
