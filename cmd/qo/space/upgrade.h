// `qo space upgrade`: moves the Spaces release to another version, after
// asking about downgrades, new major versions and skipped minor versions
// (also with --yes).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cmd/qo/space/init.h"
#include "internal/install/install.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "internal/registry/pullsecret/pullsecret.h"
#include "internal/registry/registry.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"
#include "lib/semver/semver.h"

namespace qo::cmd::space {

// The warning an upgrade from `installed` to `target` needs, empty for
// none: a downgrade, a new major version, or a skipped minor version.
std::string UpgradeWarning(const semver::Version& installed, const semver::Version& target);

struct UpgradeCmd {
  morvane::RequiresContext requirer;
  SpaceChart spaces;
  std::string Version;
  bool Yes = false;
  bool Rollback = false;

  std::string old_version;
  bool downgrade = false;

  static void Describe(qo::cli::Schema<UpgradeCmd>& s);
  Status BeforeApply();
  Status AfterApply(morvane::Context& c, qoterm::Printer& printer);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer);
};

}  // namespace qo::cmd::space
