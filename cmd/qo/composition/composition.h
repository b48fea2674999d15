// `qo composition`: developing Compositions.
#pragma once

#include "cmd/qo/composition/generate.h"
#include "cmd/qo/composition/render.h"
#include "internal/morvane/context.h"
#include "lib/cli/parser.h"

namespace qo::cmd::composition {

// Has no Run of its own: Describe binds each member to a subcommand word, so `qo composition
// generate` fills the fields of generate and its methods do the work.
struct Cmd {
  morvane::RequiresContext requirer;

  GenerateCmd generate;
  RenderCmd render;

  static void Describe(qo::cli::Schema<Cmd>& s) {
    s.Embed(&Cmd::requirer);
    s.Cmd(&Cmd::generate, "generate").Help("Generate a Composition.");
    s.Cmd(&Cmd::render, "render").Help("Run a composition locally to render an XR into composed resources.");
  }
};

}  // namespace qo::cmd::composition
