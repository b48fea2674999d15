// `qo space connect` and `qo space disconnect`: attach the self-hosted Space
// of the current cluster to the Morvane Console (a console Space, a robot
// and its token, the token Secret, the connect agent) and detach it again.
// The ConfigMap "space-connect" records what was made, so either command
// resumes after a failure.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/install/install.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "internal/registry/registry.h"
#include "internal/undo/undo.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"
#include "sdk/service/accounts/accounts.h"
#include "sdk/service/robots/robots.h"
#include "sdk/service/organizations/organizations.h"
#include "sdk/service/tokens/tokens.h"

namespace qo::cmd::space {

inline constexpr std::string_view kAgentChart = "agent";
inline constexpr std::string_view kAgentVersion = "0.0.0-1116.g14cbfe6";
inline constexpr std::string_view kConnectConfigMap = "space-connect";
inline constexpr std::string_view kTokenSecret = "space-token";

// The console and cluster clients both commands work with.
struct ConnectClients {
  std::optional<kube::Client> cluster;  // none without a Space cluster
  std::optional<kube::Client> cloud;    // the console's Kubernetes-style API
  std::shared_ptr<sdk::accounts::Client> accounts;
  std::shared_ptr<sdk::robots::Client> robots;
  std::shared_ptr<sdk::tokens::Client> tokens;
  std::shared_ptr<sdk::organizations::Client> orgs;
  std::unique_ptr<install::Manager> agent;  // none without a Space cluster
};

// The agent chart's values.
install::Values AgentValues(const registry::Flags& registry, std::string_view environment, std::string_view space,
                            std::string_view organization);

struct ConnectCmd {
  morvane::RequiresContext requirer;
  registry::AuthorizedFlags Registry;
  std::string Space;
  std::string Token;
  std::string Environment;

  ConnectClients clients;

  static void Describe(qo::cli::Schema<ConnectCmd>& s);
  Status AfterApply(morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer);
};

struct DisconnectCmd {
  morvane::RequiresContext requirer;
  registry::Flags Registry;
  std::string Space;

  ConnectClients clients;

  static void Describe(qo::cli::Schema<DisconnectCmd>& s);
  Status AfterApply(morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer);
};

}  // namespace qo::cmd::space
