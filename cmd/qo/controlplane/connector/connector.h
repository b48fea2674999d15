// `qo controlplane connector`: connects an application cluster to a control
// plane. The group needs a control-plane context, so the control-plane
// group's hook binds that context's client for its commands.
#pragma once

#include "cmd/qo/controlplane/requires/requires.h"
#include "lib/cli/parser.h"

namespace qo::cmd::connector {

struct Cmd {
  controlplane::ControlPlane requirement;

  static void Describe(qo::cli::Schema<Cmd>& s) { s.Embed(&Cmd::requirement); }
};

}  // namespace qo::cmd::connector
