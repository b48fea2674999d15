// `qo operation`: developing Operations.
#pragma once

#include "cmd/qo/operation/generate.h"
#include "cmd/qo/operation/render.h"
#include "internal/morvane/context.h"
#include "lib/cli/parser.h"

namespace qo::cmd::operation {

struct Cmd {
  morvane::RequiresContext requirer;

  GenerateCmd generate;
  RenderCmd render;

  static void Describe(qo::cli::Schema<Cmd>& s) {
    // Embedded at this level rather than in each subcommand, so the requirement is stated once for
    // both generate and render and neither can leave it out.
    s.Embed(&Cmd::requirer);
    s.Cmd(&Cmd::generate, "generate").Help("Generate an Operation.");
    s.Cmd(&Cmd::render, "render").Help("Render an Operation.");
  }
};

}  // namespace qo::cmd::operation
