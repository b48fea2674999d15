// `qo robot`: the robots of the current organization, with their tokens
// (`token`, token/token.h) and team memberships (`team`, team/team.h).
// Robots are addressed by name; every command first checks that the
// Context's organization is an organization account and lists its robots.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/qo/robot/find.h"
#include "cmd/qo/robot/team/team.h"
#include "cmd/qo/robot/token/token.h"
#include "internal/input/input.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "sdk/service/accounts/accounts.h"
#include "sdk/service/organizations/organizations.h"
#include "sdk/service/robots/robots.h"

namespace qo::cmd::robot {

// NAME, ID, DESCRIPTION, CREATED.
std::vector<std::string> ExtractFields(const sdk::organizations::Robot& r);

struct CreateCmd {
  std::string Name;
  std::string Description;
  static void Describe(qo::cli::Schema<CreateCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
             const sdk::robots::Client& robots, morvane::Context& c) const;
};

struct DeleteCmd {
  std::shared_ptr<input::Prompter> prompter;
  std::string Name;
  bool Force = false;
  static void Describe(qo::cli::Schema<DeleteCmd>& s);
  Status BeforeApply();
  Status AfterApply(qoterm::Printer& printer, morvane::Context& c) const;
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, const sdk::robots::Client& robots, morvane::Context& c) const;
};

struct ListCmd {
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, morvane::Context& c) const;
};

struct GetCmd {
  std::string Name;
  static void Describe(qo::cli::Schema<GetCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, morvane::Context& c) const;
};

struct Cmd {
  morvane::RequiresContext requirer;
  CreateCmd create;
  DeleteCmd delete_;
  ListCmd list;
  GetCmd get;
  token::Cmd token;
  team::Cmd team;

  static void Describe(qo::cli::Schema<Cmd>& s);
  // Binds the accounts, organizations and robots clients.
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c) const;
};

}  // namespace qo::cmd::robot
