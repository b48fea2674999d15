#include "cmd/qo/controlplane/controlplane.h"

#include "cmd/qo/controlplane/requires/requires.h"

namespace qo::cmd::controlplane {

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Cmd(&Cmd::Migration, "migration").Help("Migrate control planes to Morvane Managed Control Planes.");
}

Status Cmd::AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const {
  for (qo::cli::Node* n = ctx.Selected(); n != nullptr; n = n->parent) {
    Checker* checker = n->Provided<Checker>();
    if (checker == nullptr) continue;
    auto client = checker->Check(ctx::Background(), mctx);
    if (!client) return Fail(client.error());
    ctx.Bind<kube::Client>(std::make_shared<kube::Client>(std::move(*client)));
    return Ok();
  }
  return Ok();
}

}  // namespace qo::cmd::controlplane
