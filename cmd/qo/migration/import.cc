/*
 * Declares the flags of the import command, checks them and runs it. Control passes a series of
 * gates before the cluster is changed: the target's address, the connection, then the importer's
 * preflight checks, whose problems the user may accept. Only after these does the importer load
 * the archive.
 */
#include "cmd/qo/migration/migration.h"
#include "internal/qoterm/forms.h"
#include "lib/kube/discovery.h"
#include "lib/kube/rest_mapper.h"
#include "pkg/migration/archive.h"
#include "pkg/migration/importer/importer.h"

namespace qo::cmd::migration {

// Ties each field to its flag; the two Lanyard flags have no default, so an empty string means
// "not given", which is what Validate tests.
void ImportCmd::Describe(qo::cli::Schema<ImportCmd>& s) {
  s.Flag(&ImportCmd::Yes, "yes").Default("false").Help(
      "When set to true, automatically accepts any confirmation prompts that may appear during the import process.");
  s.Flag(&ImportCmd::Input, "input")
      .Short('i')
      .Default(std::string(::qo::migration::kDefaultArchive))
      .Help("Specifies the file path or directory of the archive to be imported. The default path is "
            "'xp-state.tar.gz'.");
  s.Flag(&ImportCmd::UnpauseAfterImport, "unpause-after-import")
      .Default("false")
      .Help("When set to true, automatically unpauses all managed resources that were paused during the import "
            "process. This helps in resuming normal operations post-import. Defaults to false, requiring manual "
            "unpausing of resources if needed.");
  s.Flag(&ImportCmd::LanyardClusterID, "lanyard-cluster-id")
      .Help("Lanyard cluster ID. Required for importing claims supported my Lanyard.");
  s.Flag(&ImportCmd::LanyardClaimNamespace, "lanyard-claim-namespace")
      .Help("Lanyard claim namespace. Required for importing claims supported by Lanyard.");
  // Hidden from the help output; it switches off the address check at the start of Run.
  s.Flag(&ImportCmd::SkipTargetCheck, "skip-target-check")
      .Default("false")
      .Hidden()
      .Help("When set to true, skips the check for a local or managed control plane during import.");
}

std::string ImportCmd::Help() const {
  return "The `import` command imports a control plane state from an archive made by `export` into a managed "
         "control plane.\n\n"
         "Claims, composites and managed resources arrive paused, so that they can be inspected before they are "
         "reconciled. At the end composites and claims are unpaused; managed resources stay paused unless "
         "`--unpause-after-import` is given. An unpause removes `crossplane.io/paused` from every object except those "
         "marked `migration.morvane.io/already-paused`, which were paused before the migration.\n\n"
         "#### Examples\n\n"
         "    qo controlplane migration import --input=my-export.tar.gz\n\n"
         "Imports the state from `my-export.tar.gz`.\n\n"
         "    qo controlplane migration import --unpause-after-import\n\n"
         "Imports the state from `xp-state.tar.gz` and unpauses the managed resources afterwards; resources marked "
         "as already paused stay paused.\n\n"
         "    qo controlplane migration import --lanyard-claim-namespace=claims --lanyard-cluster-id=prod\n\n"
         "Moves every claim into the namespace `claims` under a name derived from its name, namespace and the "
         "cluster ID, for the Lanyard connector, and updates the `claimRef` of the composites to match.\n";
}

Status ImportCmd::Validate() const {
  // The comparison is true when exactly one of the two is set. With a cluster ID "prod" and no
  // namespace it reads false != true and fails; with both or neither the sides are equal and it
  // passes.
  if (LanyardClusterID.empty() != LanyardClaimNamespace.empty())
    return Fail("both LanyardClaimNamespace and LanyardClusterID must be set or both must be empty");
  return Ok();
}

// The order of steps matters: each gate must be passed before the next, and Import is the last
// call that can fail.
Status ImportCmd::Run(const ctx::Ctx& ctx, Context& mctx, qoterm::Printer& printer) const {
  // Judges the address alone, before a client is made, so a kubeconfig that points at some other
  // cluster is turned away early. The skip flag comes first in the condition and makes the address
  // irrelevant.
  if (!SkipTargetCheck && !IsAllowedImportTarget(mctx.Kubeconfig.host))
    return Fail("not a local or managed control plane, import not supported");
  auto [client, discovery, mapper] = QO_TRY(Connect(mctx));
  ::qo::migration::importer::ControlPlaneStateImporter importer(client, discovery, mapper,
                                                                {.InputArchive = Input,
                                                                 .UnpauseAfterImport = UnpauseAfterImport,
                                                                 .LanyardClusterID = LanyardClusterID,
                                                                 .LanyardClaimNamespace = LanyardClaimNamespace});
  // The checks return a list rather than the first error, so the user sees all reported problems
  // at once and can decide on the whole.
  auto problems = importer.PreflightChecks(ctx);
  if (!problems.empty()) {
    printer.Println("Preflight checks failed:");
    for (const auto& p : problems) printer.Println("- " + p.Message());
    // With --yes the problems are still printed, but the import goes on without a question.
    if (!Yes) {
      // Both the preselected answer and the fallback for a form that cannot be shown are "no", so
      // a run without a terminal stops here unless --yes is given. The export command's prompt
      // falls back to "yes" instead.
      bool proceed = qoterm::Confirm("Do you still want to proceed?", false).value_or(false);
      if (!proceed) {
        printer.PrintError("Preflight checks must pass in order to proceed with the import.");
        return Ok();
      }
    }
  }
  printer.Println("Importing control plane state...");
  // Installed after the prompt and before Import, which creates its progress lines through this
  // factory.
  UsePrinterSpinners(printer);
  QO_TRY(importer.Import(ctx));
  printer.Println("\nfully imported control plane state!");
  return Ok();
}

}  // namespace qo::cmd::migration
