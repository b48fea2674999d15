// `qo token`: the personal access tokens of the signed-in user. A new token
// is handed over once, as a token file ({"accessId","token"}) written to a
// file (mode 0600) or standard output.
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
#include "sdk/service/common/common.h"
#include "sdk/service/tokens/tokens.h"
#include "sdk/service/userinfo/userinfo.h"
#include "sdk/service/users/users.h"

namespace qo::cmd::token {

struct CreateCmd {
  std::string TokenName;
  std::string File;
  static void Describe(qo::cli::Schema<CreateCmd>& s);
  // The target file is checked before the token is made; without --file no
  // token is made at all.
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::userinfo::Client& userinfo,
             const sdk::tokens::Client& tokens, morvane::Context& c) const;
};

struct ListCmd {
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::userinfo::Client& userinfo,
             const sdk::users::Client& users, morvane::Context& c) const;
};

struct GetCmd {
  std::string TokenName;
  static void Describe(qo::cli::Schema<GetCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::users::Client& users,
             const sdk::userinfo::Client& userinfo, morvane::Context& c) const;
};

struct DeleteCmd {
  std::string TokenName;
  bool Force = false;
  std::shared_ptr<input::Prompter> prompter;
  static void Describe(qo::cli::Schema<DeleteCmd>& s);
  Status BeforeApply();
  Status AfterApply(qoterm::Printer& printer, morvane::Context& c) const;
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::userinfo::Client& userinfo,
             const sdk::tokens::Client& tokens, const sdk::users::Client& users, morvane::Context& c) const;
};

struct Cmd {
  morvane::RequiresContext requirer;
  CreateCmd create;
  ListCmd list;
  GetCmd get;
  DeleteCmd delete_;

  static void Describe(qo::cli::Schema<Cmd>& s);
  // Binds the accounts, tokens, robots, users and user-info clients.
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c) const;
};

}  // namespace qo::cmd::token
