/*
 * Wraps the space-images mirror command, adding hidden alias flags and a deprecation notice;
 * AfterApply has to merge the aliases before Run hands over to it.
 */
#include "cmd/qo/space/mirror.h"

namespace qo::cmd::space {

void MirrorCmd::Describe(qo::cli::Schema<MirrorCmd>& s) {
  s.Embed(&MirrorCmd::images);
  s.Flag(&MirrorCmd::OutputDirAlias, "output-dir-alias")
      .Short('t')
      .Hidden()
      .Help("The local directory path where exported artifacts will be saved as .tgz files.");
  s.Flag(&MirrorCmd::DestinationRegistryAlias, "destination-registry-alias")
      .Short('d')
      .Hidden()
      .Help("The target container registry where the artifacts will be mirrored.");
}

Status MirrorCmd::AfterApply() {
  // An alias counts only when the real flag is empty, so with both given, --output-dir wins over
  // -t.
  if (images.OutputDir.empty()) images.OutputDir = OutputDirAlias;
  if (images.DestinationRegistry.empty()) images.DestinationRegistry = DestinationRegistryAlias;
  return images.AfterApply();
}

Status MirrorCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  printer.Println(kMirrorDeprecation);
  return images.Run(ctx, printer);
}

}  // namespace qo::cmd::space
