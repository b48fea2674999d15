#include "cmd/qo/project/stop/stop.h"

#include "cmd/qo/project/flags.h"
#include "internal/ctp/spaces.h"
#include "internal/project/load.h"
#include "internal/qoterm/forms.h"
#include "lib/gofmt/sprintf.h"

namespace qo::cmd::project::stop {

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  ProjectFileFlag(s, &Cmd::ProjectFile);
  s.Flag(&Cmd::ControlPlaneGroup, "control-plane-group")
      .Help("The control plane group that the control plane to stop is contained in. This defaults to the group "
            "specified in the current context.");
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

Status Cmd::AfterApply(qo::cli::Context& pctx) {
  auto loaded = internal_project::LoadProject(ProjectFile, pctx.Stderr());
  if (!loaded) return Fail("this is not a project directory");
  project_ = std::move(loaded->project);
  project_.Default();
  return Ok();
}

Status Cmd::Run(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer) const {
  std::string name = ControlPlaneName.empty() ? "qo-" + project_.metadata.name : ControlPlaneName;
  auto found = ctp::FindDevControlPlane(
      ctx, c,
      {ctp::FindForceLocal(Local), ctp::FindSkipDevCheck(SkipControlPlaneCheck),
       ctp::FindWithSpacesGroup(ControlPlaneGroup), ctp::FindWithControlPlaneName(name)});
  if (!found) return Fail(Wrap(found.error(), "error while finding control plane"));
  if (!*found) {
    printer.Println("Development control plane not found.");
    return Ok();
  }
  ctp::DevControlPlane& cp = **found;
  if (!Force) {
    auto yes = qoterm::Confirm(gofmt::Sprintf("Are you sure you want to destroy %s?", cp.ShortDescription()), false);
    if (!yes) return Fail(yes.error());
    if (!*yes) return Fail("operation canceled");
  }
  if (auto st = cp.Teardown(ctx, SkipControlPlaneCheck); !st) {
    return Fail(Wrap(st.error(), "failed to stop control plane"));
  }
  printer.Println("Development control plane stopped.");
  return Ok();
}

}  // namespace qo::cmd::project::stop
