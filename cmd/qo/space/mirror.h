// `qo space mirror`: the deprecated form of `qo mirror space-images`, kept
// for its old short flags -t (--output-dir) and -d (--destination-registry).
#pragma once

#include <string>

#include "cmd/qo/mirror/mirror.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::cmd::space {

inline constexpr std::string_view kMirrorDeprecation =
    "Warning: 'qo space mirror' is deprecated and will be removed in a future release; use 'qo mirror space-images' "
    "instead. Note it uses -o for --output-dir and -r for --destination-registry; the old -t/-d shorts still work "
    "here only.";

struct MirrorCmd {
  mirror::SpaceImagesCmd images;
  std::string OutputDirAlias;
  std::string DestinationRegistryAlias;

  static void Describe(qo::cli::Schema<MirrorCmd>& s);
  // The aliases fill the flags left empty, then the images command checks
  // its flags.
  Status AfterApply();
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const;
  std::string Help() const { return images.Help(); }
};

}  // namespace qo::cmd::space
