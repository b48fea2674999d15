/*
 * Declares the flags of the export command and runs it: connect to the cluster of the bound
 * kubeconfig, hand the flags to the library's exporter, ask before secrets go into the archive,
 * then export. The exporter is built before the question because it is the one that knows whether
 * the chosen flags would include secrets. Progress drawing is redirected to the command's printer
 * just before the work starts.
 */
#include "cmd/qo/migration/migration.h"
#include "internal/qoterm/forms.h"
#include "lib/kube/discovery.h"
#include "lib/kube/rest_mapper.h"
#include "pkg/migration/archive.h"
#include "pkg/migration/exporter/exporter.h"

namespace qo::cmd::migration {

namespace {

// The closing question belongs to the text, since the whole of it is passed to the confirmation
// form as its prompt.
constexpr std::string_view kSecretsWarning =
    "Warning: A functional Crossplane control plane requires cloud provider credentials,\n"
    "which are stored as Kubernetes secrets. Additionally, some managed resources provide\n"
    "connection details exclusively during provisioning, and these details may not be\n"
    "reconstructable post-migration. Consequently, the exported archive will incorporate\n"
    "those secrets by default. To exclude secrets from the export, please use the\n"
    "--exclude-resources flag.\n\n"
    "IMPORTANT: The exported archive will contain secrets. Do you wish to proceed?";

}  // namespace

// Ties each field to its flag. Defaults are given as text, lists as comma-separated text, so the
// defaults a user gets are those named here and not the initial values in the struct.
void ExportCmd::Describe(qo::cli::Schema<ExportCmd>& s) {
  s.Flag(&ExportCmd::Yes, "yes").Default("false").Help(
      "When set to true, automatically accepts any confirmation prompts that may appear during the export process.");
  // The leading `::` reaches the library's namespace; a plain `migration` would mean the enclosing
  // qo::cmd::migration. The default is the same constant the import command uses for its input, so
  // a plain export followed by a plain import meets at one file.
  s.Flag(&ExportCmd::Output, "output")
      .Short('o')
      .Default(std::string(::qo::migration::kDefaultArchive))
      .Help("Specifies the file path where the exported archive will be saved. Defaults to 'xp-state.tar.gz'.");
  s.Flag(&ExportCmd::IncludeExtraResources, "include-extra-resources")
      .Default("namespaces,configmaps,secrets")
      .Help("A list of extra resource types to include in the export in \"resource.group\" format in addition to all "
            "Crossplane resources. By default, it includes namespaces, configmaps, secrets.");
  // Without a default the list stays empty, which excludes nothing.
  s.Flag(&ExportCmd::ExcludeResources, "exclude-resources")
      .Help("A list of resource types to exclude from the export in \"resource.group\" format. No resources are "
            "excluded by default.");
  s.Flag(&ExportCmd::IncludeNamespaces, "include-namespaces")
      .Help("A list of specific namespaces to include in the export. If not specified, all namespaces are included by "
            "default.");
  s.Flag(&ExportCmd::ExcludeNamespaces, "exclude-namespaces")
      .Default("kube-system,kube-public,kube-node-lease,local-path-storage")
      .Help("A list of specific namespaces to exclude from the export. Defaults to 'kube-system', 'kube-public', "
            "'kube-node-lease', and 'local-path-storage'.");
  s.Flag(&ExportCmd::PauseBeforeExport, "pause-before-export")
      .Default("false")
      .Help("When set to true, pauses all claim,composite and managed resources before starting the export process. "
            "This can help ensure a consistent state for the export. Defaults to false.");
}

std::string ExportCmd::Help() const {
  return "The `export` command exports the resources of a Crossplane or KVD cluster into a tarball, ready to be "
         "migrated to a managed control plane. Flags choose the output path, the resources and namespaces to include "
         "or exclude, and whether to pause resources before the export.\n\n"
         "#### Examples\n\n"
         "    qo controlplane migration export --pause-before-export\n\n"
         "Pauses all claim, composite and managed resources, then exports the control plane state into "
         "`xp-state.tar.gz`. Resources that were paused already get the annotation "
         "`migration.morvane.io/already-paused: \"true\"`, so that an unpause leaves them paused.\n\n"
         "    qo controlplane migration export --output=my-export.tar.gz\n\n"
         "Exports the control plane state into `my-export.tar.gz`.\n\n"
         "    qo controlplane migration export --include-namespaces=team-a,team-b "
         "--include-extra-resources=namespaces,configmaps,secrets,certificates.cert-manager.io\n\n"
         "Exports only the namespaced data of `team-a` and `team-b`, together with cert-manager's certificates.\n";
}

// Returns the first error from connecting or exporting as it is. A declined prompt is not an
// error.
Status ExportCmd::Run(const ctx::Ctx& ctx, Context& mctx, qoterm::Printer& printer) const {
  // A failed connection returns here, before the user is asked anything.
  auto [client, discovery, mapper] = QO_TRY(Connect(mctx));
  ::qo::migration::exporter::ControlPlaneStateExporter exporter(
      client, discovery, mapper,
      {.OutputArchive = Output,
       .IncludeNamespaces = IncludeNamespaces,
       .ExcludeNamespaces = ExcludeNamespaces,
       .IncludeExtraResources = IncludeExtraResources,
       .ExcludeResources = ExcludeResources,
       .PauseBeforeExport = PauseBeforeExport});
  // With --yes the left side settles the condition and ExportsSecrets is not called at all.
  // Otherwise the question appears only if secrets would be exported, so excluding them also
  // removes the prompt.
  if (!Yes && exporter.ExportsSecrets(ctx)) {
    // A form that cannot be shown leaves the default answer.
    bool proceed = qoterm::Confirm(kSecretsWarning, true).value_or(true);
    // Declining ends the command with Ok before Export is called, so no archive is written by this
    // run.
    if (!proceed) return Ok();
  }
  printer.Println("Exporting control plane state...");
  // Has to come before Export, because the factory set here makes the spinners that the library
  // asks for while it works.
  UsePrinterSpinners(printer);
  // An error leaves the function here, so the success message below is printed only after a
  // complete export.
  QO_TRY(exporter.Export(ctx));
  printer.Println("\nSuccessfully exported control plane state!");
  return Ok();
}

}  // namespace qo::cmd::migration
