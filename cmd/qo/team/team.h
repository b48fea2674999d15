// `qo team`: the teams of the current organization.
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
#include "sdk/service/teams/teams.h"

namespace qo::cmd::team {

// NAME, ID, CREATED.
std::vector<std::string> ExtractFields(const sdk::organizations::Team& t);

struct CreateCmd {
  std::string Name;
  static void Describe(qo::cli::Schema<CreateCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
             const sdk::teams::Client& teams, morvane::Context& c) const;
};

// Deletion spans three steps: BeforeApply sets up the prompter, AfterApply asks for confirmation,
// and Run finds and deletes the team.
struct DeleteCmd {
  // Null until BeforeApply has run; AfterApply needs it unless Force is set.
  std::shared_ptr<input::Prompter> prompter;
  std::string Name;
  // Drops two protections at once: the confirmation question and the refusal to choose among teams
  // with the same name.
  bool Force = false;
  static void Describe(qo::cli::Schema<DeleteCmd>& s);
  Status BeforeApply();
  Status AfterApply(qoterm::Printer& printer, morvane::Context& c) const;
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, const sdk::teams::Client& teams, morvane::Context& c) const;
};

// Has no Describe because it adds no arguments or flags of its own.
struct ListCmd {
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, morvane::Context& c) const;
};

struct GetCmd {
  std::string Name;
  static void Describe(qo::cli::Schema<GetCmd>& s);
  // Takes a ResultPrinter where the other commands take a Printer, as its output is always a
  // single object.
  Status Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, morvane::Context& c) const;
};

struct Cmd {
  // Embedded into the command's schema, so its flags apply to all the subcommands.
  morvane::RequiresContext requirer;
  CreateCmd create;
  // The trailing underscore avoids the C++ keyword; on the command line the name is plain
  // "delete".
  DeleteCmd delete_;
  ListCmd list;
  GetCmd get;
  static void Describe(qo::cli::Schema<Cmd>& s);
  // Binds the accounts, organizations and teams clients.
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c) const;
};

}  // namespace qo::cmd::team
