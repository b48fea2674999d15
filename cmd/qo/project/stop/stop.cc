/*
 * Declares the flags of the stop command and forwards its two hooks to rendercmd. Parsed values
 * land in the fields of Cmd, and each hook passes the whole object on, so the side that does the
 * work finds the flags there. AfterApply comes before Run, since the work behind Run uses the
 * project loaded by the work behind AfterApply.
 */
#include "cmd/qo/project/stop/stop.h"

#include "cmd/qo/project/flags.h"
#include "cmd/qo/rendercmd/program.h"

namespace qo::cmd::project::stop {

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  ProjectFileFlag(s, &Cmd::ProjectFile);
  s.Flag(&Cmd::ControlPlaneGroup, "control-plane-group")
      .Help("The control plane group that the control plane to stop is contained in. This defaults to the group "
            "specified in the current context.");
  // No default is declared here because it depends on the project's name; DoRun fills in an empty
  // value once the project is loaded.
  s.Flag(&Cmd::ControlPlaneName, "control-plane-name")
      .Help("Name of the control plane to stop. Defaults to the name `qo project run` gives it.");
  s.Flag(&Cmd::SkipControlPlaneCheck, "skip-control-plane-check")
      .Default("false")
      .Help("Also stop a control plane that is not marked as a development control plane.");
  s.Flag(&Cmd::Force, "force").Default("false").Help("Stop the control plane without asking.");
  s.Flag(&Cmd::Local, "local")
      .Default("false")
      .Help("Look only for a local development control plane, even if Spaces is available.");
}

Status Cmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  return rendercmd::AfterApplyOrHandOver(*this, pctx, c);
}

Status Cmd::Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
                qoterm::Printer& printer) {
  return rendercmd::RunOrHandOver(*this, ctx, pctx, c, log, printer);
}

}  // namespace qo::cmd::project::stop
