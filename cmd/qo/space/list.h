// `qo space list`: the cloud-hosted Spaces the organization can use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/kube/client.h"
#include "sdk/service/accounts/accounts.h"

namespace qo::cmd::space {

// NAME, MODE, PROVIDER, REGION of a listed Space.
std::vector<std::string> ExtractSpaceListFields(const json::Value& space);

struct ListCmd {
  morvane::RequiresContext requirer;
  std::shared_ptr<kube::Client> kc;
  std::shared_ptr<sdk::accounts::Client> ac;

  static void Describe(qo::cli::Schema<ListCmd>& s);
  Status AfterApply(morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, morvane::Context& c) const;
};

}  // namespace qo::cmd::space
