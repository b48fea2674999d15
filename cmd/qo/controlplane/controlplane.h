// `qo controlplane` (alias `ctp`): commands on control planes. Its
// after-apply hook runs the nearest control-plane requirement on the
// command path (requires/requires.h) and binds the cluster client it gives.
#pragma once

#include "cmd/qo/migration/migration.h"
#include "internal/morvane/context.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"

namespace qo::cmd::controlplane {

struct Cmd {
  migration::Cmd Migration;

  static void Describe(qo::cli::Schema<Cmd>& s);
  Status AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const;
};

}  // namespace qo::cmd::controlplane
