// `qo organization` (alias `org`): the user's organizations in the Morvane
// cloud, their members (`user`, user/user.h), and `token`, which exchanges
// the session for an organization-scoped token printed as a Kubernetes
// ExecCredential (the credential plugin of kubeconfigs of cloud Spaces).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/qo/organization/user/user.h"
#include "internal/input/input.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "sdk/service/auth/auth.h"
#include "sdk/service/organizations/organizations.h"

namespace qo::cmd::organization {

// The table columns of an organization: ID, NAME, ROLE.
std::vector<std::string> extractFields(const sdk::organizations::Organization& o);

// The credential `qo organization token` prints: one line of compact JSON,
// a client.authentication.k8s.io/v1 ExecCredential whose status holds the
// token and its expiry (`now` plus the granted lifetime, RFC 3339 in UTC to
// the second).
Result<std::string> ExecCredentialJSON(const sdk::auth::TokenExchangeResponse& token,
                                       std::chrono::system_clock::time_point now);

struct createCmd {
  std::string Name;
  static void Describe(qo::cli::Schema<createCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::organizations::Client& orgs) const;
};

struct deleteCmd {
  std::string Name;
  bool Force = false;
  std::shared_ptr<input::Prompter> prompter;
  static void Describe(qo::cli::Schema<deleteCmd>& s);
  Status BeforeApply();
  Status AfterApply(qoterm::Printer& printer) const;
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::organizations::Client& orgs) const;
};

struct listCmd {
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::organizations::Client& orgs) const;
};

struct getCmd {
  std::string Name;
  static void Describe(qo::cli::Schema<getCmd>& s);
  Status Run(qoterm::ResultPrinter& printer, const sdk::organizations::Client& orgs) const;
};

struct tokenCmd {
  std::string Name;
  std::string Token;
  static void Describe(qo::cli::Schema<tokenCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, morvane::Context& c) const;
};

struct Cmd {
  morvane::RequiresContext requirer;
  createCmd create;
  deleteCmd delete_;
  listCmd list;
  getCmd get;
  user::Cmd user;
  tokenCmd token;

  static void Describe(qo::cli::Schema<Cmd>& s);
  // Binds the organizations client on the API endpoint.
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c) const;
};

}  // namespace qo::cmd::organization
