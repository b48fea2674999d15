// `qo example`: example composite resources and claims of a project.
#pragma once

#include "cmd/qo/example/generate.h"
#include "lib/cli/parser.h"

namespace qo::cmd::example {

struct Cmd {
  GenerateCmd generate;

  static void Describe(qo::cli::Schema<Cmd>& s) {
    s.Cmd(&Cmd::generate, "generate").Help("Generate an Example Composite Resource (XR) or Claim (XRC)");
  }
};

}  // namespace qo::cmd::example
