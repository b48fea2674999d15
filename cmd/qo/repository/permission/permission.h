// `qo repository permission`: a team's permissions on the organization's
// repositories.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/input/input.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "sdk/service/accounts/accounts.h"
#include "sdk/service/organizations/organizations.h"
#include "sdk/service/repositorypermission/repositorypermission.h"

namespace qo::cmd::repository::permission {

// The three strings are positional arguments, read in the order team, repository, permission. Run
// sends Permission on as it stands and relies on Validate having accepted it.
struct GrantCmd {
  std::string TeamName;
  std::string RepositoryName;
  std::string Permission;
  static void Describe(qo::cli::Schema<GrantCmd>& s);
  // "invalid permission type %q: must be one of [admin, read, write, view]".
  Status Validate() const;
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, const sdk::repositorypermission::Client& perms,
             morvane::Context& c) const;
};

// The steps depend on each other: BeforeApply makes the prompter, AfterApply asks through it, and
// Run deletes without asking again.
struct RevokeCmd {
  // Null until BeforeApply has run.
  std::shared_ptr<input::Prompter> prompter;
  std::string TeamName;
  std::string RepositoryName;
  // When true, AfterApply returns at once and the prompter is never used.
  bool Force = false;
  static void Describe(qo::cli::Schema<RevokeCmd>& s);
  Status BeforeApply();
  Status AfterApply(qoterm::Printer& printer) const;
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, const sdk::repositorypermission::Client& perms,
             morvane::Context& c) const;
};

// Read-only: Run looks up the team and prints its permissions, and a team without any is not an
// error.
struct ListCmd {
  std::string TeamName;
  static void Describe(qo::cli::Schema<ListCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, const sdk::repositorypermission::Client& perms,
             morvane::Context& c) const;
};

// Parent of the three subcommands. Its AfterApply has to come before their Run methods, which take
// the bound clients as parameters.
struct Cmd {
  GrantCmd grant;
  RevokeCmd revoke;
  ListCmd list;
  static void Describe(qo::cli::Schema<Cmd>& s);
  // Binds the repository-permission, organizations and accounts clients.
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c) const;
};

}  // namespace qo::cmd::repository::permission
