/*
 * Turns one XRD file into CRD files on the local disk, leaving the conversion itself to
 * schemas::openapi::ProcessXRD. Describe binds the command line to File and OutputDir, AfterApply
 * opens the OS filesystem, and Run reads, converts and reports, in that order. Reading and
 * converting share the one filesystem handle, so Run depends on AfterApply having set it. A
 * failure returns early with its own message, and success is printed only after the result has
 * been checked.
 */
#include "cmd/qo/xrd/convert.h"

#include "internal/schemas/openapi/xrd.h"

namespace qo::cmd::xrd {

void ConvertCmd::Describe(qo::cli::Schema<ConvertCmd>& s) {
  s.Arg(&ConvertCmd::File, "file").Predictor(std::string(qo::cli::kPredictFiles)).Help("Path to the XRD file to convert.");
  s.Flag(&ConvertCmd::OutputDir, "output-dir")
      .Short('o')
      .Default(".")
      .Type("path")
      .Help("Directory where the generated CRD files will be saved.");
}

Status ConvertCmd::AfterApply(qo::cli::Context&) {
  // The member shares its name with the namespace; before `::` the lookup considers only
  // namespaces and types, so the right side still names the namespace.
  fs = fs::NewOsFs();
  return Ok();
}

Status ConvertCmd::Run(qoterm::Printer& printer) {
  auto data = fs::ReadFile(*fs, File);
  if (!data) return Fail(Wrap(data.error(), "failed to read XRD file " + File));
  auto written = schemas::openapi::ProcessXRD(*fs, *data, File, OutputDir);
  if (!written) return Fail(Wrap(written.error(), "failed to convert XRD to CRDs"));
  // An error-free result with both paths empty also counts as a failure. One filled path is
  // enough, as for an XRD that offers no claim.
  if (written->composite_path.empty() && written->claim_path.empty()) return Fail("no CRDs were generated from the XRD");
  printer.Printfln("Successfully converted XRD to CRD(s)");
  return Ok();
}

std::string ConvertCmd::Help() const {
  return "The `convert` command writes the CustomResourceDefinitions (CRDs) that Crossplane derives from a\n"
         "CompositeResourceDefinition (XRD), so that Composite Resources (XRs) and Claims (XRCs) can be validated\n"
         "against plain CRDs, in CI for instance, without a control plane. It needs no project: the XRD file and\n"
         "the output folder are taken relative to the working folder, and the output folder must exist.\n"
         "\n"
         "It always writes the CRD of the Composite Resource. For an apiextensions.crossplane.io/v1 XRD that names\n"
         "claim names it also writes the CRD of the Claim. For an apiextensions.crossplane.io/v2 XRD the CRD\n"
         "follows the XRD's scope (namespaced unless the XRD says otherwise).\n"
         "\n"
         "Each file is named after its CRD, the plural, a dot and the group, followed by `.yaml`: a v1 XRD\n"
         "`xnetworks.example.org` with the claim plural `networks` gives `xnetworks.example.org.yaml` and\n"
         "`networks.example.org.yaml`. Existing files of the same name are replaced.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "# Write the CRDs into the working folder:\n"
         "qo xrd convert apis/xnetworks/definition.yaml\n"
         "\n"
         "# Write the CRDs into another folder:\n"
         "qo xrd convert apis/xnetworks/definition.yaml -o crds\n"
         "```\n";
}

}  // namespace qo::cmd::xrd
