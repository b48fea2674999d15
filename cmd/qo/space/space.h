// `qo space`: installing, upgrading and listing Spaces, and their billing.
#pragma once

#include "cmd/qo/space/billing/billing.h"
#include "cmd/qo/space/init.h"
#include "cmd/qo/space/list.h"
#include "lib/cli/parser.h"

namespace qo::cmd::space {

struct Cmd {
  InitCmd init;
  ListCmd list;
  billing::Cmd billing;

  static void Describe(qo::cli::Schema<Cmd>& s) {
    s.Cmd(&Cmd::init, "init").Help("Initialize an Morvane Spaces deployment.");
    s.Cmd(&Cmd::list, "list").Help("List all accessible spaces in Morvane.");
    s.Cmd(&Cmd::billing, "billing");
  }
};

}  // namespace qo::cmd::space
