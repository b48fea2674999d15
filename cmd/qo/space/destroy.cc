/*
 * Uninstalls the Spaces chart and, unless --orphan is given, deletes its namespace too. AfterApply
 * builds the Kubernetes client and helm manager and obtains the confirmation, so it must succeed
 * before Run, which uses both and asks nothing itself.
 */
#include "cmd/qo/space/destroy.h"

#include "cmd/qo/frame.h"
#include "cmd/qo/space/init.h"
#include "internal/install/helm/installer.h"

namespace qo::cmd::space {

void DestroyCmd::Describe(qo::cli::Schema<DestroyCmd>& s) {
  s.Embed(&DestroyCmd::requirer);
  s.Embed(&DestroyCmd::Registry);
  s.Flag(&DestroyCmd::Confirmed, "yes-really-delete-space-and-all-data")
      .Default("false")
      .Help("Bypass safety checks and destroy Spaces");
  s.Flag(&DestroyCmd::Orphan, "orphan").Default("false").Help("Remove Space components but retain Control Planes and data");
}

Status DestroyCmd::AfterApply(morvane::Context& c, qoterm::Printer& printer) {
  kubeconfig::RestConfig rest = QO_TRY(c.GetKubeconfig());
  k_client = QO_TRY(kube::Client::New(rest));
  std::vector<install::helm::InstallerOption> opts;
  // The no-hooks option is fixed when the manager is built, so Orphan must already be parsed here.
  if (Orphan) opts.push_back(install::helm::WithNoHooks());
  helm_mgr = QO_TRY(install::helm::NewManager(rest, kSpacesChart, kSpacesNamespace, Registry.Repository, opts));
  // Asked last, so a bad kubeconfig or client failure returns before the user is prompted.
  Confirm(printer);
  return Ok();
}

// Returns only when the flag or the typed answer confirms; otherwise the process exits, with 1 if
// the prompt failed and 10 if the answer differs.
void DestroyCmd::Confirm(qoterm::Printer& printer) {
  if (Confirmed) return;
  printer.Println();
  if (Orphan) {
    printer.PrintInfo("Removing Space API components.");
    printer.PrintInfo("Control Planes will continue to run and no data will be lost");
  } else {
    printer.PrintError("******************** DESTRUCTIVE COMMAND ********************");
    printer.PrintError("********************* DATA-LOSS WARNING *********************");
    printer.Println();
    printer.PrintWarning("Destroying Spaces is a destructive command that will destroy data and orphan resources.");
    printer.PrintWarning("Before proceeding ensure that Managed Resources in Control Planes have been deleted.");
    printer.PrintWarning("All Spaces components including Control Planes will be destroyed.");
    printer.Println();
    printer.PrintWarning("If you want to retain data, abort and run 'qo space destroy --orphan'");
  }
  printer.Println();
  // A prompter that is already set is kept.
  if (!prompter) prompter = input::NewPrompter();
  auto answer = prompter->Prompt("To proceed, type: \"CONFIRMED\"", false);
  if (!answer) {
    printer.PrintError("error getting user confirmation:", answer.error().Message());
    // This must not return, since the next step dereferences the answer.
    ExitRoutine(1);
  }
  // The match is exact: "confirmed" in lower case counts as a refusal.
  if (*answer == "CONFIRMED") return;
  printer.PrintError("Destruction was not confirmed");
  ExitRoutine(10);
}

Status DestroyCmd::Run(const ctx::Ctx& ctx) const {
  // If uninstalling fails, the error is returned here and the namespace stays.
  QO_TRY(helm_mgr->Uninstall());
  if (Orphan) return Ok();
  // Kubernetes removes everything inside a namespace along with it, which is why the orphan path
  // returns before this call.
  return k_client->Delete(ctx, {"", "v1", "namespaces"}, "", kSpacesNamespace);
}

}  // namespace qo::cmd::space
