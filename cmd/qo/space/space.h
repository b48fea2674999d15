// `qo space`: installing, upgrading, connecting, destroying and listing Spaces, and their billing.
#pragma once

#include "cmd/qo/space/billing/billing.h"
#include "cmd/qo/space/connect.h"
#include "cmd/qo/space/destroy.h"
#include "cmd/qo/space/init.h"
#include "cmd/qo/space/list.h"
#include "cmd/qo/space/mirror.h"
#include "cmd/qo/space/upgrade.h"
#include "internal/feature/maturity.h"
#include "lib/cli/parser.h"

namespace qo::cmd::space {

// Groups the `space` subcommands for the command-line parser: each member holds one subcommand's
// own arguments and behaviour, and Describe ties it to the word typed, its aliases and its help
// text. The maturity set on mirror there is what BeforeReset later works on, so a command left
// without one is not marked for hiding here.
struct Cmd {
  ConnectCmd connect;
  DisconnectCmd disconnect;
  DestroyCmd destroy;
  InitCmd init;
  ListCmd list;
  MirrorCmd mirror;
  UpgradeCmd upgrade;
  billing::Cmd billing;

  static void Describe(qo::cli::Schema<Cmd>& s) {
    s.Cmd(&Cmd::connect, "connect").Aliases({"attach"}).Help("Connect an Morvane Space to the Morvane web console.");
    s.Cmd(&Cmd::disconnect, "disconnect")
        .Aliases({"detach"})
        .Help("Disconnect an Morvane Space from the Morvane web console.");
    s.Cmd(&Cmd::destroy, "destroy").Help("Remove the Morvane Spaces deployment.");
    s.Cmd(&Cmd::init, "init").Help("Initialize an Morvane Spaces deployment.");
    s.Cmd(&Cmd::list, "list").Help("List all accessible spaces in Morvane.");
    s.Cmd(&Cmd::mirror, "mirror")
        .Maturity("deprecated")
        .Help("Deprecated: use 'qo mirror space-images' instead.");
    s.Cmd(&Cmd::upgrade, "upgrade").Help("Upgrade the Morvane Spaces deployment.");
    s.Cmd(&Cmd::billing, "billing");
  }
  // Hides the deprecated mirror command outside the deprecated level.
  Status BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const {
    // Hiding concerns the listing in the group's help: `space mirror` can still be run and still
    // prints its own help. An error from the hiding is handed on as the result.
    return feature::HideMaturity(element, maturity);
  }
};

}  // namespace qo::cmd::space
