#include "cmd/qo/ctx/ctx.h"

namespace qo::cmd::ctxcmd {

Status Cmd::RunInteractive(const qo::ctx::Ctx&, qo::cli::Context&, const std::shared_ptr<morvane::Context>&,
                           const navctx::NavContext&, const navctx::StatePtr&) const {
  return Fail("the interactive context browser is not available yet; give a path");
}

}  // namespace qo::cmd::ctxcmd
