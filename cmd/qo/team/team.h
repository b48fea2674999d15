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
std::vector<std::string> extractFields(const sdk::organizations::Team& t);

struct createCmd {
  std::string Name;
  static void Describe(qo::cli::Schema<createCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
             const sdk::teams::Client& teams, morvane::Context& c) const;
};

struct deleteCmd {
  std::shared_ptr<input::Prompter> prompter;
  std::string Name;
  bool Force = false;
  static void Describe(qo::cli::Schema<deleteCmd>& s);
  Status BeforeApply();
  Status AfterApply(qoterm::Printer& printer, morvane::Context& c) const;
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, const sdk::teams::Client& teams, morvane::Context& c) const;
};

struct listCmd {
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, morvane::Context& c) const;
};

struct getCmd {
  std::string Name;
  static void Describe(qo::cli::Schema<getCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, morvane::Context& c) const;
};

struct Cmd {
  morvane::RequiresContext requirer;
  createCmd create;
  deleteCmd delete_;
  listCmd list;
  getCmd get;
  static void Describe(qo::cli::Schema<Cmd>& s);
  // Binds the accounts, organizations and teams clients.
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c) const;
};

}  // namespace qo::cmd::team
