// `qo robot team`: a robot's team memberships.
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
#include "sdk/service/common/common.h"
#include "sdk/service/organizations/organizations.h"
#include "sdk/service/robots/robots.h"
#include "sdk/service/teams/teams.h"

namespace qo::cmd::robot::team {

// The team identifiers of a robot as robots Get returns it, in order.
// Errors: "unexpected format for team relationships" (no "teams" object),
// "unexpected format for team data" (its "data" is no list), "unexpected
// format for team relationship" (an element is no object), "unexpected
// format for team ID" (an "id" is no text), and the UUID parser's own.
Result<std::vector<std::string>> TeamIDs(const sdk::common::DataSet& robot);

struct JoinCmd {
  std::string TeamName;
  std::string RobotName;
  static void Describe(qo::cli::Schema<JoinCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, const sdk::robots::Client& robots, morvane::Context& c) const;
};

struct LeaveCmd {
  std::shared_ptr<input::Prompter> prompter;
  std::string TeamName;
  std::string RobotName;
  bool Force = false;
  static void Describe(qo::cli::Schema<LeaveCmd>& s);
  Status BeforeApply();
  Status AfterApply(qoterm::Printer& printer) const;
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, const sdk::robots::Client& robots, morvane::Context& c) const;
};

struct ListCmd {
  std::string RobotName;
  static void Describe(qo::cli::Schema<ListCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, const sdk::robots::Client& robots,
             const sdk::teams::Client& teams, morvane::Context& c) const;
};

struct Cmd {
  JoinCmd join;
  LeaveCmd leave;
  ListCmd list;
  static void Describe(qo::cli::Schema<Cmd>& s);
  // Binds a robots and a teams client.
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c) const;
};

}  // namespace qo::cmd::robot::team
