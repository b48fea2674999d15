// `qo function`: the project's embedded composition functions.
#pragma once

#include "cmd/qo/function/generate.h"
#include "internal/morvane/context.h"
#include "lib/cli/parser.h"

namespace qo::cmd::functioncmd {

struct Cmd {
  morvane::RequiresContext requirer;

  generateCmd generate;

  static void Describe(qo::cli::Schema<Cmd>& s) {
    s.Embed(&Cmd::requirer);
    s.Cmd(&Cmd::generate, "generate").Help("Generate an Function for a Composition.");
  }
};

}  // namespace qo::cmd::functioncmd
