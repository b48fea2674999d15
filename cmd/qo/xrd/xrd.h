// `qo xrd`: CompositeResourceDefinitions (XRDs) of a project.
#pragma once

#include "cmd/qo/xrd/convert.h"
#include "cmd/qo/xrd/generate.h"
#include "lib/cli/parser.h"

namespace qo::cmd::xrd {

// Groups the XRD subcommands: each member holds the state of one, and Describe ties it to the word
// that selects it on the command line.
struct Cmd {
  GenerateCmd generate;
  ConvertCmd convert;

  static void Describe(qo::cli::Schema<Cmd>& s) {
    s.Cmd(&Cmd::generate, "generate").Help("Generate an XRD from a Composite Resource (XR) or Claim (XRC).");
    s.Cmd(&Cmd::convert, "convert").Help("Convert an XRD to CRDs for validation purposes.");
  }
};

}  // namespace qo::cmd::xrd
