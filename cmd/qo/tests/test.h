// `qo test`: a project's tests.
#pragma once

#include "cmd/qo/tests/run.h"
#include "internal/morvane/context.h"
#include "lib/cli/parser.h"

namespace qo::cmd::testcmd {

struct Cmd {
  morvane::RequiresContext requirer;

  runCmd run;

  static void Describe(qo::cli::Schema<Cmd>& s) {
    s.Embed(&Cmd::requirer);
    s.Cmd(&Cmd::run, "run").Help("Run project tests.");
  }
};

}  // namespace qo::cmd::testcmd
