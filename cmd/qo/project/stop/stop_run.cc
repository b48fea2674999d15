/*
 * Does the work of stopping a development control plane: it loads the project, finds the control
 * plane by name, asks for confirmation and tears it down. DoAfterApply must come first, because
 * DoRun derives the default name from the project_ it fills. InstallStop registers these hooks
 * with rendercmd.
 */
#include "cmd/qo/project/stop/stop.h"

#include "cmd/qo/rendercmd/program.h"
#include "internal/ctp/spaces.h"
#include "internal/project/load.h"
#include "internal/qoterm/forms.h"
#include "lib/gofmt/sprintf.h"

namespace qo::cmd::project::stop {

Status Cmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  // The hand-over's Run asks for a logger; the Context's serves.
  pctx.Bind(std::make_shared<logging::Logger>(c.Log));
  auto loaded = internal_project::LoadProject(ProjectFile, pctx.Stderr());
  // Whatever made loading fail, the user gets this one message.
  if (!loaded) return Fail("this is not a project directory");
  project_ = std::move(loaded->project);
  project_.Default();
  return Ok();
}

Status Cmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context&, morvane::Context& c, logging::Logger&,
                  qoterm::Printer& printer) {
  // A project named demo gives qo-demo; an explicit --control-plane-name is used unchanged,
  // without the prefix.
  std::string name = ControlPlaneName.empty() ? "qo-" + project_.metadata.name : ControlPlaneName;
  auto found = ctp::FindDevControlPlane(
      ctx, c,
      {ctp::FindForceLocal(Local), ctp::FindSkipDevCheck(SkipControlPlaneCheck),
       ctp::FindWithSpacesGroup(ControlPlaneGroup), ctp::FindWithControlPlaneName(name)});
  if (!found) return Fail(Wrap(found.error(), "error while finding control plane"));
  // Finding nothing counts as success, so stopping twice does not fail; a failed search was
  // already returned above.
  if (!*found) {
    printer.Println("Development control plane not found.");
    return Ok();
  }
  ctp::DevControlPlane& cp = **found;
  if (!Force) {
    // A prompt that fails and an answer of no both end the command with an error before anything
    // is torn down. --force skips the question.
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

void InstallStop() { rendercmd::InstallProgramHooks<Cmd>(); }

}  // namespace qo::cmd::project::stop
