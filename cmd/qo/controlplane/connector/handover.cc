// The hooks that hand the commands over to the program beside qo.
#include "cmd/qo/controlplane/connector/connector.h"

namespace qo::cmd::connector {

// Chooses between doing the work in this process through DoAfterApply and passing the command on.
Status InstallCmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  return rendercmd::AfterApplyOrHandOver(*this, pctx, c);
}

// Has to go through the same choice as AfterApply, because DoRun reads the `work` that
// DoAfterApply builds and would find it empty in a process where that hook did not run.
Status InstallCmd::Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
                      qoterm::Printer& printer) {
  return rendercmd::RunOrHandOver(*this, ctx, pctx, c, log, printer);
}

Status UninstallCmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  return rendercmd::AfterApplyOrHandOver(*this, pctx, c);
}

Status UninstallCmd::Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
                        qoterm::Printer& printer) {
  return rendercmd::RunOrHandOver(*this, ctx, pctx, c, log, printer);
}

}  // namespace qo::cmd::connector
