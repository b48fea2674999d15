// `qo robot token`: the access tokens of one robot. `create` hands the new
// token over once, as a token file written to a file (mode 0600) or to
// standard output.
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
#include "sdk/service/tokens/tokens.h"

namespace qo::cmd::robot::token {

struct CreateCmd {
  std::string RobotName;
  std::string TokenName;
  std::string File;
  static void Describe(qo::cli::Schema<CreateCmd>& s);
  // The target file is checked before the token is made; without --file no
  // token is made at all.
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, const sdk::tokens::Client& tokens, morvane::Context& c) const;
};

struct DeleteCmd {
  std::shared_ptr<input::Prompter> prompter;
  std::string RobotName;
  std::string TokenName;
  bool Force = false;
  static void Describe(qo::cli::Schema<DeleteCmd>& s);
  Status BeforeApply();
  Status AfterApply(qoterm::Printer& printer, morvane::Context& c) const;
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, const sdk::robots::Client& robots,
             const sdk::tokens::Client& tokens, morvane::Context& c) const;
};

struct ListCmd {
  std::string RobotName;
  static void Describe(qo::cli::Schema<ListCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, const sdk::robots::Client& robots, morvane::Context& c) const;
};

struct GetCmd {
  std::string RobotName;
  std::string TokenName;
  static void Describe(qo::cli::Schema<GetCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const sdk::accounts::Client& accounts,
             const sdk::organizations::Client& orgs, const sdk::robots::Client& robots, morvane::Context& c) const;
};

struct Cmd {
  CreateCmd create;
  DeleteCmd delete_;
  ListCmd list;
  GetCmd get;
  static void Describe(qo::cli::Schema<Cmd>& s);
  // Binds the tokens client.
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c) const;
};

}  // namespace qo::cmd::robot::token
