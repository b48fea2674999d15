/*
 * Declares the control-plane command group and prepares the cluster client its commands work with.
 * After the arguments are applied, AfterApply climbs from the selected command towards the root
 * and lets the first requirement it meets decide how to connect. The resulting client is bound
 * into the parser's context, where a command's run step can receive it.
 */
#include "cmd/qo/controlplane/controlplane.h"

#include "cmd/qo/controlplane/requires/requires.h"

namespace qo::cmd::controlplane {

// Sub-groups of other areas take their place in this list, in help order.
void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Cmd(&Cmd::Create, "create").Help("Create a Spaces control plane.");
  s.Cmd(&Cmd::Delete, "delete").Help("Delete a Spaces control plane.");
  s.Cmd(&Cmd::List, "list").Help("List control planes in a Space.");
  s.Cmd(&Cmd::Get, "get").Help("Get a single Spaces control plane.");
  s.Cmd(&Cmd::Connector, "connector").Help("Connect an App Cluster to a control plane using Lanyard.");
  s.Cmd(&Cmd::Configuration, "configuration").Help("Manage Configurations.");
  s.Cmd(&Cmd::Provider, "provider").Help("Manage Providers.");
  s.Cmd(&Cmd::Function, "function").Help("Manage Functions.");
  s.Cmd(&Cmd::AddOn, "add-on").Help("Manage AddOns.");
  s.Cmd(&Cmd::PullSecret, "pull-secret").Help("Manage package pull secrets.");
  s.Cmd(&Cmd::Migration, "migration").Help("Migrate control planes to Morvane Managed Control Planes.");
  s.Cmd(&Cmd::OIDCAuth, "oidc-auth")
      .Help("Create OIDC ProviderConfig in a Spaces control plane and Cloud Resources.");
  s.Cmd(&Cmd::Simulation, "simulation").Aliases({"sim"}).Maturity("alpha").Help("Manage control plane simulations.");
  s.Cmd(&Cmd::Simulate, "simulate").Maturity("alpha").Help("Alias for 'qo controlplane simulation create'.");
}

Status Cmd::BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const {
  return feature::HideMaturity(element, maturity);
}

Status Cmd::AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const {
  // Starts at the selected command, so its own requirement wins over one declared on a group above
  // it.
  for (qo::cli::Node* n = ctx.Selected(); n != nullptr; n = n->parent) {
    Checker* checker = n->Provided<Checker>();
    if (checker == nullptr) continue;
    // A Space requirement also tells the group its client is confined to.
    if (dynamic_cast<Space*>(checker) != nullptr) {
      // The hook receives no run context, so the connection is made under the background one.
      auto space = Space::Client(ctx::Background(), mctx);
      if (!space) return Fail(space.error());
      // The client is copied out before the next line moves the whole of *space. In the opposite
      // order this would bind a moved-from client.
      ctx.Bind<kube::Client>(std::make_shared<kube::Client>(space->client));
      ctx.Bind<SpaceClient>(std::make_shared<SpaceClient>(std::move(*space)));
      return Ok();
    }
    auto client = checker->Check(ctx::Background(), mctx);
    if (!client) return Fail(client.error());
    ctx.Bind<kube::Client>(std::make_shared<kube::Client>(std::move(*client)));
    return Ok();
  }
  // With no requirement on the path the command goes on without a bound client.
  return Ok();
}

}  // namespace qo::cmd::controlplane
