// What the chart command groups (`qo kvd`, `qo kvd web-ui`, `qo alpha
// atrium`) bind for their sub-commands.
#pragma once

#include "internal/install/install.h"
#include "internal/morvane/context.h"
#include "lib/cli/parser.h"
#include "lib/errors/errors.h"

namespace qo::cmd::kvd {

// Binds the REST configuration of the current kubeconfig context, an
// install context holding it, and the Context's logger; the kubeconfig's
// error is returned unchanged.
Status BindInstallContext(qo::cli::Context& ctx, const morvane::Context& mctx);

// The install context a group bound.
Result<const install::Context*> BoundInstallContext(qo::cli::Context& ctx);

}  // namespace qo::cmd::kvd
