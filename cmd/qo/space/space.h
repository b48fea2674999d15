// `qo space`: commands about a Space.
#pragma once

#include "cmd/qo/space/billing/billing.h"
#include "lib/cli/parser.h"

namespace qo::cmd::space {

struct Cmd {
  billing::Cmd billing;

  static void Describe(qo::cli::Schema<Cmd>& s) {
    s.Cmd(&Cmd::billing, "billing");
  }
};

}  // namespace qo::cmd::space
