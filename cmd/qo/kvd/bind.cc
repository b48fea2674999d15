/*
 * Binds what the chart commands share into the parser context by type and looks the install
 * context up again, which works only after BindInstallContext has run.
 */
#include "cmd/qo/kvd/bind.h"

#include <memory>

#include "internal/install/install.h"
#include "internal/logging/logging.h"

namespace qo::cmd::kvd {

Status BindInstallContext(qo::cli::Context& ctx, const morvane::Context& mctx) {
  auto rest = QO_TRY(mctx.GetKubeconfig());
  // Copies rest, which the next line moves from, so the two must keep this order.
  ctx.Bind(std::make_shared<kubeconfig::RestConfig>(rest));
  ctx.Bind(std::make_shared<install::Context>(install::Context{.kubeconfig = std::move(rest)}));
  // The commands' Run takes the logger, as every command handed over does.
  ctx.Bind(std::make_shared<logging::Logger>(mctx.Log));
  return Ok();
}

Result<const install::Context*> BoundInstallContext(qo::cli::Context& ctx) {
  const install::Context* ictx = ctx.bindings().Get<install::Context>();
  if (ictx == nullptr) return Fail("no install context is bound");
  return ictx;
}

}  // namespace qo::cmd::kvd
