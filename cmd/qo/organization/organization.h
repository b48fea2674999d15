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
std::vector<std::string> ExtractFields(const sdk::organizations::Organization& o);

// The credential `qo organization token` prints: one line of compact JSON,
// a client.authentication.k8s.io/v1 ExecCredential whose status holds the
// token and its expiry (`now` plus the granted lifetime, RFC 3339 in UTC to
// the second).
Result<std::string> ExecCredentialJSON(const sdk::auth::TokenExchangeResponse& token,
                                       std::chrono::system_clock::time_point now);

struct CreateCmd {
  std::string Name;
  static void Describe(qo::cli::Schema<CreateCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::organizations::Client& orgs) const;
};

struct DeleteCmd {
  std::string Name;
  bool Force = false;
  std::shared_ptr<input::Prompter> prompter;
  static void Describe(qo::cli::Schema<DeleteCmd>& s);
  Status BeforeApply();
  Status AfterApply(qoterm::Printer& printer) const;
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::organizations::Client& orgs) const;
};

struct ListCmd {
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::organizations::Client& orgs) const;
};

struct GetCmd {
  std::string Name;
  static void Describe(qo::cli::Schema<GetCmd>& s);
  Status Run(qoterm::ResultPrinter& printer, const sdk::organizations::Client& orgs) const;
};

struct TokenCmd {
  std::string Name;
  std::string Token;
  static void Describe(qo::cli::Schema<TokenCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, morvane::Context& c) const;
};

struct Cmd {
  morvane::RequiresContext requirer;
  CreateCmd create;
  DeleteCmd delete_;
  ListCmd list;
  GetCmd get;
  user::Cmd user;
  TokenCmd token;

  static void Describe(qo::cli::Schema<Cmd>& s);
  // Binds the organizations client on the API endpoint.
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c) const;
};

}  // namespace qo::cmd::organization
