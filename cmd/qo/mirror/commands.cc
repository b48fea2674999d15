// The declarations of the commands that read charts (flags, help) and their
// hand-over to the helper program that does their work.
#include "cmd/qo/mirror/mirror.h"
#include "cmd/qo/rendercmd/program.h"

namespace qo::cmd::mirror {

// The common fallback of the mirror commands when their hook is not set: the work goes to the
// render program, and the status of that call is returned.
Status HandOver() { return rendercmd::ExecRenderProgram(); }

// The hook is tested for being set before it is called. It comes first because in the helper
// program, where the hooks are installed, handing over again would never reach the real work.
Status KVDImagesCmd::AfterApply() {
  if (auto& h = ChartHooks<KVDImagesCmd>::after_apply) return h(*this);
  return HandOver();
}

// Has its own hook because the work itself needs the chart library too, not just the preparation.
// The hook receives this command as const, so whatever DoRun uses must have been stored during
// AfterApply.
Status KVDImagesCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  if (auto& h = ChartHooks<KVDImagesCmd>::run) return h(*this, ctx, printer);
  return HandOver();
}

// Follows the same rule as the KVD command, with hooks of its own type, so each command's hooks
// are set independently.
Status SpaceImagesCmd::AfterApply() {
  if (auto& h = ChartHooks<SpaceImagesCmd>::after_apply) return h(*this);
  return HandOver();
}

// Passes the context and printer through unchanged, and returns the hook's status as the result of
// the command.
Status SpaceImagesCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  if (auto& h = ChartHooks<SpaceImagesCmd>::run) return h(*this, ctx, printer);
  return HandOver();
}

void KVDImagesCmd::Describe(qo::cli::Schema<KVDImagesCmd>& s) {
  DescribeTargetFlags(s);
  // Required, as there is no default chart version to fall back on. A leading "v" is accepted,
  // since DoAfterApply strips it: "v2.3.1-qo.1" and "2.3.1-qo.1" ask for the same chart.
  s.Flag(&KVDImagesCmd::Version, "version")
      .Short('v')
      .Required()
      .Telemetry()
      .Help("The KVD chart version for which the images will be mirrored.");
  DescribeDryRunFlag(s);
  // The chart counts as one of the concurrent jobs along with the images. The value has no effect
  // in a dry run, which goes through them one by one.
  s.Flag(&KVDImagesCmd::Concurrency, "concurrency")
      .Default("8")
      .Telemetry()
      .Help("Maximum number of images to mirror concurrently.");
}

std::string KVDImagesCmd::Help() const {
  return "Mirror the KVD Helm chart and every container image needed to install KVD into a local folder or a private "
         "registry, for offline or air-gapped installations.\n\n"
         "The image set follows from the requested chart version: its runtime image tags, its default values and the "
         "versions of its enabled subcharts, covering what a default installation runs. With a registry destination "
         "the command prints the Helm values for installing KVD from the mirror.\n\n"
         "#### Examples\n\n"
         "```shell\n"
         "# Copy the chart and its images to a private registry (log in first with docker login):\n"
         "qo mirror kvd-images --version=2.3.1-qo.1 --destination-registry=registry.example.com/mirror\n\n"
         "# Save them as .tgz files in a local folder:\n"
         "qo mirror kvd-images --version=2.3.1-qo.1 --output-dir=./mirror\n\n"
         "# Dry run:\n"
         "qo mirror kvd-images --version=2.3.1-qo.1 --destination-registry=registry.example.com/mirror --dry-run\n"
         "```\n";
}

void SpaceImagesCmd::Describe(qo::cli::Schema<SpaceImagesCmd>& s) {
  // Adds the flags of the registry member to this command's own, which the KVD command does not
  // have. There is no concurrency flag here.
  s.Embed(&SpaceImagesCmd::registry);
  DescribeTargetFlags(s);
  s.Flag(&SpaceImagesCmd::Version, "version")
      .Short('v')
      .Required()
      .Telemetry()
      .Help("The specific Spaces version for which the artifacts will be mirrored.");
  DescribeDryRunFlag(s);
}

std::string SpaceImagesCmd::Help() const {
  return "Mirror all container images and charts required for one version of Morvane Spaces, into a local folder as "
         ".tgz files or into a private registry.\n\n"
         "#### Examples\n\n"
         "```shell\n"
         "# Save the artifacts of Spaces 1.9.0 as .tgz files in a local folder:\n"
         "qo mirror space-images --version=1.9.0 --output-dir=./mirror --token-file=token.json\n\n"
         "# Copy them to a private registry (log in first with docker login):\n"
         "qo mirror space-images --version=1.9.0 --destination-registry=registry.example.com/mirror "
         "--token-file=token.json\n\n"
         "# Dry run into a local folder (a request to the Morvane registry confirms network access):\n"
         "qo mirror space-images --version=1.9.0 --output-dir=./mirror --token-file=token.json --dry-run\n"
         "```\n";
}

}  // namespace qo::cmd::mirror
