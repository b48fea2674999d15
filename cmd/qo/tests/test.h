// `qo test`: a project's tests.
#pragma once

#include "cmd/qo/tests/generate.h"
#include "cmd/qo/tests/run.h"
#include "internal/morvane/context.h"
#include "lib/cli/parser.h"

namespace qo::cmd::testcmd {

// The requirer is embedded rather than declared as a subcommand, so it belongs to the level above
// both run and generate and adds no word to the command line.
struct Cmd {
  morvane::RequiresContext requirer;

  runCmd run;
  generateCmd generate;

  static void Describe(qo::cli::Schema<Cmd>& s) {
    s.Embed(&Cmd::requirer);
    s.Cmd(&Cmd::run, "run").Help("Run project tests.");
    s.Cmd(&Cmd::generate, "generate").Help("Generate a Test for a project.");
  }
};

}  // namespace qo::cmd::testcmd
